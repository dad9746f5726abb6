#pragma once
// The data folder and the log file "vesk.log" in it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// "VESK_DATA_DIR" when set (even empty: the working directory), else
// $XDG_DATA_HOME/Orvel or ~/.local/share/Orvel. Created with its parents when
// missing, the last level 0700; a failure to create is left to the users.
std::filesystem::path data_dir();
// The same folder's path, without creating it.
std::filesystem::path data_dir_path();

// A line's message is cut after this many characters, marked with kLogCutMarker.
inline constexpr std::size_t kLogLineChars = 1000;
inline constexpr std::string_view kLogCutMarker = " [cut]";
// "vesk.log" moves to "vesk.log.1" (replacing it) before it would pass this size.
inline constexpr std::uint64_t kLogRotateBytes = std::uint64_t{5} << 20;
// An error text that comes from outside (a relay, the speech service, a file
// name) is cut to this many characters before it is logged or shown.
inline constexpr std::size_t kOutsideTextChars = 300;

// Appends "<unix seconds> <message>\n" to "vesk.log" (0600) in one write; never fails
// loudly. The message is masked, its control characters replaced and its length
// capped (log_message), so one call is always exactly one physical line.
void log_line(std::string_view message);

// The line log_line writes for a time in seconds since 1970 (before it counts as 0).
std::string format_log_line(std::int64_t unix_secs, std::string_view message);

// What log_line writes of a message: secrets masked, every control character (and
// invalid UTF-8) replaced by "?", cut to kLogLineChars characters with the marker.
std::string log_message(std::string_view message);

// Texts shorter than this are never masked by their content: they would mask ordinary words.
inline constexpr std::size_t kMinMaskedBytes = 6;
// Registers a secret (the person's key, a token, a sign-in code): from now on it
// is replaced by kSecretMask wherever it appears in a log line, in any letter case,
// JSON-escaped or percent-encoded. Shorter than kMinMaskedBytes is ignored. Thread-safe.
void add_log_secret(std::string_view secret);
inline constexpr std::string_view kSecretMask = "[hidden]";
// Masks every registered secret, the value after each "Bearer " (any case), and the
// value of every JSON member or name=value field named like a credential
// ("refresh_token", "code", "api_key", "password"...).
std::string mask_secrets(std::string_view text);

// The byte ranges of the values of JSON members ("name": "value", also cut short by
// the end) and name=value fields whose lower-cased name passes `name_matches`.
void find_named_values(std::string_view text, const std::function<bool(std::string_view)>& name_matches,
                       std::vector<std::pair<std::size_t, std::size_t>>& spans);

// Masks every occurrence of the given texts (those of at least kMinMaskedBytes) and
// the values of the JSON members and fields whose names pass `text_name`: what Orvel
// sent, taken out of a peer's answer that echoes it.
std::string mask_texts(std::string_view text, const std::vector<std::string>& texts,
                       const std::function<bool(std::string_view)>& text_name = {});

// An outside error text made safe to log or show: secrets masked, control
// characters replaced, cut to max_chars characters with the marker.
std::string clip_outside_text(std::string_view text, std::size_t max_chars = kOutsideTextChars);

}  // namespace base
