/*
 * Gives configuration tests a temporary data folder, a replaceable credential store and helpers to
 * read back what was written. SetUp points VESK_DATA_DIR at a new folder before it installs a
 * memory store, and TearDown deletes the folder and unsets the variable. A test that needs
 * keychain failures swaps in the fake one and keeps a shared pointer to it, so it can change the
 * flags or read the counts while the store is in use.
 */
#pragma once
// A private data folder per test, a memory credential store, and the log's lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/session.h"
#include "base/file.h"
#include "config/config.h"
#include "platform/keychain.h"

namespace testcfg {

namespace fs = std::filesystem;

// A keychain in memory that can refuse writes or fail reads, and counts writes.
class FakeKeychain final : public platform::Keychain {
 public:
  bool refuse_writes = false;
  bool unreadable = false;
  // Counts attempts, not successes: a refused write raises it too.
  int sets = 0;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> entries;

  // The service name is ignored, so equal names under two services would share one entry.
  std::expected<std::string, platform::KeychainReadError> get(std::string_view, std::string_view name) override {
    if (unreadable) return std::unexpected(platform::KeychainReadError{platform::KeychainMiss::Unreadable, "locked"});
    auto it = entries.find(name);
    if (it == entries.end()) return std::unexpected(platform::KeychainReadError{});
    return it->second;
  }
  base::Result<void> set(std::string_view, std::string_view name, std::string_view secret) override {
    ++sets;
    if (refuse_writes) return base::fail("the keyring is locked");
    entries.insert_or_assign(std::string(name), std::string(secret));
    return {};
  }
  // Works even while writes are refused, and a missing name counts as success.
  base::Result<void> remove(std::string_view, std::string_view name) override {
    if (auto it = entries.find(name); it != entries.end()) entries.erase(it);
    return {};
  }
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "orvel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
    use_store(credentials::CredentialStore::memory());
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken away the folder's permissions; without them its files could not be
    // deleted. The error code keeps a failure here from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
    ::unsetenv("VESK_DATA_DIR");
  }

  void use_store(credentials::CredentialStore store) {
    account::testing::reset_account_session(std::move(store));
    config::testing::forget_store_refusal();
  }
  std::shared_ptr<FakeKeychain> use_fake_store(bool refuse_writes = false) {
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->refuse_writes = refuse_writes;
    use_store(credentials::CredentialStore::keychain("Orvel", keychain));
    return keychain;
  }
  std::shared_ptr<FakeKeychain> use_refusing_store() { return use_fake_store(true); }

  fs::path file() const { return dir / "config.json"; }
  void write_file(std::string_view text) const { ASSERT_TRUE(base::atomic_write(file(), text)); }
  // A file that cannot be read gives this marker, which a test can tell from an empty file.
  std::string read_file() const { return base::read_file(file()).value_or("<missing>"); }
  base::Json read_json() const { return base::Json::parse(read_file()); }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::string text = base::read_file(dir / "vesk.log").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // On a last line without a line feed, end is npos and the huge count is cut to what is left.
      std::string line = text.substr(start, end - start);
      // Drops what stands before the first space: "1700000000 tidy failed" becomes "tidy failed".
      // A line without a space is kept whole.
      auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  fs::path dir;
};

}  // namespace testcfg
