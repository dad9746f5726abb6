#include <cstdlib>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/desktop_keys.h"
#include "platform/keys.h"
#include "platform/linux/gnome_keys.h"
#include "platform/linux/linux_desktop.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/workspace.h"

namespace platform {
namespace {

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The last return compiles only if SimDesktop converts to T, so T must be one of the interfaces it
// implements.
template <typename T>
std::shared_ptr<T> desktop_service(Backend backend) {
  if (backend == Backend::Linux) return linux_desktop::service<T>();
  if (backend == Backend::Wayland) return wayland::service<T>();
  return current_sim_desktop();
}

// One slot per service type.
template <typename T>
ServiceSlot<T>& slot() {
  static ServiceSlot<T> instance(&desktop_service<T>);
  return instance;
}

// Guards the pointer in sim_instance, not the desktop behind it; hold it around each use of
// sim_instance.
std::mutex sim_mutex;
std::shared_ptr<SimDesktop>& sim_instance() {
  static std::shared_ptr<SimDesktop> instance;
  return instance;
}

}  // namespace

// The forced simulation wins, and other values of the variable are ignored. Wayland is tested
// before DISPLAY because a Wayland session commonly sets DISPLAY too, for XWayland: with both set
// the answer is Wayland. With neither there is no display to talk to, so the simulation is used.
Backend selected_backend() {
  const char* forced = std::getenv("VESK_PLATFORM");
  if (forced && std::string_view(forced) == "sim") return Backend::Sim;
  if (env_set("WAYLAND_DISPLAY")) return Backend::Wayland;
  if (!env_set("DISPLAY")) return Backend::Sim;
  return Backend::Linux;
}

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::Sim: return "sim";
    case Backend::Linux: return "linux";
    case Backend::Wayland: return "wayland";
  }
  // Reached only by a value that none of the cases names.
  return "linux";
}

bool tray_host_missing() { return selected_backend() == Backend::Wayland && wayland::tray_host_missing(); }

std::optional<std::string> desktop_notice() {
  if (selected_backend() == Backend::Linux) return linux_desktop::desktop_notice();
  if (selected_backend() == Backend::Wayland) return wayland::desktop_notice();
  return current_sim_desktop()->notice();
}

namespace {
std::mutex notice_mutex;
NoticeListener& notice_listener() {
  static NoticeListener listener;
  return listener;
}
}  // namespace

void set_desktop_notice_listener(NoticeListener listener) {
  std::lock_guard lock(notice_mutex);
  notice_listener() = std::move(listener);
}

// Equal values, two empty ones included, are no change and reach nobody.
void desktop_notice_changed(const std::optional<std::string>& was, const std::optional<std::string>& now) {
  if (was == now) return;
  NoticeListener listener;
  {
    std::lock_guard lock(notice_mutex);
    // Copied under the lock and called after it is released, so a listener may itself call
    // set_desktop_notice_listener without deadlocking.
    listener = notice_listener();
  }
  if (listener) listener(was, now);
}

namespace {
// Both real backends build the same class and differ only in the two flags they pass.
std::shared_ptr<DesktopKeys> make_desktop_keys(Backend backend) {
  using linux_desktop::GnomeDesktopKeys;
  using linux_desktop::GnomeKeys;
  if (backend == Backend::Linux) {
    return std::make_shared<GnomeDesktopKeys>(GnomeKeys::session(), linux_desktop::gnome_desktop_named(), false);
  }
  if (backend == Backend::Wayland) {
    bool gnome = wayland::session_plan().family == wayland::Family::Gnome;
    return std::make_shared<GnomeDesktopKeys>(GnomeKeys::session(), gnome, wayland::hold_to_talk_missing());
  }
  return current_sim_desktop();
}
ServiceSlot<DesktopKeys>& desktop_keys_slot() {
  static ServiceSlot<DesktopKeys> instance(&make_desktop_keys);
  return instance;
}
}  // namespace
std::shared_ptr<DesktopKeys> desktop_keys() { return desktop_keys_slot().get(); }
void set_desktop_keys(std::shared_ptr<DesktopKeys> keys) { desktop_keys_slot().set(std::move(keys)); }

std::shared_ptr<Pasteboard> pasteboard() { return slot<Pasteboard>().get(); }
void set_pasteboard(std::shared_ptr<Pasteboard> p) { slot<Pasteboard>().set(std::move(p)); }
namespace {
// The simulation answers the desktop's separate selection object, so the clipboard and the primary
// selection hold different contents.
std::shared_ptr<Pasteboard> make_primary_selection(Backend backend) {
  if (backend == Backend::Linux) return linux_desktop::primary_selection_service();
  if (backend == Backend::Wayland) return nullptr;  // not served there: terminals get the clipboard key
  return current_sim_desktop()->primary();
}
ServiceSlot<Pasteboard>& primary_slot() {
  static ServiceSlot<Pasteboard> instance(&make_primary_selection);
  return instance;
}
}  // namespace
std::shared_ptr<Pasteboard> primary_selection() { return primary_slot().get(); }
void set_primary_selection(std::shared_ptr<Pasteboard> p) { primary_slot().set(std::move(p)); }
std::shared_ptr<Workspace> workspace() { return slot<Workspace>().get(); }
void set_workspace(std::shared_ptr<Workspace> w) { slot<Workspace>().set(std::move(w)); }
std::shared_ptr<Accessibility> accessibility() { return slot<Accessibility>().get(); }
void set_accessibility(std::shared_ptr<Accessibility> a) { slot<Accessibility>().set(std::move(a)); }
std::shared_ptr<Screens> screens() { return slot<Screens>().get(); }
void set_screens(std::shared_ptr<Screens> s) { slot<Screens>().set(std::move(s)); }
std::shared_ptr<Permissions> permissions() { return slot<Permissions>().get(); }
void set_permissions(std::shared_ptr<Permissions> p) { slot<Permissions>().set(std::move(p)); }
std::shared_ptr<Volume> volume() { return slot<Volume>().get(); }
void set_volume(std::shared_ptr<Volume> v) { slot<Volume>().set(std::move(v)); }
std::shared_ptr<SoundPlayer> sound_player() { return slot<SoundPlayer>().get(); }
void set_sound_player(std::shared_ptr<SoundPlayer> p) { slot<SoundPlayer>().set(std::move(p)); }
std::shared_ptr<KeyPoster> key_poster() { return slot<KeyPoster>().get(); }
void set_key_poster(std::shared_ptr<KeyPoster> p) { slot<KeyPoster>().set(std::move(p)); }

// Created on first use; the lock makes two simultaneous first callers share one desktop.
std::shared_ptr<SimDesktop> current_sim_desktop() {
  std::lock_guard lock(sim_mutex);
  auto& instance = sim_instance();
  if (!instance) instance = std::make_shared<SimDesktop>();
  return instance;
}

std::shared_ptr<SimDesktop> install_sim_desktop() {
  auto desktop = std::make_shared<SimDesktop>();
  {
    // The lock covers only the swap, because the slot factories call current_sim_desktop, which
    // takes this same non-recursive mutex.
    std::lock_guard lock(sim_mutex);
    sim_instance() = desktop;
  }
  set_pasteboard(desktop);
  set_workspace(desktop);
  set_accessibility(desktop);
  set_screens(desktop);
  set_permissions(desktop);
  set_volume(desktop);
  set_sound_player(desktop);
  set_key_poster(desktop);
  set_desktop_keys(desktop);
  // This must be the new desktop's own selection, since SimDesktop::post pastes from that one.
  set_primary_selection(desktop->primary());
  return desktop;
}

}  // namespace platform
