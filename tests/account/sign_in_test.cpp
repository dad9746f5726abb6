// Sign-in by e-mailed code, the device identity, sign-out and AccountState.
#include "account/sign_in.h"

#include <functional>

#include "account_fixture.h"
#include "base/file.h"
#include "support/scoped_env.h"

namespace {

using account::RelayError;
using account_test::AccountTest;

// The text counts only together with certain statuses. "expired" with 400 gives the kind
// "expired", but with 500 it gives "send"; likewise "permanent" matters for a code request with
// 400 and not with 500. The capitals in the rows show that case is ignored when the kind is
// chosen.
TEST(SignInKinds, the_status_and_the_lower_cased_error_text_choose_the_kind) {
  struct Row {
    bool verify;
    std::uint16_t status;
    const char* error;
    const char* kind;
  } rows[] = {
      {false, 0, "", "offline"},
      {false, 400, "This address is PERMANENTLY blocked", "disposable"},
      {false, 400, "Not an address", "email"},
      {false, 429, "slow down", "rate"},
      {false, 401, "", "send"},
      {false, 404, "", "send"},
      {false, 500, "permanent", "send"},
      {true, 0, "", "offline"},
      {true, 400, "The code has EXPIRED", "expired"},
      {true, 400, "That code is not right", "wrong"},
      {true, 403, "", "suspended"},
      {true, 429, "Too Many Wrong TRIES", "locked"},
      {true, 429, "slow down", "rate"},
      {true, 401, "", "send"},
      {true, 404, "", "send"},
      {true, 500, "expired", "send"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.verify ? "verify " : "code ") + std::to_string(row.status) + " " + row.error);
    RelayError error{row.error, base::Json{{"error", row.error}, {"tries_left", 2}}, row.status, true};
    // Status 0 stands for no answer at all, so the record has no JSON body and counts as not
    // delivered.
    if (row.status == 0) error = RelayError{"Failed to connect", base::Json(), 0, false};
    base::Json got = row.verify ? account::verify_error(error) : account::code_request_error(error);
    EXPECT_EQ(got["kind"], row.kind);
    // Offline replaces the transport's own text with a fixed sentence. In the other rows the
    // relay's text is passed on with its capitals intact, though the kind was chosen without
    // regard to case.
    EXPECT_EQ(got["message"], row.status == 0 ? "You need an internet connection to sign in." : row.error);
    EXPECT_EQ(got["status"], row.status);
    if (row.verify) {
      // The count comes from the relay's body, so without an answer it is null. Errors of a code
      // request never carry the key.
      EXPECT_EQ(got["tries_left"], row.status == 0 ? base::Json() : base::Json(2));
    } else {
      EXPECT_FALSE(got.contains("tries_left"));
    }
  }
  // Made without a request, so it has neither a status nor a count of tries.
  EXPECT_EQ(base::dump_compact(account::offline_sign_in_error()),
            R"({"kind":"offline","message":"You need an internet connection to sign in."})");
}

// A nonempty tag comes first, then the machine id, then random bytes. An empty or "uninitialized"
// machine id counts as missing, since it would not tell one computer from another.
TEST(DeviceId, each_source_in_its_order) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-device-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const char* name, const char* text) {
    auto p = dir / name;
    EXPECT_TRUE(base::atomic_write(p, text));
    return p;
  };
  auto real = file("real", "0123456789abcdef0123456789abcdef\n");
  auto other = file("other", "fedcba9876543210fedcba9876543210\n");
  auto empty = file("empty", "\n");
  auto uninitialized = file("uninitialized", "uninitialized\n");
  // A fixed source makes the random case predictable: 20 bytes of 0xab become 40 hex digits, so
  // the id begins with "r1-abababab".
  auto random = [] { return std::string(20, '\xab'); };
  struct Row {
    const char* name;
    std::optional<std::string> tag;
    std::filesystem::path machine_id;
    std::string prefix;
  } rows[] = {
      {"an empty tag is ignored", "", real, "w1-"},
      {"a tag with a space", " x", real, "r1-test- x"},
      {"the machine id", std::nullopt, real, "w1-"},
      {"no machine id", std::nullopt, dir / "missing", "r1-abababab"},
      {"an empty machine id", std::nullopt, empty, "r1-abababab"},
      {"an uninitialized machine id", std::nullopt, uninitialized, "r1-abababab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string id = account::make_device_id({row.tag, row.machine_id, random});
    EXPECT_TRUE(id.starts_with(row.prefix)) << id;
    // For a tagged row the prefix column holds the whole id. The tag is used as it stands, space
    // included, so the length and hex checks below do not apply.
    if (row.tag && !row.tag->empty()) {
      EXPECT_EQ(id, row.prefix);
      continue;
    }
    // Three characters of prefix and 40 hex digits make 43. The search for other characters starts
    // at 3, just past the prefix.
    EXPECT_EQ(id.size(), 43u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
  // The same machine id must give the same id each time, even with the random source present, and
  // another machine id a different one.
  std::string a = account::make_device_id({std::nullopt, real, random});
  EXPECT_EQ(a, account::make_device_id({std::nullopt, real, random}));
  EXPECT_NE(a, account::make_device_id({std::nullopt, other, random}));
  // Without a test source the random bytes are real: two ids differ.
  std::string r1 = account::make_device_id({std::nullopt, dir / "missing", {}});
  EXPECT_EQ(r1.size(), 43u);
  EXPECT_NE(r1, account::make_device_id({std::nullopt, dir / "missing", {}}));
  std::filesystem::remove_all(dir);
}

class SignInFlow : public AccountTest {
 protected:
  // The base class goes first, then the device files are pointed into the test's directory. Names
  // and ids so do not depend on the computer that runs the tests.
  void SetUp() override {
    AccountTest::SetUp();
    info = data_dir / "machine-info";
    ASSERT_TRUE(base::atomic_write(info, "PRETTY_HOSTNAME=\"Kim's Desk\"\nICON_NAME=computer\n"));
    account::testing::set_device_files(info, data_dir / "no-machine-id");
  }
  void TearDown() override {
    // Takes the file overrides back before the base class tears down, so they do not reach into
    // later tests.
    account::testing::set_device_files({}, {});
    AccountTest::TearDown();
  }
  // A code sent and verified for the address.
  void sign_in(const std::string& email = "a@b.c") {
    // ASSERT needs a function returning void and leaves only this helper. After a failure here the
    // calling test goes on, with the failure recorded.
    ASSERT_TRUE(account::request_sign_in_code(url(), email, false));
    auto verified = account::sign_in_verify(url(), email, support::fake_sign_in_code(email));
    ASSERT_TRUE(verified) << base::dump_compact(verified.error());
  }
  std::filesystem::path info;
};

TEST_F(SignInFlow, the_device_name_comes_from_machine_info_then_the_host_name) {
  EXPECT_EQ(account::device_name(info), "Kim's Desk");
  ASSERT_TRUE(base::atomic_write(info, "PRETTY_HOSTNAME=   \n"));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(account::device_name(info), std::string(host).empty() ? "This computer" : host);
  EXPECT_EQ(account::device_name(data_dir / "missing"), std::string(host).empty() ? "This computer" : host);
}

TEST_F(SignInFlow, the_stored_device_id_is_used_from_eight_bytes_and_written_only_over_a_readable_entry) {
  support::ScopedEnv no_tag("VESK_DEVICE_TAG", nullptr);
  auto& store = credentials::account_session().store;
  ASSERT_TRUE(store.set("device", "1234567"));
  std::string made = account::device_id_for_sign_in();
  EXPECT_EQ(made.size(), 43u);
  EXPECT_EQ(store.get("device"), made);
  ASSERT_TRUE(store.set("device", "12345678"));
  EXPECT_EQ(account::device_id_for_sign_in(), "12345678");

  auto keychain = use_keychain();
  keychain->unreadable = true;
  EXPECT_EQ(account::device_id_for_sign_in().size(), 43u);
  EXPECT_EQ(keychain->item("device"), std::nullopt);  // a locked keyring makes no ghost device
}

TEST_F(SignInFlow, the_verification_body_is_pinned_and_a_success_signs_in) {
  EXPECT_EQ(
      base::dump_compact(account::verify_body(" A@B.c ", " 12 ", "w1-x", "Desk")),
      R"({"email":"A@B.c","code":" 12 ","device":{"id":"w1-x","name":"Desk","platform":"linux","app_version":"0.9.9"}})");
  support::ScopedEnv tag("VESK_DEVICE_TAG", "desk-1");
  ASSERT_TRUE(account::request_sign_in_code(url(), " A@B.c ", true));
  EXPECT_EQ(relay->requests("/auth/code").at(0).body, R"({"email":"A@B.c","resend":true})");
  auto verified = account::sign_in_verify(url(), " A@B.c ", support::fake_sign_in_code("a@b.c"));
  ASSERT_TRUE(verified) << base::dump_compact(verified.error());
  EXPECT_EQ(relay->requests("/auth/verify").at(0).body,
            R"({"email":"A@B.c","code":")" + support::fake_sign_in_code("a@b.c") +
                R"(","device":{"id":"r1-test-desk-1","name":"Kim's Desk","platform":"linux","app_version":"0.9.9"}})");
  EXPECT_EQ(account::sign_in_mode(plain()), "account");
  EXPECT_TRUE(credentials::account_session().store.get("refresh"));
  base::Json state = account::compose_account_state(plain());
  EXPECT_EQ(state["summary"]["email"], "a@b.c");
  EXPECT_EQ(state["device_id"], "r1-test-desk-1");
  ASSERT_EQ(state["summary"]["devices"].size(), 1u);
  EXPECT_EQ(state["summary"]["devices"][0]["platform"], "linux");  // the Devices row reads "Linux"
}

TEST_F(SignInFlow, failed_verifications_answer_their_kind_and_change_nothing) {
  ASSERT_TRUE(account::request_sign_in_code(url(), "a@b.c", false));
  auto wrong = account::sign_in_verify(url(), "a@b.c", "000000x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(base::dump_compact(wrong.error()),
            R"({"kind":"wrong","message":"That code is not right","status":400,"tries_left":2})");
  fake->answer("/auth/verify", support::HttpAnswer::json(base::Json{{"access_token", "at"}}));
  auto no_tokens = account::sign_in_verify(url(), "a@b.c", support::fake_sign_in_code("a@b.c"));
  ASSERT_FALSE(no_tokens);
  EXPECT_EQ(base::dump_compact(no_tokens.error()), R"({"kind":"send","message":"The server sent no sign-in."})");
  fake->close("/auth/verify");
  auto offline = account::sign_in_verify(url(), "a@b.c", support::fake_sign_in_code("a@b.c"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error()["kind"], "offline");
  EXPECT_EQ(account::sign_in_mode(plain()), "out");
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
}

// What the terminal says names what happened: an answer that could not be read is
// not a missing connection, and an error without a text gets its kind's wording.
TEST_F(SignInFlow, the_terminal_names_an_unreadable_answer_and_words_an_empty_error) {
  fake->not_json("/auth/verify");
  auto garbled = account::sign_in_verify(url(), "a@b.c", "123456");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error()["kind"], "send");
  EXPECT_EQ(garbled.error()["message"], "The server sent an answer Orvel could not read.");

  support::HttpAnswer plain;
  plain.status = 400;
  plain.content_type = "text/plain";
  plain.body = "\x1b[2J" + std::string(std::size_t{3} << 20, 'p');
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string printed;
  };
  const Row rows[] = {
      {"a plain-text 400 to the code request",
       [&] { fake->answer("/auth/code", plain); },
       {"a@b.c"},
       "error: email That doesn't look like an email address.\n"},
      {"a plain-text 400 to the verification",
       [&] { fake->answer("/auth/verify", plain); },
       {"a@b.c", "123456"},
       "error: wrong That code isn't right.\n"},
      {"a garbled success",
       [&] { fake->not_json("/auth/code"); },
       {"a@b.c"},
       "error: send The server sent an answer Orvel could not read.\n"},
      {"no answer",
       [&] { fake->close("/auth/code"); },
       {"a@b.c"},
       "error: offline You need an internet connection to sign in.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake->clear_scripts();
    row.arrange();
    EXPECT_EQ(account::cli_sign_in(row.args), row.printed);
  }
}

TEST_F(SignInFlow, an_account_that_is_not_an_object_leaves_the_record_empty) {
  // The tokens are still good, so sign_in succeeds. Only the account data is dropped, and the
  // summary stays null.
  fake->set_verify_account(base::Json::array({1, 2}));
  sign_in();
  EXPECT_TRUE(account::compose_account_state(plain())["summary"].is_null());
}

TEST_F(SignInFlow, sign_out_tells_the_relay_with_the_token_and_forgets_the_sign_in) {
  sign_in();
  std::string token = fake->last_access_token();
  account::sign_out(url());
  EXPECT_EQ(fake->sign_outs(), std::vector<std::string>{"Bearer " + token});
  EXPECT_EQ(relay->requests("/auth/signout").at(0).body, "{}");
  EXPECT_EQ(account::sign_in_mode(plain()), "out");
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
  EXPECT_TRUE(credentials::account_session().store.get("device"));  // the same computer keeps its id
}

TEST_F(SignInFlow, sign_out_offline_sends_nothing_and_still_signs_out) {
  stored_sign_in();  // no access token yet: signing out would need a refresh
  {
    support::ScopedEnv nowhere("VESK_RELAY_URL", "https://127.0.0.1:1");
    account::sign_out(url());
  }
  EXPECT_TRUE(relay->records().empty());
  EXPECT_EQ(credentials::account_session().store.get("refresh"), std::nullopt);
  EXPECT_EQ(account::sign_in_mode(plain()), "out");
  config::Config with_key = plain();
  with_key.account_token = "vk-1";
  EXPECT_EQ(account::sign_in_mode(with_key), "key");
}

TEST_F(SignInFlow, the_account_state_follows_its_table) {
  struct Row {
    const char* name;
    bool signed_in;
    const char* key;
    bool signed_out;
    std::uint8_t accounts;
    const char* mode;
    bool offered;
  } rows[] = {
      {"signed in", true, "", false, 0, "account", true},
      {"own key, support unknown", false, "vk", false, 2, "key", false},
      {"own key, offered", false, "vk", false, 1, "key", true},
      {"signed out by the relay, unknown", false, "", true, 2, "signedout", true},
      {"out, unknown", false, "", false, 2, "out", true},
      {"out, not offered", false, "", false, 0, "out", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory(), &clock);
    if (row.signed_in) stored_sign_in();
    {
      auto& s = credentials::account_session();
      std::lock_guard lock(s.lock);
      s.signed_out = row.signed_out;
      s.accounts = row.accounts;
    }
    config::Config c = plain();
    c.account_token = row.key;
    c.account_email = "a@b.c";
    base::Json state = account::compose_account_state(c);
    EXPECT_EQ(base::dump_compact(state),
              fmt::format(R"({{"mode":"{}","accounts":{},"email":"a@b.c","summary":null,"device_id":""}})", row.mode,
                          row.offered));
  }
}

TEST_F(SignInFlow, after_a_restart_the_device_id_shows_from_the_first_renewal) {
  stored_sign_in();
  ASSERT_TRUE(credentials::account_session().store.set("device", "w1-0123456789abcdef0123456789abcdef01234567"));
  EXPECT_EQ(account::compose_account_state(plain())["device_id"], "");
  EXPECT_EQ(account::compose_account_state(plain())["mode"], "account");
  ASSERT_TRUE(account::account_access_token(url()).value_or(std::nullopt));
  EXPECT_EQ(account::compose_account_state(plain())["device_id"], "w1-0123456789abcdef0123456789abcdef01234567");
}

}  // namespace
