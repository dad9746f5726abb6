// "--signin" and "--signout" as programs, with the real Secret Service and the
// fake relay program; a second process finds the sign-in in the keyring.
#include "program.h"
#include "support/fake_account.h"

namespace {

using modes_test::output_matches;
using modes_test::ProgramTest;

class AccountModes : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ::unsetenv("VESK_CRED_MEMORY");
    service = "orvel-modes-" + std::to_string(::getpid());
    ::setenv("VESK_CRED_SERVICE", service.c_str(), 1);
    ::setenv("VESK_DEVICE_TAG", "modes", 1);
    ASSERT_TRUE(base::atomic_write(data / "config.json", "{}"));
  }
  void TearDown() override {
    (void)base::run_program({"secret-tool", "clear", "service", service, "account", "refresh"});
    (void)base::run_program({"secret-tool", "clear", "service", service, "account", "device"});
    ::unsetenv("VESK_CRED_SERVICE");
    ::unsetenv("VESK_DEVICE_TAG");
  }
  std::optional<std::string> keyring(const std::string& entry) const {
    auto r = base::run_program({"secret-tool", "lookup", "service", service, "account", entry}, {.capture_stdout = true});
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->out;
  }
  void expect_run(const std::vector<std::string>& args, const std::string& expected) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(output_matches(expected, r.out)) << "got:\n" << r.out << "expected:\n" << expected;
  }
  std::string service;
};

TEST_F(AccountModes, sign_in_stream_in_a_second_process_and_sign_out) {
  expect_run({"--signin", "a@b.c"}, "code requested: We sent a code to your inbox.\n");
  expect_run({"--signin", "a@b.c", support::fake_sign_in_code("a@b.c")}, "signed in: a@b.c (mode account)\n");
  auto stored = keyring("refresh");
  ASSERT_TRUE(stored);
  EXPECT_EQ(keyring("device"), "r1-test-modes");
  EXPECT_NE(base::read_file(data / "config.json").value_or("").find("\"account_email\": \"a@b.c\""), std::string::npos);

  // The relay takes "/session" only with an access token it gave out: "lane: a" shows both steps worked.
  expect_run({"--try", speech().string(), "--stream"},
             "via: stream\nraw:  hello world\ntext: Tidy: hello world\nlane: a\nsession_ms: {ms}\nengine: primary\n"
             "connect_ms: {ms}\nfirst_turn_ms: {ms}\nkeyup_to_final_ms: {ms}\ntidy_ms: {ms}\ntotal_ms: {ms}\n");
  auto renewed = keyring("refresh");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, stored);  // one refresh with the stored token, which is spent now

  expect_run({"--signout"}, "signed out\n");
  EXPECT_EQ(keyring("refresh"), std::nullopt);
  EXPECT_EQ(keyring("device"), "r1-test-modes");

  // The relay was told: the token it had given out no longer renews.
  auto put_back = base::run_program({"secret-tool", "store", "--label=orvel test", "service", service, "account",
                                     "refresh"},
                                    {.stdin_data = *renewed});
  ASSERT_TRUE(put_back && put_back->exit_code == 0);
  expect_run({"--try", speech().string()}, "error: speech service: not signed in\n");
}

TEST_F(AccountModes, wrong_counts_and_failures_print_one_line) {
  expect_run({"--signin", "a@b.c", "1", "2"}, "usage: --signin <email> [code]\n");
  expect_run({"--signin", "a@b.c", "000000x"}, "error: expired No code was sent to this address; it expired\n");
  expect_run({"--signout", "extra"}, "signed out\n");
}

}  // namespace
