#pragma once
// The relay's speech and language calls, the speech-token cache and the health check.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace cloud {

// Base ("VESK_RELAY_URL" when not blank, else the setting; trimmed, trailing "/"
// removed, must begin with "https://") followed by the path.
[[nodiscard]] base::Result<std::string> relay_endpoint_url(std::string_view relay_url, std::string_view path);
// "Bearer " + the relay credential, or the credential's error text.
[[nodiscard]] base::Result<std::string> relay_bearer(const config::Config& settings);

// The cached speech token, fetched first when under 120 s of it remain.
[[nodiscard]] base::Result<std::string> speech_token(const config::Config& settings);
// None without a cached token, else whole seconds left (0 once expired).
std::optional<std::uint64_t> speech_token_seconds_left();
// "/token": caches the token and its expiry; does nothing in account mode.
[[nodiscard]] base::Result<void> relay_fetch_speech_token(const config::Config& settings);
// Drops the cached token (sign-in and sign-out call it).
void forget_speech_token();
// The speech service's socket base from the last "/token" reply's "ws".
std::optional<std::string> speech_socket_base();

// "/transcribe": WAV bytes to text.
[[nodiscard]] base::Result<std::string> relay_transcribe(const config::Config& settings, std::string_view wav,
                                                         std::string_view language,
                                                         const std::vector<std::string>& words);
// Whether an error is one of relay_transcribe's (the speech service failed).
bool is_speech_service_error(std::string_view error);
// "/llm": sets body["task"] (an existing "task" keeps its place) and returns the
// whole reply; timeout_s is the caller's ("tidy" 3, "polish" 3 or 10, "learn" 8).
[[nodiscard]] base::Result<base::Json> relay_llm(const config::Config& settings, std::string_view task,
                                                 base::Json body, std::uint32_t timeout_s);
// "learn": the candidates the relay accepted.
[[nodiscard]] base::Result<std::vector<std::string>> relay_learn(const config::Config& settings,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view pasted, std::string_view edited);
// The candidates, in order, that appear byte for byte as a text in words.
std::vector<std::string> pick_learned_words(const std::vector<std::string>& candidates, const base::Json& words);

// "/health" without credential.
[[nodiscard]] base::Result<void> relay_health(std::string_view relay_url);
// Shows or clears the health notice: `notice` replaces the shown notice only while
// that is `held` (the bar's bar_replace_status, passed in from above this module).
using NoticeSwap = std::function<bool(const std::optional<std::string>& held, std::optional<std::string> notice)>;
// One check with its effect on the shown notice; true when healthy.
bool relay_health_check(const NoticeSwap& show);
// Every 30 s, or 5 s after a failure; the first check at once.
void relay_health_thread(std::stop_token stop, const NoticeSwap& show, base::Clock& clock = base::system_clock());
void relay_health_once(const NoticeSwap& show);
// Consecutive failed health checks.
std::atomic<std::uint32_t>& relay_health_failures();

// Keeps at least 120 s on the speech token, checking every 30 s; the first pass at once.
void speech_token_refresh_loop(std::stop_token stop, base::Clock& clock = base::system_clock());
// Starts the loop on a detached thread, once per process.
void start_speech_token_refresh();

// RFC 3986 unreserved bytes stay, every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);
// Not blank after trimming, at most 50 characters (counted untrimmed).
bool word_fits(std::string_view word);
// At most 50 characters (blank words pass).
bool word_length_ok(std::string_view word);

}  // namespace cloud
