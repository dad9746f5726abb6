#include "cloud/cloud.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/http.h"
#include "cloud/sign_in.h"
#include "config/config.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxTokenSeconds = 24 * 3600;  // a longer "expires_in" is capped
constexpr std::uint64_t kRefreshBelowSeconds = 120;
constexpr std::size_t kMaxWordsHeaderBytes = 4000;
constexpr std::size_t kMaxWords = 100;
constexpr std::size_t kMaxWordChars = 50;
constexpr std::size_t kLearnTextChars = 1000;
constexpr const char* kUnreachable = "Orvel's server is unreachable";

struct SpeechToken {
  std::mutex mutex;
  std::optional<std::string> token;
  base::MonoTime expires{};
};
SpeechToken& speech_token_record() {
  static SpeechToken t;
  return t;
}

// How every failure of "/transcribe" begins.
constexpr std::string_view kSpeechService = "speech service";

std::mutex socket_base_mutex;
std::optional<std::string> socket_base;

// Sends with the credential, once more after a 401 in account mode.
base::Result<base::Json> with_401_rule(const config::Config& settings,
                                       const std::function<base::Result<base::Json>(const std::string&)>& send) {
  std::string bearer = TRY(relay_bearer(settings));
  auto result = send(bearer);
  if (result || !is_relay_401(result.error()) || sign_in_mode(settings) != "account") return result;
  forget_access_token();
  bearer = TRY(relay_bearer(settings));
  return send(bearer);
}

base::Result<base::Json> post(const std::string& url, const std::string& bearer,
                              std::vector<std::pair<std::string, std::string>> headers, std::string body,
                              std::chrono::milliseconds timeout, const base::Json* sent = nullptr) {
  HttpRequest req{"POST", url, std::move(headers), std::move(body), timeout};
  req.headers.insert(req.headers.begin(), {"Authorization", bearer});
  return relay_read_reply(relay_send(req), sent);
}

std::string words_header(const std::vector<std::string>& words) {
  std::string value;
  std::size_t taken = 0;
  for (const auto& w : words) {
    if (taken == kMaxWords) break;
    std::string encoded = percent_encode(w);
    std::size_t next = value.size() + (taken ? 3 : 0) + encoded.size();
    if (next > kMaxWordsHeaderBytes) break;
    if (taken) value += "%2C";
    value += encoded;
    ++taken;
  }
  return value;
}

}  // namespace

base::Result<std::string> relay_endpoint_url(std::string_view relay_url, std::string_view path) {
  std::string base(relay_url);
  if (const char* env = std::getenv("VESK_RELAY_URL"); env && !base::trim(env).empty()) base = env;
  base = base::trim(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("https://")) return base::fail("relay address must start with https://");
  return base + std::string(path);
}

base::Result<std::string> relay_bearer(const config::Config& settings) {
  std::string credential = TRY(relay_credential(settings));
  base::add_log_secret(credential);
  return "Bearer " + credential;
}

std::optional<std::uint64_t> speech_token_seconds_left() {
  auto& t = speech_token_record();
  std::lock_guard lock(t.mutex);
  if (!t.token) return std::nullopt;
  auto now = base::system_clock().now();
  if (now >= t.expires) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.expires - now).count());
}

base::Result<void> relay_fetch_speech_token(const config::Config& settings) {
  if (sign_in_mode(settings) == "account") return {};
  std::string url = TRY(relay_endpoint_url(settings.relay_url, "/token"));
  base::Json reply =
      TRY(with_401_rule(settings, [&](const std::string& bearer) { return post(url, bearer, {}, "", 5s); }));
  std::optional<std::string> token;
  std::optional<std::uint64_t> expires_in;
  if (reply.is_object()) {
    token = base::json_string(reply.value("token", base::Json()));
    const base::Json& e = reply.value("expires_in", base::Json());
    if (e.is_number_integer()) expires_in = base::json_uint(e);
  }
  if (!token || !expires_in) return base::fail("relay sent no token");
  if (reply.is_object())
    if (auto ws = base::json_string(reply.value("ws", base::Json())); ws && ws->starts_with("wss://")) {
      std::lock_guard lock(socket_base_mutex);
      socket_base = *ws;
    }
  base::add_log_secret(*token);
  std::uint64_t seconds = std::min(*expires_in, kMaxTokenSeconds);
  base::log_line(fmt::format("speech token: fetched, valid for {} s", seconds));
  auto& t = speech_token_record();
  std::lock_guard lock(t.mutex);
  t.token = std::move(*token);
  t.expires = base::system_clock().now() + std::chrono::seconds(seconds);
  return {};
}

base::Result<std::string> speech_token(const config::Config& settings) {
  auto left = speech_token_seconds_left();
  if (!left || *left < kRefreshBelowSeconds) TRY(relay_fetch_speech_token(settings));
  auto& t = speech_token_record();
  std::lock_guard lock(t.mutex);
  if (!t.token) return base::fail("no token");
  return *t.token;
}

void forget_speech_token() {
  auto& t = speech_token_record();
  std::lock_guard lock(t.mutex);
  t.token.reset();
}

std::optional<std::string> speech_socket_base() {
  std::lock_guard lock(socket_base_mutex);
  return socket_base;
}

base::Result<std::string> relay_transcribe(const config::Config& settings, std::string_view wav,
                                           std::string_view language, const std::vector<std::string>& words) {
  std::string url = TRY(relay_endpoint_url(settings.relay_url, "/transcribe"));
  url += "?language=" + percent_encode(language);
  std::string header = words_header(words);
  auto reply = with_401_rule(settings, [&](const std::string& bearer) {
    return post(url, bearer, {{"Content-Type", "audio/wav"}, {"X-Vesk-Words", header}}, std::string(wav), 25s);
  });
  if (!reply) return base::fail("{}: {}", kSpeechService, reply.error());
  if (reply->is_object())
    if (auto text = base::json_string(reply->value("text", base::Json()))) return *text;
  return base::fail("{}: no text in the answer", kSpeechService);
}

bool is_speech_service_error(std::string_view error) {
  return error.starts_with(kSpeechService) && error.substr(kSpeechService.size()).starts_with(':');
}

base::Result<base::Json> relay_llm(const config::Config& settings, std::string_view task, base::Json body,
                                   std::uint32_t timeout_s) {
  if (body.is_null()) body = base::Json::object();
  if (!body.is_object()) return base::fail("llm body is not an object");
  body["task"] = std::string(task);
  std::string url = TRY(relay_endpoint_url(settings.relay_url, "/llm"));
  std::string text = base::dump_compact(body);
  return with_401_rule(settings, [&](const std::string& bearer) {
    return post(url, bearer, {{"Content-Type", "application/json"}}, text, std::chrono::seconds(timeout_s), &body);
  });
}

std::vector<std::string> pick_learned_words(const std::vector<std::string>& candidates, const base::Json& words) {
  std::vector<std::string> out;
  if (!words.is_array()) return out;
  for (const auto& c : candidates) {
    bool found = std::any_of(words.begin(), words.end(), [&](const base::Json& w) {
      return w.is_string() && w.get_ref<const std::string&>() == c;
    });
    if (found) out.push_back(c);
  }
  return out;
}

base::Result<std::vector<std::string>> relay_learn(const config::Config& settings,
                                                   const std::vector<std::string>& candidates, std::string_view pasted,
                                                   std::string_view edited) {
  base::Json body = base::Json::object();
  body["candidates"] = candidates;
  body["pasted"] = base::first_scalars(pasted, kLearnTextChars);
  body["edited"] = base::first_scalars(edited, kLearnTextChars);
  base::Json reply = TRY(relay_llm(settings, "learn", std::move(body), 8));
  const base::Json* words = reply.is_object() ? base::json_member(reply, "words") : nullptr;
  if (!words || !words->is_array()) return base::fail("relay sent no word list");
  return pick_learned_words(candidates, *words);
}

base::Result<void> relay_health(std::string_view relay_url) {
  std::string url = TRY(relay_endpoint_url(relay_url, "/health"));
  base::Json reply = TRY(relay_read_reply(relay_send({"GET", url, {}, {}, 5s})));
  if (reply.is_object() && reply.value("ok", base::Json()) == base::Json(true)) return {};
  return base::fail("relay health said not ok");
}

std::atomic<std::uint32_t>& relay_health_failures() {
  static std::atomic<std::uint32_t> failures{0};
  return failures;
}

bool relay_health_check(const NoticeSwap& show) {
  config::Config settings = config::load_config();
  auto health = relay_health(settings.relay_url);
  if (health) {
    relay_health_failures().store(0);
    show(std::string(kUnreachable), std::nullopt);
    return true;
  }
  base::log_line(fmt::format("relay health: {}", health.error()));
  if (relay_health_failures().fetch_add(1) >= 1) show(std::nullopt, std::string(kUnreachable));
  return false;
}

void relay_health_thread(std::stop_token stop, const NoticeSwap& show, base::Clock& clock) {
  try {
    while (!stop.stop_requested()) {
      bool healthy = relay_health_check(show);
      if (!clock.sleep_for(healthy ? 30s : 5s, stop)) return;
    }
  } catch (const std::exception& e) {
    base::log_line(fmt::format("relay health: stopped: {}", e.what()));
  }
}

void relay_health_once(const NoticeSwap& show) {
  try {
    relay_health_check(show);
  } catch (const std::exception& e) {
    base::log_line(fmt::format("relay health: {}", e.what()));
  }
}

void speech_token_refresh_loop(std::stop_token stop, base::Clock& clock) {
  try {
    while (!stop.stop_requested()) {
      config::Config settings = config::load_config();
      auto left = speech_token_seconds_left();
      if (has_relay_credential(settings) && (!left || *left < kRefreshBelowSeconds))
        if (auto r = relay_fetch_speech_token(settings); !r) base::log_line(fmt::format("speech token: {}", r.error()));
      if (!clock.sleep_for(30s, stop)) return;
    }
  } catch (const std::exception& e) {
    base::log_line(fmt::format("speech token: refresh stopped: {}", e.what()));
  }
}

void start_speech_token_refresh() {
  // Lives until the process ends; its destructor stops and joins it at exit.
  static std::jthread refresh([](std::stop_token stop) { speech_token_refresh_loop(stop); });
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

bool word_length_ok(std::string_view word) { return base::scalar_count(word) <= kMaxWordChars; }

bool word_fits(std::string_view word) { return !base::trim(word).empty() && word_length_ok(word); }

}  // namespace cloud
