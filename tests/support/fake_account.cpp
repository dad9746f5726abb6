#include "support/fake_account.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"

namespace support {

std::string fake_sign_in_code(std::string_view email) {
  std::uint32_t h = 2166136261u;  // FNV-1a: the same code for an address in every process
  for (unsigned char c : base::to_lower(base::trim(email))) h = (h ^ c) * 16777619u;
  // Padded with zeros to six digits, so a remainder of 42 gives "000042".
  return fmt::format("{:06}", h % 1000000);
}

struct FakeAccount::State {
  mutable std::mutex mutex;
  std::map<std::string, std::deque<Script>> scripts;
  base::Json access_lifetime = 3600;
  int tries_per_address = 3;
  // An address has an entry from the moment a code is sent until the right code is accepted;
  // verify refuses an address without one.
  std::map<std::string, int> tries_left;
  std::optional<base::Json> verify_account;
  bool refresh_without_refresh_token = false;
  std::chrono::milliseconds refresh_delay{0};
  std::function<void(const std::string&, const std::string&)> on_code;
  // Counts token pairs and seeded refresh tokens together, so no number is used twice.
  int serial = 0;
  std::map<std::string, std::string> live_refresh;  // token -> e-mail
  std::vector<std::string> spent;
  // Entries stay until reject_access_tokens clears them; neither a refresh nor a sign-out removes
  // an older access token.
  std::map<std::string, std::string> live_access;   // token -> e-mail
  std::string last_access;
  std::vector<std::string> sign_outs, deletions, removed_devices;
  std::map<std::string, base::Json> devices;  // e-mail -> list

  // A script with times 2 is counted down to 1 and removed on its second use. One with 0 stays at
  // the front for good, so scripts queued behind it on that path are not reached until
  // clear_scripts.
  std::optional<Script> take_script(const std::string& path) {
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    // Copied before the pop, which destroys the queued entry.
    Script s = it->second.front();
    if (s.times == 1) it->second.pop_front();
    else if (s.times > 1) --it->second.front().times;
    return s;
  }

  base::Json record(const std::string& email) {
    base::Json& list = devices[email];
    // Looking up a new address creates a null entry; this turns it into an empty array, so
    // "devices" is a list in the record.
    if (!list.is_array()) list = base::Json::array();
    return base::Json{{"email", email}, {"devices", list}, {"dg_on", false}};
  }

  base::Json give_tokens(const std::string& email) {
    ++serial;
    std::string access = fmt::format("at-{:08}", serial);
    std::string refresh = fmt::format("rt-{:08}", serial);
    live_access[access] = email;
    last_access = access;
    base::Json out{{"access_token", access}};
    if (!refresh_without_refresh_token) {
      live_refresh[refresh] = email;
      out["refresh_token"] = refresh;
    }
    if (!access_lifetime.is_null()) out["expires_in"] = access_lifetime;
    return out;
  }

  // The e-mail of a Bearer token the relay accepts.
  std::optional<std::string> bearer(const HttpExchange& ex) const {
    std::string h = ex.header("authorization");
    if (!h.starts_with("Bearer ")) return std::nullopt;
    // "Bearer " is seven characters long, so the rest of the header is the token.
    auto it = live_access.find(h.substr(7));
    if (it == live_access.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

HttpAnswer error(int status, std::string_view text) { return HttpAnswer::json(status, {{"error", text}}); }

// A body that is not an object, a missing key and a value that is not a string all give an empty
// string, so callers handle them alike.
std::string text_of(const base::Json& body, std::string_view key) {
  const base::Json* v = body.is_object() ? base::json_member(body, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Acts other than Answer start from a blank HttpAnswer, so nothing set in the script's own answer
// carries over.
HttpAnswer scripted(const FakeAccount::Script& s) {
  HttpAnswer a = s.answer;
  switch (s.act) {
    case FakeAccount::Act::Hang: a = HttpAnswer{}; a.hang = true; break;
    case FakeAccount::Act::Close: a = HttpAnswer{}; a.drop = true; break;
    case FakeAccount::Act::NotJson: a = HttpAnswer{}; a.body = "<html>busy</html>"; a.content_type = "text/html"; break;
    case FakeAccount::Act::Answer: break;
  }
  return a;
}

using Handler = HttpAnswer (*)(FakeAccount::State&, const HttpExchange&);

HttpAnswer code(FakeAccount::State& st, const HttpExchange& ex) {
  std::string email = base::to_lower(text_of(ex.json_body(), "email"));
  if (email.empty()) return error(400, "an email address is needed");
  // Asking for a new code restores the full number of tries, which also unlocks a locked address.
  st.tries_left[email] = st.tries_per_address;
  // Runs while the State is locked, so the callback must not call a method of FakeAccount, which
  // would lock the same mutex again.
  if (st.on_code) st.on_code(email, fake_sign_in_code(email));
  return HttpAnswer::json({{"message", "We sent a code to your inbox."}});
}

HttpAnswer verify(FakeAccount::State& st, const HttpExchange& ex) {
  base::Json body = ex.json_body();
  std::string email = base::to_lower(text_of(body, "email"));
  auto tries = st.tries_left.find(email);
  if (email.empty() || tries == st.tries_left.end()) return error(400, "No code was sent to this address; it expired");
  // Tested before the code is compared, so a locked address refuses even the right code. With 3
  // tries, wrong codes answer 400 with 2 left, 400 with 1 left, then 429.
  if (tries->second <= 0) return error(429, "Too many wrong tries");
  if (text_of(body, "code") != fake_sign_in_code(email)) {
    --tries->second;
    if (tries->second <= 0) return error(429, "Too many Wrong Tries");
    return HttpAnswer::json(400, {{"error", "That code is not right"}, {"tries_left", tries->second}});
  }
  // Uses up the code: sending it again answers 400 until a new one is requested.
  st.tries_left.erase(tries);
  // The non-empty email read above shows that body is an object, so its member can be looked up
  // directly.
  const base::Json* device = base::json_member(body, "device");
  base::Json& list = st.devices[email];
  if (!list.is_array()) list = base::Json::array();
  if (device && device->is_object()) {
    std::string id = text_of(*device, "id");
    bool known = false;
    // Signing in again with a listed id adds nothing and leaves the stored name and platform as
    // they were.
    for (const auto& d : list) known = known || text_of(d, "id") == id;
    if (!known)
      list.push_back({{"id", id}, {"name", text_of(*device, "name")}, {"platform", text_of(*device, "platform")},
                      {"last_seen", 1800000000}});
  }
  base::Json out = st.give_tokens(email);
  // Built after the device was added, so the record already includes the one signing in.
  out["account"] = st.verify_account ? *st.verify_account : st.record(email);
  return HttpAnswer::json(out);
}

HttpAnswer refresh(FakeAccount::State& st, const HttpExchange& ex) {
  std::string token = text_of(ex.json_body(), "refresh_token");
  auto it = st.live_refresh.find(token);
  if (it == st.live_refresh.end()) return error(401, "signed out");
  // Copied before the erase, which invalidates the iterator.
  std::string email = it->second;
  st.live_refresh.erase(it);
  st.spent.push_back(token);
  HttpAnswer a = HttpAnswer::json(st.give_tokens(email));
  // The wait belongs to the answer and is not slept here under the lock. The old token is already
  // spent when it starts, so a second request with it gets 401 meanwhile.
  a.delay = st.refresh_delay;
  return a;
}

// Records the header and answers success even for an unknown token. A known one drops every
// refresh token of its address, not just one.
HttpAnswer signout(FakeAccount::State& st, const HttpExchange& ex) {
  st.sign_outs.push_back(ex.header("authorization"));
  if (auto email = st.bearer(ex)) {
    for (auto it = st.live_refresh.begin(); it != st.live_refresh.end();)
      it = it->second == *email ? st.live_refresh.erase(it) : std::next(it);
  }
  return HttpAnswer::json(base::Json::object());
}

HttpAnswer account(FakeAccount::State& st, const HttpExchange& ex) {
  auto email = st.bearer(ex);
  if (!email) return error(401, "token not accepted");
  return HttpAnswer::json(st.record(*email));
}

HttpAnswer remove_device(FakeAccount::State& st, const HttpExchange& ex) {
  auto email = st.bearer(ex);
  if (!email) return error(401, "token not accepted");
  std::string id = text_of(ex.json_body(), "device_id");
  // Recorded even when no device has this id; the list then stays the same and the answer is still
  // a success.
  st.removed_devices.push_back(id);
  base::Json kept = base::Json::array();
  for (const auto& d : st.devices[*email])
    if (text_of(d, "id") != id) kept.push_back(d);
  st.devices[*email] = kept;
  return HttpAnswer::json(base::Json::object());
}

HttpAnswer delete_account(FakeAccount::State& st, const HttpExchange& ex) {
  auto email = st.bearer(ex);
  if (!email) return error(401, "token not accepted");
  // Only the confirmation is noted; tokens and devices of the address stay in place.
  st.deletions.push_back(text_of(ex.json_body(), "confirm"));
  return HttpAnswer::json(base::Json::object());
}

}  // namespace

FakeAccount::FakeAccount(FakeRelay& relay) : state_(std::make_shared<State>()) {
  // An account's stream session: only with an access token the relay gave out.
  relay.set_handler("/session", [st = state_, ws = relay.ws_url("/s/1")](const HttpExchange& ex) {
    std::lock_guard lock(st->mutex);
    // Scripts come before the token check, so a scripted answer goes out even to a request without
    // a valid token.
    if (auto s = st->take_script("/session")) return scripted(*s);
    if (!st->bearer(ex)) return error(401, "token not accepted");
    return HttpAnswer::json({{"ws", ws}, {"lane", "a"}, {"engine", "primary"}});
  });
  const std::pair<const char*, Handler> paths[] = {
      {"/auth/code", code},       {"/auth/verify", verify},
      {"/auth/refresh", refresh}, {"/auth/signout", signout},
      {"/account", account},      {"/account/device/remove", remove_device},
      {"/account/delete", delete_account},
  };
  for (const auto& [path, fn] : paths) {
    std::string p = path;
    // Captures copies and the shared State instead of this, so the handler stays usable after the
    // FakeAccount is gone.
    relay.set_handler(p, [st = state_, p, fn](const HttpExchange& ex) {
      std::lock_guard lock(st->mutex);
      if (auto s = st->take_script(p)) return scripted(*s);
      return fn(*st, ex);
    });
  }
}

void FakeAccount::script(const std::string& path, Script script) {
  std::lock_guard lock(state_->mutex);
  // Scripts on one path are used in the order they were added.
  state_->scripts[path].push_back(std::move(script));
}
void FakeAccount::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}
void FakeAccount::set_access_lifetime(base::Json expires_in) {
  std::lock_guard lock(state_->mutex);
  state_->access_lifetime = std::move(expires_in);
}
void FakeAccount::reject_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->live_access.clear();
}
void FakeAccount::set_tries(int tries) {
  std::lock_guard lock(state_->mutex);
  state_->tries_per_address = tries;
}
void FakeAccount::set_verify_account(base::Json account) {
  std::lock_guard lock(state_->mutex);
  // Even a JSON null replaces the record from here on, because the optional then holds a value.
  state_->verify_account = std::move(account);
}
void FakeAccount::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_delay = delay;
}
void FakeAccount::set_refresh_without_refresh_token(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_without_refresh_token = on;
}
void FakeAccount::on_code_sent(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(state_->mutex);
  state_->on_code = std::move(fn);
}
std::string FakeAccount::issue_refresh_token(std::string_view email) {
  std::lock_guard lock(state_->mutex);
  std::string token = fmt::format("rt-seed-{}", ++state_->serial);
  // The address is stored as given, while verify lowers its own; pass it in lower case to reach
  // the same devices.
  state_->live_refresh[token] = std::string(email);
  return token;
}
std::vector<std::string> FakeAccount::spent_refresh_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->spent;
}
std::string FakeAccount::last_access_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_access;
}
std::vector<std::string> FakeAccount::sign_outs() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_outs;
}
std::vector<std::string> FakeAccount::deletions() const {
  std::lock_guard lock(state_->mutex);
  return state_->deletions;
}
std::vector<std::string> FakeAccount::removed_devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->removed_devices;
}
base::Json FakeAccount::devices(std::string_view email) const {
  std::lock_guard lock(state_->mutex);
  // Uses find so that asking about an unknown address adds no entry. Addresses from a sign-in are
  // stored in lower case.
  auto it = state_->devices.find(std::string(email));
  return it == state_->devices.end() ? base::Json::array() : it->second;
}

}  // namespace support
