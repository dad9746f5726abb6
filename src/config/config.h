#pragma once
// The settings record and its file "config.json" in the data folder.
//
// Readers call load_config when they need settings and work on their own copy.
// Every read-change-write goes through update_config, which holds the settings
// lock (a process-wide mutex and an flock on "settings.lock" in the folder, so
// other processes wait too) across the load, the change and the save.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace config {

// A version text and a Unix time in whole seconds (update bookkeeping).
struct Stamp {
  std::string version;
  std::uint64_t at = 0;
  bool operator==(const Stamp&) const = default;
};

enum class CleanupLevel : std::uint8_t { None = 0, Light = 1, Full = 2 };

// Keys ordered by the bytes of their UTF-8 text (std::string compares like memcmp).
using TextMap = std::map<std::string, std::string>;
using ListMap = std::map<std::string, std::vector<std::string>>;
using BarPos = std::pair<std::int32_t, std::int32_t>;

// The product's relay service.
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.orvel.app";
// The maker's web address (terms, privacy) and support address.
inline constexpr std::string_view kMakerWebUrl = "https://orvel.app";
inline constexpr std::string_view kSupportEmail = "support@orvel.app";

TextMap default_styles();
// The "apps" map of the current lists (true: this desktop's applications, from
// the platform words) or of the old lists (false).
ListMap default_app_lists(bool current);
// The defaults of the builds that listed another platform's applications; a
// file still holding them is upgraded as one holding the old lists.
ListMap other_platform_app_lists();
ListMap default_sites();

// Fields in the order they are saved; the JSON keys are the field names.
struct Config {
  // Alt+Space opens the window menu on most desktops here.
  std::string hold_to_talk = "ctrl+alt+space";
  std::string hold_to_talk_mouse = "mouse5";
  std::string hands_free = "ctrl+windows+space";
  std::string paste_last = "shift+alt+z";
  std::string copy_last = "shift+alt+x";
  std::string language = "en";
  std::string mic;
  bool sounds = true;
  bool mute_while_talking = true;
  bool show_bar = true;
  std::string cleanup = "light";
  bool verbatim = false;
  TextMap styles = default_styles();
  ListMap apps = default_app_lists(true);
  ListMap sites = default_sites();
  std::vector<std::string> words;
  base::Json replacements = base::Json::object();  // said form -> written form, in order
  base::Json snippets = base::Json::object();      // spoken cue -> text, in order
  std::string history = "forever";
  bool crash_reports = true;
  bool usage_stats = false;
  std::string theme = "light";
  std::vector<std::string> dismissed_banners;
  double hide_bar_until = 0.0;
  std::optional<BarPos> bar_pos;
  std::string user_name;
  std::string onboarding;
  std::string relay_url{kDefaultRelayUrl};
  std::string account_email;
  std::string polish = "ctrl+alt+p";
  bool context = true;
  bool auto_learn = true;
  std::uint32_t keep_audio_days = 7;
  std::uint32_t config_version = 3;
  bool auto_update = true;
  std::string last_version;
  std::optional<Stamp> update_seen;
  std::optional<Stamp> update_installing;
  std::optional<Stamp> update_failed;
  // The Vesk key: in memory always; in the file only while the credential store refuses it.
  std::string account_token;
  // Every key of the file this version does not know, in file order.
  base::Json extra = base::Json::object();

  bool operator==(const Config&) const = default;
};

// The defaults, no extra keys, no stamps, no key.
Config default_config();

// The settings of "config.json" in dir, upgraded; never fails. A missing file is
// written with the defaults; an unreadable one is logged and the defaults returned.
Config read_config_file(const std::filesystem::path& dir);

// The record a "config.json" text holds, upgraded; the error names the fault
// (never quoting the text). read_config_file uses it; the import checks with it
// that what it would write loads.
[[nodiscard]] base::Result<Config> parse_config(std::string_view text);

// The settings of the data folder with the Vesk key filled in; never fails.
Config load_config();
// The same, from the copy kept at the last read while the file is unchanged
// (same file, size and times) and nothing in this process saved since: for
// the readers that ask every second.
Config load_config_kept();

// Writes the whole record to "config.json" (unique temporary file, then rename).
[[nodiscard]] base::Result<void> save_config(const Config& config);
[[nodiscard]] base::Result<void> save_config_to(const std::filesystem::path& dir, const Config& config);

// Loads, applies change, and saves, all under one process-wide lock; answers the
// saved record or the save's error. Use this for every read-change-write.
[[nodiscard]] base::Result<Config> update_config(const std::function<void(Config&)>& change);
// The same for a change that may refuse: its error is answered and nothing is saved.
[[nodiscard]] base::Result<Config> update_config_checked(const std::function<base::Result<void>(Config&)>& change);

// The settings lock of a folder, held until destroyed. Re-entrant within the
// process; another process waits for it up to a few seconds.
class SettingsLock {
 public:
  SettingsLock(SettingsLock&& o) noexcept : held_(o.held_) { o.held_ = false; }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  SettingsLock& operator=(SettingsLock&&) = delete;
  ~SettingsLock();

 private:
  friend base::Result<SettingsLock> lock_settings(const std::filesystem::path& dir);
  SettingsLock() = default;
  bool held_ = true;
};
// Fails with kSettingsBusy when another process holds it past the wait.
[[nodiscard]] base::Result<SettingsLock> lock_settings(const std::filesystem::path& dir);
inline constexpr std::string_view kSettingsBusy =
    "the settings are being changed by another Orvel process; nothing was changed, try again";
inline constexpr std::string_view kSettingsLockFile = "settings.lock";

// Removes temporary files that a save killed midway left ("config.json.tmp-*"),
// under the settings lock so that no save in progress loses its file.
void remove_stale_temp_files(const std::filesystem::path& dir);

// The record as the JSON object that a save writes; with_key adds "account_token" last.
base::Json config_to_json(const Config& config, bool with_key);

using base::write_pretty_json;

CleanupLevel cleanup_level(const Config& config);
// Days recordings stay.
std::uint32_t audio_keep_days(const Config& config);

// The Vesk key from the credential store (cached for the process), or "".
std::string load_vesk_key();
// Puts the key into the credential store; true when the store holds it afterwards.
bool store_vesk_key(std::string_view key);
// Empties the cached key and deletes the store entry (the key command's clear).
void clear_vesk_key();

namespace testing {
// How long lock_settings waits for another process (10 s unless changed).
void set_settings_lock_wait(std::chrono::milliseconds wait);
// Lets the next store_vesk_key ask the store again after a refusal (tests only).
void forget_store_refusal();
}  // namespace testing

}  // namespace config
