// The login item through the platform's autostart entry.

#include "platform/login_item.h"

#include <mutex>

#include "base/unicode.h"
#include "platform/words.h"
#include "settings/settings.h"

namespace settings {

namespace {
std::mutex listener_mutex;
// Hold listener_mutex while using the returned reference.
std::function<void()>& login_item_listener() {
  static std::function<void()> listener;
  return listener;
}
// Copies the listener under the lock and calls it after release, so a listener that itself calls
// set_login_item_listener does not deadlock on the non-recursive mutex.
void tell_listener() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listener_mutex);
    listener = login_item_listener();
  }
  if (listener) listener();
}
}  // namespace

void set_login_item_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex);
  login_item_listener() = std::move(listener);
}

std::string login_item_label(bool demo) { return demo ? "com.orvel.desktop.demo" : "com.orvel.desktop"; }

std::filesystem::path login_item_path(bool demo) { return platform::login_item_file(login_item_label(demo)); }

bool login_item_exists(bool demo) { return platform::login_item_present(login_item_label(demo)); }

base::Result<void> set_login_item(bool demo, bool on) {
  auto switched = platform::switch_login_item(login_item_label(demo), on);
  // Runs on the calling thread before the result is looked at, so a refused switch is reported
  // too.
  tell_listener();
  if (switched) return {};
  // A Change error is wrapped as "The desktop would not change the autostart entry (...)."; other
  // kinds pass their text on unaltered.
  if (switched.error().kind == platform::LoginItemError::Change) {
    return base::fail("{} would not change {} ({}).", base::capitalise_first(platform::words::kDesktop),
                      platform::words::kLoginItem, switched.error().text);
  }
  return base::fail(switched.error().text);
}

}  // namespace settings
