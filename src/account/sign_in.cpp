#include "account/sign_in.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "account/relay.h"
#include "account/session.h"
#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "platform/words.h"
#include "platform/workspace.h"
#include "runtime/jobs.h"
#include "settings/settings.h"

namespace account {
namespace {

constexpr const char* kOffline = "You need an internet connection to sign in.";
constexpr const char* kUnreadable = "The server sent an answer Orvel could not read.";
// Fixed once: a change would give every computer a new device id.
constexpr std::string_view kDeviceLabel = "orvel-device:";
static_assert(kDeviceLabel.size() == 13 && kDeviceLabel.back() == ':');
constexpr std::size_t kStoredIdMinBytes = 8;
// The relay reads the platform word as it is; the device row shows it as "Linux".
constexpr const char* kPlatformWord = "linux";

// Guards the two paths below, which set_device_files can change while a sign-in reads them.
std::mutex files_mutex;
std::filesystem::path machine_info_file = "/etc/machine-info";
std::filesystem::path machine_id_file = "/etc/machine-id";

// Returns copies taken under one lock, so both paths come from the same setting and can be used
// after the lock is gone.
std::pair<std::filesystem::path, std::filesystem::path> device_files() {
  std::lock_guard lock(files_mutex);
  return {machine_info_file, machine_id_file};
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string code_request_kind(const RelayError& error) {
  const auto status = error.status;
  std::string lower = base::to_lower(error.message);
  if (error.unreadable) return "send";
  if (status == 0) return "offline";
  if (status == 400) return contains(lower, "permanent") ? "disposable" : "email";
  if (status == 429) return "rate";
  return "send";
}

std::string verify_kind(const RelayError& error) {
  const auto status = error.status;
  std::string lower = base::to_lower(error.message);
  if (error.unreadable) return "send";
  if (status == 0) return "offline";
  if (status == 400) return contains(lower, "expired") ? "expired" : "wrong";
  if (status == 403) return "suspended";
  if (status == 429) return contains(lower, "wrong tries") ? "locked" : "rate";
  return "send";
}

base::Json error_object(std::string kind, const RelayError& error) {
  return base::Json{{"kind", std::move(kind)},
                    {"message", error.unreadable    ? std::string(kUnreadable)
                                : error.status == 0 ? std::string(kOffline)
                                                    : error.message},
                    {"status", error.status}};
}

std::optional<std::string> text_member(const base::Json& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  const base::Json* v = base::json_member(reply, key);
  return v ? base::json_string(*v) : std::nullopt;
}

// What the hub shows for a kind when the relay's error text is empty; the terminal says the same.
std::string_view kind_wording(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"email", "That doesn't look like an email address."},
      {"disposable", "Please use a permanent email address."},
      {"rate", "Too many codes for this email. Try again later."},
      {"wrong", "That code isn't right."},
      {"expired", "That code has expired."},
      {"locked", "Too many wrong tries. Send a new code to try again."},
      {"offline", "You need an internet connection to sign in."},
  };
  for (const auto& [name, words] : kWords) {
    if (name == kind) return words;
  }
  return "Something went wrong. Try again.";
}

// "error: {kind} {message}" for the terminal: the relay's text cleaned and cut, or the kind's wording.
std::string cli_error_line(const base::Json& error) {
  const std::string kind = text_member(error, "kind").value_or("send");
  std::string message = base::trim(text_member(error, "message").value_or(""));
  if (message.empty()) message = kind_wording(kind);
  return fmt::format("error: {} {}\n", base::log_message(kind), base::log_message(message));
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first, then the low four: 0xAF becomes "af", so n bytes give exactly 2n
    // digits.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string random_bytes20() {
  // The function-local static runs sodium_init once, before the first draw, even when several
  // threads arrive together.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char bytes[20];
  randombytes_buf(bytes, sizeof bytes);
  // The length is passed because the bytes may include zeros, which would otherwise end the string
  // early.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A value of a shell-style KEY=VALUE file, quotes and backslash escapes removed.
std::string machine_info_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Without a further newline, at moves one past the end and stops the loop. After a final
    // newline it equals the size, which gives one empty line that matches nothing.
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // The key must be followed directly by '=', so a longer name that merely starts with it is
    // skipped. The first matching line wins, even with an empty value.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        // Takes the character after the backslash as it is: "Desk \"A\"" in double quotes gives
        // Desk "A". Inside single quotes, or as the last character, a backslash is kept as text.
        value += raw[++i];
      } else {
        value += c;
      }
    }
    return value;
  }
  return {};
}

}  // namespace

base::Json offline_sign_in_error() { return base::Json{{"kind", "offline"}, {"message", kOffline}}; }

base::Json code_request_error(const RelayError& error) { return error_object(code_request_kind(error), error); }

base::Json verify_error(const RelayError& error) {
  base::Json out = error_object(verify_kind(error), error);
  const base::Json* tries = error.reply.is_object() ? base::json_member(error.reply, "tries_left") : nullptr;
  out["tries_left"] = tries ? *tries : base::Json();
  return out;
}

std::expected<base::Json, base::Json> request_sign_in_code(std::string_view relay_url, std::string_view email,
                                                           bool resend) {
  base::Json body{{"email", base::trim(email)}, {"resend", resend}};
  auto reply = relay_request(relay_url, "POST", "/auth/code", body);
  if (!reply) return std::unexpected(code_request_error(reply.error()));
  return std::move(*reply);
}

base::Json verify_body(std::string_view email, std::string_view code, std::string_view device_id,
                       std::string_view device_name) {
  return base::Json{
      {"email", base::trim(email)},
      {"code", code},
      {"device",
       {{"id", device_id}, {"name", device_name}, {"platform", kPlatformWord}, {"app_version", settings::kVersion}}}};
}

std::string device_name(const std::filesystem::path& machine_info) {
  if (auto text = base::read_file(machine_info)) {
    std::string pretty = base::trim(machine_info_value(*text, "PRETTY_HOSTNAME"));
    if (!pretty.empty()) return pretty;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string name = base::trim(host);
    if (!name.empty() && base::is_valid_utf8(name)) return name;
  }
  return std::string(platform::words::kThisComputer);
}

std::string make_device_id(const DeviceIdSources& sources) {
  // A tag comes before the machine id; an empty one counts as none.
  if (sources.tag && !sources.tag->empty()) return "r1-test-" + *sources.tag;
  if (auto text = base::read_file(sources.machine_id)) {
    std::string id = base::trim(*text);
    // systemd writes "uninitialized" before a machine has its real id, so hashing that word would
    // give different computers the same device id.
    if (!id.empty() && id != "uninitialized") {
      std::string input = std::string(kDeviceLabel) + id;
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
      // The SHA-256 digest is 32 bytes, so 64 hex digits, cut to the first 40. The same label and
      // machine id give the same result each time, and the machine id itself does not appear in
      // it.
      return "w1-" + hex(digest, sizeof digest).substr(0, 40);
    }
  }
  std::string bytes = sources.random20 ? sources.random20() : random_bytes20();
  return "r1-" + hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string device_id_for_sign_in() {
  auto& s = credentials::account_session();
  auto stored = s.store.read("device");
  if (stored && stored->size() >= kStoredIdMinBytes) return *stored;
  const char* tag = std::getenv("VESK_DEVICE_TAG");
  std::string id = make_device_id({tag ? std::optional<std::string>(tag) : std::nullopt, device_files().second, {}});
  // A keyring that could not be read may still hold the real id: never write over it.
  if (stored || stored.error() == credentials::StoreMiss::NotFound) (void)s.store.set("device", id);
  return id;
}

std::expected<void, base::Json> sign_in_verify(std::string_view relay_url, std::string_view email,
                                               std::string_view code) {
  auto& s = credentials::account_session();
  auto outcome = credentials::with_refresh_lock([&]() -> std::expected<void, base::Json> {
    base::add_log_secret(code);
    std::string name = device_name(device_files().first);
    std::string id = device_id_for_sign_in();
    auto reply = relay_request(relay_url, "POST", "/auth/verify", verify_body(email, code, id, name));
    if (!reply) return std::unexpected(verify_error(reply.error()));
    auto access = text_member(*reply, "access_token");
    auto refresh = text_member(*reply, "refresh_token");
    if (!access || !refresh)
      return std::unexpected(base::Json{{"kind", "send"}, {"message", "The server sent no sign-in."}});
    base::add_log_secret(*access);
    credentials::store_refresh_token(*refresh);
    base::MonoTime expiry = token_expiry(s.clock->now(), base::json_member(*reply, "expires_in"));
    const base::Json* record = base::json_member(*reply, "account");
    std::lock_guard lock(s.lock);
    s.access_token.emplace(*access, expiry);
    s.device_id.reset();
    if (record && record->is_object()) s.account_record = *record;
    else s.account_record.reset();
    s.signed_out = false;
    s.refresh_lost = false;
    return {};
  });
  if (outcome) cloud::forget_speech_token();
  return outcome;
}

void sign_out(std::string_view relay_url) {
  auto& s = credentials::account_session();
  credentials::with_refresh_lock([&] {
    auto token = account_access_token_locked(relay_url);
    if (token && *token) (void)relay_request(relay_url, "POST", "/auth/signout", base::Json::object(), **token);
    credentials::clear_sign_in();
    std::lock_guard lock(s.lock);
    s.account_record.reset();
    s.signed_out = false;
  });
  cloud::forget_speech_token();
}

base::Json compose_account_state(const config::Config& config) {
  auto& s = credentials::account_session();
  std::optional<base::Json> record;
  std::uint8_t accounts = 2;
  {
    std::lock_guard lock(s.lock);
    record = s.account_record;
    accounts = s.accounts;
  }
  std::string mode = sign_in_mode(config);
  bool offered = mode == "account" || (accounts == 2 ? mode != "key" : accounts == 1);

  std::string device;
  bool read_store = false;
  {
    std::lock_guard lock(s.lock);
    if (s.refresh_token) {
      if (s.device_id) device = *s.device_id;
      else read_store = true;
    }
  }
  if (read_store) {
    // Outside the record lock: a slow keyring stalls no token user.
    device = s.store.get("device").value_or("");
    std::lock_guard lock(s.lock);
    if (!s.device_id && s.refresh_token) s.device_id = device;
  }
  return base::Json{{"mode", mode},
                    {"accounts", offered},
                    {"email", config.account_email},
                    {"summary", record ? *record : base::Json()},
                    {"device_id", device}};
}

base::Json load_account_state() {
  credentials::init_account_session();
  // Asked every second by the hub: the settings come from the copy kept while the file is unchanged.
  return compose_account_state(config::load_config_kept());
}

// Only builds the address. "micsettings" gives none here; open_account_link handles that name
// before it calls this.
std::optional<std::string> account_link_address(std::string_view name) {
  if (name == "terms") return std::string(config::kMakerWebUrl) + "/terms";
  if (name == "privacy") return std::string(config::kMakerWebUrl) + "/privacy";
  if (name == "support") return "mailto:" + std::string(config::kSupportEmail);
  return std::nullopt;
}

void open_account_link(std::string_view name) {
  if (runtime::demo_flag()) return;
  if (name == "micsettings") {
    // No desktop here has a microphone privacy page to open.
    base::log_line("account: this desktop has no microphone settings page to open");
    return;
  }
  auto address = account_link_address(name);
  if (!address) return;
  auto workspace = platform::workspace();
  if (!workspace) return;
  if (auto opened = workspace->open(*address); !opened) base::log_line(fmt::format("account: {}", opened.error()));
}

std::string cli_sign_in(const std::vector<std::string>& args) {
  auto text_of = [](const base::Json& obj, std::string_view key) { return text_member(obj, key).value_or(""); };
  config::Config settings = config::load_config();
  credentials::init_account_session();
  if (args.size() == 1) {
    auto reply = request_sign_in_code(settings.relay_url, args[0], false);
    if (!reply) return cli_error_line(reply.error());
    return fmt::format("code requested: {}\n", base::log_message(text_of(*reply, "message")));
  }
  if (args.size() != 2) return "usage: --signin <email> [code]\n";
  auto verified = sign_in_verify(settings.relay_url, args[0], args[1]);
  if (!verified) return cli_error_line(verified.error());
  std::string email = base::to_lower(base::trim(args[0]));
  auto saved = config::update_config([&](config::Config& c) { c.account_email = email; });
  settings = saved ? *saved : config::load_config();
  (void)fetch_account(settings.relay_url);
  base::Json state = compose_account_state(settings);
  return fmt::format("signed in: {} (mode {})\n", email, text_of(state, "mode"));
}

std::string cli_sign_out() {
  config::Config settings = config::load_config();
  credentials::init_account_session();
  sign_out(settings.relay_url);
  return "signed out\n";
}

namespace testing {
void set_device_files(std::filesystem::path machine_info, std::filesystem::path machine_id) {
  std::lock_guard lock(files_mutex);
  machine_info_file = machine_info.empty() ? "/etc/machine-info" : std::move(machine_info);
  machine_id_file = machine_id.empty() ? "/etc/machine-id" : std::move(machine_id);
}
}  // namespace testing

}  // namespace account
