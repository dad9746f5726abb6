#include <algorithm>
#include <thread>

#include "config_fixture.h"

namespace {

using testcfg::DataDirTest;
namespace fs = std::filesystem;

constexpr std::string_view kMoved = "the Vesk key moved from config.json into the keyring";
// Ends at the bracket because what follows it is the store's own reason; counting goes by prefix.
constexpr std::string_view kRefusedStart = "the keyring would not keep the Vesk key (";

class VeskKey : public DataDirTest {
 protected:
  int log_count(std::string_view prefix) const {
    auto lines = log_messages();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

TEST_F(VeskKey, a_key_in_the_file_moves_into_the_store_at_the_next_save_never_at_a_load) {
  auto keychain = use_fake_store();
  write_file(R"({"theme": "dark", "account_token": "vk-123"})");

  config::Config c = config::load_config();
  EXPECT_EQ(c.account_token, "vk-123");
  EXPECT_EQ(keychain->sets, 0) << "a load asks the keyring to keep nothing (it may prompt)";
  EXPECT_EQ(read_json()["account_token"], "vk-123");

  ASSERT_TRUE(config::save_config(c));
  EXPECT_EQ(keychain->entries["veskkey"], "vk-123");
  base::Json saved = read_json();
  EXPECT_FALSE(saved.contains("account_token"));
  EXPECT_EQ(saved["theme"], "dark");
  EXPECT_EQ(log_count(kMoved), 1);

  // Later loads and saves take the key from the store and neither rewrite it nor log.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(config::save_config(config::load_config()));
  EXPECT_EQ(config::load_config().account_token, "vk-123");
  EXPECT_EQ(log_count(kMoved), 1);
  EXPECT_EQ(keychain->sets, 1);
}

TEST_F(VeskKey, a_refused_key_stays_in_the_file_is_asked_again_at_the_next_save_and_is_logged_once) {
  auto keychain = use_refusing_store();
  write_file(R"({"account_token": "vk-123"})");

  config::Config c = config::load_config();
  EXPECT_EQ(c.account_token, "vk-123");
  ASSERT_TRUE(config::save_config(c));
  ASSERT_TRUE(config::save_config(config::load_config()));
  EXPECT_EQ(read_json()["account_token"], "vk-123");
  EXPECT_EQ(keychain->sets, 2) << "each save asks again";
  EXPECT_EQ(log_count(kRefusedStart), 1);
  EXPECT_EQ(log_count(kMoved), 0);
  auto lines = log_messages();
  EXPECT_EQ(lines.back().find("vk-123"), std::string::npos);

  keychain->refuse_writes = false;  // the keyring was unlocked meanwhile
  ASSERT_TRUE(config::save_config(config::load_config()));
  EXPECT_EQ(keychain->entries["veskkey"], "vk-123");
  EXPECT_FALSE(read_json().contains("account_token"));
}

TEST_F(VeskKey, the_main_loop_never_asks_the_keyring_and_keeps_a_new_key_in_the_file) {
  auto keychain = use_fake_store();
  keychain->entries["veskkey"] = "vk-stored";
  write_file(R"({"theme": "dark"})");
  credentials::set_keyring_free_thread(std::this_thread::get_id());
  EXPECT_EQ(config::load_config().account_token, "") << "not read here, and not taken as missing";
  auto saved = config::update_config([](config::Config& c) { c.account_token = "vk-new"; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_json()["account_token"], "vk-new");
  EXPECT_EQ(keychain->sets, 0);
  EXPECT_EQ(log_count(kRefusedStart), 0);
  credentials::set_keyring_free_thread({});
  // Off the main loop the stored key is read; the next save moves the new one in.
  EXPECT_EQ(config::load_vesk_key(), "vk-stored");
  ASSERT_TRUE(config::save_config(config::load_config()));
  EXPECT_EQ(keychain->entries["veskkey"], "vk-new");
}

TEST_F(VeskKey, the_key_comes_from_the_store_when_the_file_has_none) {
  struct Row {
    const char* name;
    bool unreadable;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Row rows[] = {
      {"stored key", false, "vk-store", "vk-store"},
      {"no entry", false, std::nullopt, ""},
      {"store cannot be read", true, "vk-store", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store for each row, so an entry from the row before cannot answer for this one.
    auto keychain = use_fake_store();
    keychain->unreadable = row.unreadable;
    if (row.stored) keychain->entries["veskkey"] = *row.stored;
    write_file(R"({"theme": "dark"})");
    fs::remove(dir / "vesk.log");

    EXPECT_EQ(config::load_config().account_token, row.expected);
    // Compared as text, not as JSON: a load that merely rewrote the same settings in another
    // layout would fail.
    EXPECT_EQ(read_file(), R"({"theme": "dark"})");
    EXPECT_TRUE(log_messages().empty());
  }
}

TEST_F(VeskKey, saving_a_new_key_puts_it_in_the_store_not_the_file) {
  auto keychain = use_fake_store();
  auto saved = config::update_config([](config::Config& c) { c.account_token = "vk-new"; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(keychain->entries["veskkey"], "vk-new");
  EXPECT_FALSE(read_json().contains("account_token"));
  EXPECT_EQ(config::load_vesk_key(), "vk-new");

  // The same key again is not written again.
  ASSERT_TRUE(config::save_config(config::load_config()));
  EXPECT_EQ(keychain->sets, 1);
}

TEST_F(VeskKey, the_cached_key_is_read_once_and_cleared_with_the_entry) {
  auto keychain = use_fake_store();
  keychain->entries["veskkey"] = "vk-1";
  EXPECT_EQ(config::load_vesk_key(), "vk-1");
  keychain->entries["veskkey"] = "vk-2";  // changed behind the cache
  EXPECT_EQ(config::load_vesk_key(), "vk-1");

  config::clear_vesk_key();
  // Tells the two halves of the clearing apart: a cache left over would give vk-1, an entry left
  // over vk-2.
  EXPECT_EQ(config::load_vesk_key(), "");
  EXPECT_EQ(keychain->entries.count("veskkey"), 0u);
}

}  // namespace
