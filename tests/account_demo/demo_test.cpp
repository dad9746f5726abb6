// The account commands in the hub demo: canned answers, no relay, no settings.
// A program of its own, since the demo flag cannot be cleared.
#include <gtest/gtest.h>

#include "../account/account_fixture.h"
#include "../account/recording_workspace.h"
#include "account/commands.h"
#include "runtime/jobs.h"
#include "support/scoped_env.h"

namespace {

class HubDemo : public account_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    runtime::set_demo_flag();
    workspace = std::make_shared<account_test::RecordingWorkspace>();
    // The recording workspace stands where the browser would be opened, so an opening in demo mode
    // would show up in seen().
    platform::set_workspace(workspace);
  }
  std::shared_ptr<account_test::RecordingWorkspace> workspace;
};

TEST_F(HubDemo, each_command_answers_its_canned_value_and_sends_nothing) {
  // A saved address and a stored sign-in give the commands something to change, so the unchanged
  // values at the end mean something.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.account_email = "kim@x.com"; }));
  stored_sign_in();
  std::string offline = R"({"kind":"offline","message":"You need an internet connection to sign in."})";
  auto code = account::account_send_code("a@b.c", false);
  ASSERT_FALSE(code);
  EXPECT_EQ(base::dump_compact(code.error()), offline);
  auto verify = account::account_verify("a@b.c", "123456");
  ASSERT_FALSE(verify);
  EXPECT_EQ(base::dump_compact(verify.error()), offline);

  base::Json state = account::account_state();
  EXPECT_EQ(state["mode"], "account");
  // Refresh, sign-out, device removal and deletion all give back the same canned state.
  EXPECT_EQ(account::account_refresh(), state);
  EXPECT_EQ(account::account_signout(), state);
  EXPECT_EQ(account::account_remove_device("d1"), base::Result<base::Json>(state));
  // The text differs from the saved address, and the answer is still the canned state and not an
  // error.
  EXPECT_EQ(account::account_delete("someone else"), base::Result<base::Json>(state));
  account::account_open("terms");
  EXPECT_TRUE(workspace->seen().empty());
  EXPECT_TRUE(relay->records().empty());
  // Sign-out and deletion have both run by now, and the saved address is still there.
  EXPECT_EQ(config::load_config().account_email, "kim@x.com");

  auto exported = account::account_export();
  ASSERT_TRUE(exported) << exported.error();
  // The export names a path directly inside this test's data folder.
  EXPECT_EQ(std::filesystem::path((*exported)["path"].get<std::string>()).parent_path(), data_dir);
}

}  // namespace
