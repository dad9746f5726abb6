// The hub's account commands, the data export and the status loop against the fake relay.
#include "account/commands.h"

#include <sys/stat.h>

#include <thread>

#include "account/sign_in.h"
#include "account_fixture.h"
#include "base/file.h"
#include "history/history.h"
#include "recording_workspace.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"

namespace {

using account_test::AccountTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the account commands with the home and configuration folders inside the test's scratch
// folder, so exports and settings stay out of the real home.
class Commands : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    home = data_dir / "home";
    fs::create_directories(home);
    // Held in optionals so that TearDown can choose when the old values return, before the base
    // fixture is taken down.
    home_env.emplace("HOME", home.string());
    xdg_env.emplace("XDG_CONFIG_HOME", (home / ".config").string());
    // A fixed tag makes the device id predictable; the removal test expects an id ending in
    // "desk".
    tag_env.emplace("VESK_DEVICE_TAG", "desk");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp.
    tag_env.reset();
    xdg_env.reset();
    home_env.reset();
    AccountTest::TearDown();
  }
  // Goes through both steps, sending the code and verifying it, with the address exactly as typed.
  // A failed ASSERT leaves just this helper, and the calling test carries on.
  void sign_in(const std::string& typed) {
    ASSERT_TRUE(account::account_send_code(typed, false));
    auto state = account::account_verify(typed, support::fake_sign_in_code(typed));
    ASSERT_TRUE(state) << base::dump_compact(state.error());
    ASSERT_EQ((*state)["mode"], "account");
  }
  // Loads the configuration anew on each call, so tests see what was stored and not what the
  // session remembers.
  std::string email() const { return config::load_config().account_email; }

  fs::path home;
  std::optional<support::ScopedEnv> home_env, xdg_env, tag_env;
};

TEST_F(Commands, verify_stores_the_address_trimmed_and_lower_cased) {
  // The blanks and capitals are deliberate: they must be gone from the stored address.
  sign_in(" Foo@X.com ");
  EXPECT_EQ(email(), "foo@x.com");
  EXPECT_NE(log_text().find(" signed in\n"), std::string::npos);
  // The log may say that someone signed in, but it must hold neither the address nor the code.
  EXPECT_EQ(log_text().find("foo@x.com"), std::string::npos);
  EXPECT_EQ(log_text().find(support::fake_sign_in_code("foo@x.com")), std::string::npos);
}

TEST_F(Commands, the_two_sign_in_steps_answer_sign_in_errors_as_objects) {
  // An empty address is refused with a kind and a status the caller can tell apart, rather than
  // with plain text.
  auto code = account::account_send_code("", false);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error()["kind"], "email");
  EXPECT_EQ(code.error()["status"], 400);
  // No code was sent for this address, and the answer is the same kind as for an expired one.
  auto verify = account::account_verify("a@b.c", "1");
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error()["kind"], "expired");
  EXPECT_EQ(email(), "");
}

TEST_F(Commands, delete_compares_the_addresses_and_keeps_the_typed_case) {
  sign_in("foo@x.com");
  auto refused = account::account_delete("bar@x.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That is not the email on this account.");
  // The wrong address is caught before any request leaves, so the relay sees no delete at all.
  EXPECT_EQ(count("/account/delete"), 0u);

  // A 405 is turned into a message for the user. The account stays signed in and the stored
  // address survives.
  fake->answer("/account/delete", support::HttpAnswer::json(405, {{"error", "off"}}));
  auto off = account::account_delete(" Foo@X.com ");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Deleting an account is not switched on yet. Email support@orvel.app and we will do it.");
  EXPECT_EQ(account::account_state()["mode"], "account");
  EXPECT_EQ(email(), "foo@x.com");

  // Other failures pass on the relay's status and error text. The scripted 405 and 500 each serve
  // one request, so the last delete gets the fake's normal answer.
  fake->answer("/account/delete", support::HttpAnswer::json(500, {{"error", "busy"}}));
  auto busy = account::account_delete("foo@x.com");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "relay answered 500 busy");

  auto deleted = account::account_delete(" Foo@X.com ");
  ASSERT_TRUE(deleted) << deleted.error();
  // The comparison ignores case and outer blanks, yet the relay receives the address trimmed with
  // its capitals kept.
  EXPECT_EQ(fake->deletions(), std::vector<std::string>{"Foo@X.com"});
  EXPECT_EQ((*deleted)["mode"], "out");
  EXPECT_EQ(email(), "");
  EXPECT_NE(log_text().find(" account deleted\n"), std::string::npos);
}

TEST_F(Commands, delete_refuses_an_empty_address_even_when_none_is_stored) {
  // Signs in through a stored token, which leaves no address in the configuration. An empty input
  // would equal that empty address, so a plain comparison would let the delete through.
  signed_in_now();
  // The second input becomes empty once trimmed and must be refused as well.
  for (const char* typed : {"", "   "}) {
    auto refused = account::account_delete(typed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That is not the email on this account.");
  }
  EXPECT_EQ(count("/account/delete"), 0u);
}

TEST_F(Commands, sign_out_always_answers_the_state) {
  // Signing out while signed out is no error: it answers the same state and writes the same log
  // line.
  auto out = account::account_signout();
  EXPECT_EQ(out["mode"], "out");
  EXPECT_NE(log_text().find(" signed out\n"), std::string::npos);
  sign_in("a@b.c");
  auto after = account::account_signout();
  EXPECT_EQ(after["mode"], "out");
  EXPECT_EQ(email(), "");
  // Two sign-outs ran, but the relay heard of one, since the first had no sign-in to end.
  EXPECT_EQ(fake->sign_outs().size(), 1u);
}

TEST_F(Commands, removing_a_device_answers_the_list_without_it) {
  // Without a sign-in the relay's refusal comes back as text and no state is returned.
  auto refused = account::account_remove_device("d1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "relay answered 401 Please sign in again.");
  sign_in("a@b.c");
  EXPECT_EQ(account::account_state()["summary"]["devices"].size(), 1u);
  auto state = account::account_remove_device("r1-test-desk");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(fake->removed_devices(), std::vector<std::string>{"r1-test-desk"});
  // Removing the last device leaves an empty array, not a missing key.
  EXPECT_EQ((*state)["summary"]["devices"], base::Json::array());
}

TEST_F(Commands, refresh_logs_a_failure_and_answers_the_state) {
  stored_sign_in();
  // The relay drops the connection on the token refresh, so the command fails without an answer.
  fake->close("/auth/refresh");
  base::Json state = account::account_refresh();
  // An unreachable relay must not sign the user out: the state still says "account".
  EXPECT_EQ(state["mode"], "account");
  EXPECT_NE(log_text().find(" account: relay unreachable: "), std::string::npos);
  base::Json fresh = account::account_refresh();  // recovery: no refresh is sent again
  // The test does not advance the fake clock between the two calls, and the second one must not
  // ask the relay again.
  EXPECT_EQ(count("/auth/refresh"), 1u);
}

TEST_F(Commands, links_open_their_addresses) {
  EXPECT_EQ(account::account_link_address("terms"), "https://orvel.app/terms");
  EXPECT_EQ(account::account_link_address("privacy"), "https://orvel.app/privacy");
  EXPECT_EQ(account::account_link_address("support"), "mailto:support@orvel.app");
  // This name has no address, the same answer as for an unknown one. account_open handles it
  // separately by writing to the log.
  EXPECT_EQ(account::account_link_address("micsettings"), std::nullopt);
  EXPECT_EQ(account::account_link_address("other"), std::nullopt);
}

TEST(CivilDate, days_turn_into_utc_dates) {
  struct Row {
    std::uint64_t seconds;
    const char* date;
  } rows[] = {
      {0, "1970-01-01"},          {86399, "1970-01-01"},        {86400, "1970-01-02"},
      {951782400, "2000-02-29"},  {951868800, "2000-03-01"},    {1800000000, "2027-01-15"},
      {4102444800, "2100-01-01"}, {253402300799, "9999-12-31"}, {253402300800, "10000-01-01"},
  };
  for (const auto& row : rows) EXPECT_EQ(account::civil_date(row.seconds), row.date) << row.seconds;
}

class Export : public Commands {
 protected:
  // Adds two rows with their own clock, so their times do not depend on the session's. The second
  // is 60.5 seconds after the first, which brings in a fraction of a second, and its quotes need
  // escaping in JSON.
  void add_rows() {
    auto db = history::open_history(data_dir);
    ASSERT_TRUE(db);
    base::FakeClock at(false, std::chrono::system_clock::time_point(std::chrono::seconds(1799990000)));
    ASSERT_TRUE(history::history_insert(*db, "Mail", "hello there", 1.5, "Hello there.", "", at));
    at.set_unix(std::chrono::system_clock::time_point(std::chrono::milliseconds(1799990060500)));
    ASSERT_TRUE(history::history_insert(*db, "Notes", "second \"one\"", 2, "Second \"one\".", "", at));
  }
  void set_words() {
    ASSERT_TRUE(config::update_config([](config::Config& c) {
      c.words = {"Orvel", "Kim"};
      // Entered as b before a, so the golden file also fixes the order in which the keys come out.
      c.replacements = base::Json{{"b", "B"}, {"a", "A"}};
      c.snippets = base::Json{{"sig", "Best, Kim"}};
    }));
  }
  fs::path exported(const std::string& date) const { return home / "Downloads" / ("Orvel-export-" + date + ".json"); }
};

TEST_F(Export, the_file_matches_the_golden_one_and_is_private) {
  add_rows();
  set_words();
  clock.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  auto answer = account::account_export();
  ASSERT_TRUE(answer) << answer.error();
  fs::path path = exported("2027-01-15");
  EXPECT_EQ((*answer)["path"], path.string());
  auto golden = base::read_file(support::source_dir() / "tests/account/export_golden.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(base::read_file(path).value_or(""), *golden);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(log_text().find(" data exported\n"), std::string::npos);
}

TEST_F(Export, an_empty_history_still_writes_every_key) {
  auto answer = account::account_export();
  ASSERT_TRUE(answer) << answer.error();
  auto parsed = base::parse_json(base::read_file((*answer)["path"].get<std::string>()).value_or(""));
  ASSERT_TRUE(parsed);
  // Parsing and dumping again leaves spacing out of the comparison. Empty parts must appear as []
  // or {} and not be left out. The date is the fixture clock's starting day.
  EXPECT_EQ(base::dump_compact(*parsed),
            R"({"exported":"2027-01-15","history":[],"dictionary":[],"replacements":{},"snippets":{}})");
}

TEST_F(Export, the_date_follows_utc_and_a_second_export_that_day_replaces_the_first) {
  // At 23:59:57 UTC on the 15th it is 13:59:57 on the 16th in this zone, so a file named by local
  // date would fail the check.
  support::ScopedEnv zone("TZ", "Pacific/Kiritimati");  // UTC+14
  ::tzset();
  clock.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(1800057600 - 3)));  // 23:59:57 UTC
  ASSERT_TRUE(account::account_export());
  EXPECT_TRUE(fs::exists(exported("2027-01-15")));
  add_rows();
  // Two seconds later it is still the 15th in UTC. The export now has rows, and finding their text
  // shows that the first file was replaced.
  clock.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(1800057600 - 1)));
  ASSERT_TRUE(account::account_export());
  EXPECT_NE(base::read_file(exported("2027-01-15")).value_or("").find("Hello there."), std::string::npos);
  // Two seconds past midnight UTC the date moves on, and a second file appears.
  clock.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(1800057600 + 2)));
  ASSERT_TRUE(account::account_export());
  EXPECT_TRUE(fs::exists(exported("2027-01-16")));
  // Counts all regular files in the folder, so a leftover temporary file would fail the test as
  // well.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(home / "Downloads")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(Export, the_download_folder_comes_from_user_dirs_and_a_failed_write_keeps_the_old_file) {
  fs::create_directories(home / ".config");
  // The comment and the desktop entry come first, so the parser has to skip lines to find the
  // download folder, then expand $HOME.
  ASSERT_TRUE(base::atomic_write(home / ".config/user-dirs.dirs",
                                 "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"));
  EXPECT_EQ(account::download_dir(), home / "Fetched");
  auto first = account::account_export();
  ASSERT_TRUE(first) << first.error();
  fs::path path = (*first)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home / "Fetched");
  std::string before = base::read_file(path).value_or("");
  // New rows make the next export differ from the first; otherwise an overwritten file would look
  // the same as a kept one.
  add_rows();
  // Without write permission on the folder no new file can be created in it, which makes the
  // export fail.
  fs::permissions(home / "Fetched", fs::perms::owner_read | fs::perms::owner_exec);
  auto failed = account::account_export();
  // Restored before the assertions, so a failing one does not leave a folder that cannot be
  // cleaned up.
  fs::permissions(home / "Fetched", fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    ASSERT_FALSE(failed);
    EXPECT_EQ(base::read_file(path).value_or(""), before);
  }
}

TEST(Probe, the_status_decides_whether_sign_in_is_offered) {
  struct Row {
    long status;
    std::uint8_t accounts;
  } rows[] = {{200, 1}, {204, 1}, {400, 1}, {401, 0}, {402, 2}, {403, 2}, {404, 0}, {429, 2}, {500, 2}};
  for (const auto& row : rows) EXPECT_EQ(account::probe_outcome(row.status), row.accounts) << row.status;
}

// A clock whose sleeps end only when the test lets them, so passes can be counted.
class StepClock final : public base::Clock {
 public:
  // Time itself is real here; just the sleeping is under the test's control.
  base::MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point unix_now() const override { return std::chrono::system_clock::now(); }
  base::Duration real_slice(base::MonoTime deadline) const override { return deadline - now(); }
  bool sleep_for(base::Duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Sleeps are numbered from 0, and a sleep ends once more releases than its number were given.
    // The first needs one release, the second two, so a release made early is not lost.
    int mine = sleeps_++;
    changed_.notify_all();
    // A stop request also ends the wait. The result is then false unless the sleep had been
    // released.
    return changed_.wait(lock, stop, [&] { return released_ > mine; });
  }
  bool wait_sleeps(int n) {
    std::unique_lock lock(mutex_);
    // The limit turns a loop that hangs into a failed test instead of an endless one.
    return changed_.wait_for(lock, 10s, [&] { return sleeps_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any changed_;
  int sleeps_ = 0;
  int released_ = 0;
};

class StatusLoop : public Commands {
 protected:
  std::uint8_t accounts() {
    auto& s = credentials::account_session();
    std::lock_guard lock(s.lock);
    return s.accounts;
  }
  void run_passes(int passes) {
    StepClock step;
    std::jthread loop([&](std::stop_token stop) { account::account_status_loop(stop, step); });
    for (int i = 1; i <= passes; ++i) {
      ASSERT_TRUE(step.wait_sleeps(i));
      if (i < passes) step.release();
    }
  }
};

TEST_F(StatusLoop, the_probe_reads_only_the_status_and_stops_once_it_knows) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::uint8_t accounts;
    std::size_t probes_in_two_passes;
  } rows[] = {
      {"an empty success",
       [&] {
         fake->answer("/auth/code", support::HttpAnswer{200, ""}, 0);
       },
       1, 1},
      {"400", [] {}, 1, 1},
      {"401", [&] { fake->answer("/auth/code", support::HttpAnswer::json(401, {}), 0); }, 0, 1},
      {"403", [&] { fake->answer("/auth/code", support::HttpAnswer::json(403, {}), 0); }, 2, 2},
      {"no answer", [&] { fake->close("/auth/code", 0); }, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    account::testing::reset_account_session(credentials::CredentialStore::memory(), &clock);
    fake->clear_scripts();
    relay->clear_records();
    row.arrange();
    run_passes(2);
    EXPECT_EQ(accounts(), row.accounts);
    auto probes = relay->requests("/auth/code");
    EXPECT_EQ(probes.size(), row.probes_in_two_passes);
    if (!probes.empty()) {
      EXPECT_EQ(probes[0].body, "{}");
    }
  }
}

TEST_F(StatusLoop, a_signed_in_pass_fetches_the_account) {
  stored_sign_in();
  // Scripted for one request: the first pass fails, the second gets the normal account.
  fake->answer("/account", support::HttpAnswer::json(500, {{"error", "busy"}}));
  run_passes(2);
  EXPECT_EQ(count("/account"), 2u);
  EXPECT_NE(log_text().find(" account: relay answered 500 busy\n"), std::string::npos);
  // The summary comes from the second pass, which shows that a failed fetch does not end the loop.
  EXPECT_EQ(account::account_state()["summary"]["email"], "a@b.c");
}

}  // namespace

namespace {

TEST_F(Commands, open_hands_the_link_to_the_desktop_and_ignores_the_rest) {
  auto workspace = std::make_shared<account_test::RecordingWorkspace>();
  platform::set_workspace(workspace);
  for (const char* what : {"terms", "privacy", "support", "micsettings", "nothing"}) account::account_open(what);
  EXPECT_EQ(workspace->seen(), (std::vector<std::string>{"https://orvel.app/terms", "https://orvel.app/privacy",
                                                         "mailto:support@orvel.app"}));
  EXPECT_NE(log_text().find("this desktop has no microphone settings page to open"), std::string::npos);
  platform::set_workspace(nullptr);
}

}  // namespace
