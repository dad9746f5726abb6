/*
 * Checks that the memory and keychain stores behave alike, how a store is chosen from the
 * environment, and how keychain failures reach the caller. The shared cases run once per kind, and
 * the keychain kind is skipped when there is no session bus. Some tests start this same program
 * again: one variable makes it store an entry and exit before any test runs, another sends a test
 * down its child branch. Fake keychains that fail or block stand in for the real one where errors
 * and time limits are tested. The silence after an unanswered call and the thread barred from the
 * keyring are process-wide settings, so tests that use them must reset them.
 */
#include "credentials/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "account/session.h"
#include "base/background.h"
#include "base/process.h"
#include "config/config.h"
#include "platform/keychain.h"
#include "support/scoped_env.h"

namespace {

using credentials::CredentialStore;
using credentials::StoreKind;
using credentials::StoreMiss;

using support::ScopedEnv;

// A keychain service of its own per test run, so runs never see each other's items.
std::string unique_service() { return fmt::format("orvel-test-{}-{}", ::getpid(), std::rand()); }

// This test program doubles as a second process: with ORVEL_CRED_CHILD set to
// "service\nname\nvalue" it stores one entry in the environment's store and exits.
[[maybe_unused]] const bool child_mode = [] {
  // Runs while the program's globals are initialised, before main, so a child never gets as far as
  // running tests.
  const char* job = std::getenv("ORVEL_CRED_CHILD");
  if (!job) return false;
  std::string text(job);
  auto first = text.find('\n');
  // For "x\ndevice\nfrom-child" the breaks are at 1 and 8, so the name is the 6 characters from 2
  // and the value starts at 9. The first field is not read: the store, and so its service, comes
  // from the environment.
  auto second = text.find('\n', first + 1);
  auto store = CredentialStore::from_environment();
  bool ok = store.set(text.substr(first + 1, second - first - 1), text.substr(second + 1)).has_value();
  // Leaves at once without running destructors or exit handlers; the exit code is the only answer
  // the parent gets.
  std::_Exit(ok ? 0 : 1);
}();

int run_child_storing(const std::string& name, const std::string& value) {
  ScopedEnv job("ORVEL_CRED_CHILD", fmt::format("x\n{}\n{}", name, value));
  auto out = base::run_program({"/proc/self/exe"});
  // -1 means that the program gave no result, which stays distinct from the child's own 0 and 1.
  return out ? out->exit_code : -1;
}

TEST(CredentialService, the_service_name_comes_from_the_environment_unless_blank) {
  struct Row {
    const char* name;
    const char* value;
    const char* expected;
  };
  // Blank includes Unicode spaces, and text that is not UTF-8 also falls back to the default. A
  // name with any visible character is kept exactly, padding included.
  const Row rows[] = {
      {"unset", nullptr, "Orvel"},
      {"empty", "", "Orvel"},
      {"spaces only", "   ", "Orvel"},
      {"tabs and line feeds", "\t\n ", "Orvel"},
      {"no-break spaces only", "\u00a0\u2003", "Orvel"},
      {"padded name kept untrimmed", "  Work Orvel ", "  Work Orvel "},
      {"plain name", "orvel-dev", "orvel-dev"},
      {"not UTF-8", "\xff\xfe", "Orvel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(credentials::credential_service_name(row.value), row.expected);
  }
}

TEST(CredentialKind, memory_is_chosen_whenever_the_variable_is_present) {
  struct Row {
    const char* name;
    // nullopt removes the variable while "" sets it to nothing; the two choose different stores,
    // so a plain string would not do.
    std::optional<std::string> memory;
    StoreKind kind;
  };
  const Row rows[] = {
      {"empty value", "", StoreKind::Memory},
      {"zero", "0", StoreKind::Memory},
      {"absent", std::nullopt, StoreKind::Keychain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv memory("VESK_CRED_MEMORY", row.memory);
    ScopedEnv service("VESK_CRED_SERVICE", " svc ");
    auto store = CredentialStore::from_environment();
    EXPECT_EQ(store.kind(), row.kind);
    if (row.kind == StoreKind::Keychain) {
      EXPECT_EQ(store.service(), " svc ");
    }
  }
}

// The same behaviour from both kinds; the keychain kind talks to the real
// Secret Service that tests/support/with-services starts.
class BothKinds : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Memory) {
      store = CredentialStore::memory();
      return;
    }
    // The skip leaves SetUp before the store is replaced, so TearDown then works on the initial
    // memory store.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under with-services";
    store = CredentialStore::keychain(unique_service(), platform::secret_service_keychain());
  }
  void TearDown() override {
    // The Secret Service outlives a test, so the names that these tests store are removed even
    // when a check failed midway.
    for (const char* name : {"refresh", "device", "veskkey"}) store.remove(name);
  }
  CredentialStore store = CredentialStore::memory();
};

TEST_P(BothKinds, set_get_replace_and_delete) {
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::NotFound));
  ASSERT_TRUE(store.set("veskkey", "vk-1"));
  ASSERT_TRUE(store.set("device", "dev-9"));
  EXPECT_EQ(store.get("veskkey"), "vk-1");
  // Replaces an entry with text beyond ASCII; the device entry is read afterwards to show that
  // only the named one changed.
  ASSERT_TRUE(store.set("veskkey", "päss wörd 🔑"));
  EXPECT_EQ(store.get("veskkey"), "päss wörd 🔑");
  EXPECT_EQ(store.get("device"), "dev-9");

  store.remove("veskkey");
  EXPECT_EQ(store.get("veskkey"), std::nullopt);
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::NotFound));
  store.remove("veskkey");  // a missing entry: nothing happens
  store.remove("never-there");
  EXPECT_EQ(store.get("device"), "dev-9");
}

TEST_P(BothKinds, an_empty_text_is_an_entry) {
  ASSERT_TRUE(store.set("refresh", ""));
  // An empty secret must come back as "", not as nullopt, which stands for no entry.
  EXPECT_EQ(store.get("refresh"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothKinds, ::testing::Values(StoreKind::Memory, StoreKind::Keychain),
                         [](const auto& info) { return info.param == StoreKind::Memory ? "memory" : "keychain"; });

TEST(CredentialProcesses, the_keychain_is_shared_between_processes_and_memory_is_not) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under with-services";
  std::string service = unique_service();
  // The child inherits this, so its store from the environment and the one opened here use the
  // same service.
  ScopedEnv svc("VESK_CRED_SERVICE", service);
  {
    ScopedEnv memory("VESK_CRED_MEMORY", std::nullopt);
    ASSERT_EQ(run_child_storing("device", "from-child"), 0);
    auto mine = CredentialStore::keychain(service, platform::secret_service_keychain());
    EXPECT_EQ(mine.get("device"), "from-child");
    // Without this the entry would still be in the keychain, and the check for its absence in the
    // next block would fail.
    mine.remove("device");
  }
  {
    // Being present is enough to choose memory, even when empty. The child's write succeeds, but
    // the entry ends with that process.
    ScopedEnv memory("VESK_CRED_MEMORY", "");
    ASSERT_EQ(run_child_storing("device", "from-child"), 0);
    EXPECT_EQ(CredentialStore::memory().get("device"), std::nullopt);
    auto keychain = CredentialStore::keychain(service, platform::secret_service_keychain());
    EXPECT_EQ(keychain.get("device"), std::nullopt);
  }
}

// A keychain that cannot be reached answers "could not read", not "not found".
class BrokenKeychain final : public platform::Keychain {
 public:
  std::expected<std::string, platform::KeychainReadError> get(std::string_view, std::string_view) override {
    return std::unexpected(platform::KeychainReadError{platform::KeychainMiss::Unreadable, "no bus"});
  }
  base::Result<void> set(std::string_view, std::string_view, std::string_view) override { return base::fail("no bus"); }
  base::Result<void> remove(std::string_view, std::string_view) override { return base::fail("no bus"); }
};

TEST(CredentialFailures, unreadable_is_told_apart_and_failures_are_reported_or_ignored) {
  auto store = CredentialStore::keychain("Orvel", std::make_shared<BrokenKeychain>());
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::Unreadable));
  // get turns both kinds of miss into nullopt; only read tells a missing entry from a keychain
  // that cannot be read.
  EXPECT_EQ(store.get("veskkey"), std::nullopt);
  auto set = store.set("veskkey", "k");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "no bus");
  store.remove("veskkey");  // ignored
}

TEST(CredentialFailures, the_real_keychain_without_a_bus_cannot_be_read) {
  // Runs in a child so that no earlier connection of this process is reused.
  if (std::getenv("ORVEL_CRED_NO_BUS")) {
    // This branch runs in the child started below, where the bus address leads nowhere.
    auto store = CredentialStore::keychain(unique_service(), platform::secret_service_keychain());
    EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::Unreadable));
    auto set = store.set("veskkey", "k");
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().empty());
    return;
  }
  // The child inherits these overrides; this one makes the same test take the branch above instead
  // of starting yet another child.
  ScopedEnv child("ORVEL_CRED_NO_BUS", "1");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-bus");
  ScopedEnv display("DISPLAY", std::nullopt);
  auto out = base::run_program(
      {"/proc/self/exe", "--gtest_filter=CredentialFailures.the_real_keychain_without_a_bus_cannot_be_read"},
      {.capture_stdout = true, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran, for example after a renaming.
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

// A keychain whose calls wait, as one behind an open prompt does, until cancelled.
class SilentKeychain final : public platform::Keychain {
 public:
  std::mutex mutex;
  std::condition_variable wake;
  bool silent = true;
  int calls = 0;
  int cancels = 0;

  void wait() {
    std::unique_lock lock(mutex);
    ++calls;
    // Remembers the count at entry, so only a cancel that comes during this wait ends it; one made
    // for an earlier call does not.
    const int seen = cancels;
    wake.wait(lock, [&] { return !silent || cancels != seen; });
  }
  std::expected<std::string, platform::KeychainReadError> get(std::string_view, std::string_view) override {
    wait();
    return std::unexpected(platform::KeychainReadError{});
  }
  base::Result<void> set(std::string_view, std::string_view, std::string_view) override {
    wait();
    return {};
  }
  base::Result<void> remove(std::string_view, std::string_view) override {
    wait();
    return {};
  }
  void cancel_calls() override {
    // The count changes under the mutex that the waiting call holds while it checks, so the
    // wake-up cannot be lost.
    std::lock_guard lock(mutex);
    ++cancels;
    wake.notify_all();
  }
};

TEST(CredentialFailures, a_keychain_that_does_not_answer_is_given_up_then_left_alone_for_a_while) {
  ScopedEnv limit("VESK_KEYRING_LIMIT_MS", "50");
  // Silence noted by an earlier test would make the first read fail without a call, and the counts
  // below would be wrong.
  credentials::testing::forget_keyring_silence();
  auto silent = std::make_shared<SilentKeychain>();
  auto store = CredentialStore::keychain("Orvel", silent);
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::Unreadable));
  EXPECT_EQ(silent->cancels, 1) << "the call given up is cancelled";
  // Both fail without reaching the keychain, which is why the call count stays at 1.
  EXPECT_FALSE(store.set("veskkey", "k"));
  EXPECT_FALSE(store.try_remove("veskkey"));
  EXPECT_EQ(silent->calls, 1) << "within the quiet time nobody waits for it again";

  credentials::testing::forget_keyring_silence();
  {
    // The lock is needed because a call on another thread may be reading the flag in its wait.
    std::lock_guard lock(silent->mutex);
    silent->silent = false;
  }
  // The same store now gets an answer, and the miss changes from Unreadable to NotFound: the
  // keychain was reached and has no such entry.
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::NotFound));
  EXPECT_TRUE(store.set("veskkey", "k"));
  // One call given up, then one read and one write that were answered; the two attempts in the
  // quiet time add nothing.
  EXPECT_EQ(silent->calls, 3);
  // Makes sure that no keychain call is still running in the background when the test ends.
  EXPECT_TRUE(base::wait_background_idle(std::chrono::seconds(5)));
}

TEST(CredentialFailures, the_main_loop_thread_asks_no_keychain) {
  auto silent = std::make_shared<SilentKeychain>();
  auto store = CredentialStore::keychain("Orvel", silent);
  // Bars the test's own thread, so the three requests fail at once although this keychain would
  // block them.
  credentials::set_keyring_free_thread(std::this_thread::get_id());
  EXPECT_EQ(store.read("veskkey"), std::unexpected(StoreMiss::Unreadable));
  EXPECT_FALSE(store.set("veskkey", "k"));
  EXPECT_FALSE(store.try_remove("veskkey"));
  // An empty id matches no running thread; left set, it would make later keychain tests on this
  // thread fail.
  credentials::set_keyring_free_thread({});
  EXPECT_EQ(silent->calls, 0);
}

}  // namespace
