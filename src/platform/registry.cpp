#include <cstdlib>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "platform/workspace.h"

namespace platform {
namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The desktop services of the real backend are not part of this build yet, so
// every backend is served by the simulated desktop for now.
template <typename T>
std::shared_ptr<T> desktop_service(Backend) {
  return current_sim_desktop();
}

ServiceSlot<Pasteboard>& pasteboard_slot() {
  static ServiceSlot<Pasteboard> slot(&desktop_service<Pasteboard>);
  return slot;
}
ServiceSlot<Workspace>& workspace_slot() {
  static ServiceSlot<Workspace> slot(&desktop_service<Workspace>);
  return slot;
}
ServiceSlot<Accessibility>& accessibility_slot() {
  static ServiceSlot<Accessibility> slot(&desktop_service<Accessibility>);
  return slot;
}
ServiceSlot<Screens>& screens_slot() {
  static ServiceSlot<Screens> slot(&desktop_service<Screens>);
  return slot;
}
ServiceSlot<Permissions>& permissions_slot() {
  static ServiceSlot<Permissions> slot(&desktop_service<Permissions>);
  return slot;
}
ServiceSlot<Volume>& volume_slot() {
  static ServiceSlot<Volume> slot(&desktop_service<Volume>);
  return slot;
}
ServiceSlot<SoundPlayer>& sound_slot() {
  static ServiceSlot<SoundPlayer> slot(&desktop_service<SoundPlayer>);
  return slot;
}
ServiceSlot<KeyPoster>& key_poster_slot() {
  static ServiceSlot<KeyPoster> slot(&desktop_service<KeyPoster>);
  return slot;
}

std::mutex sim_mutex;
std::shared_ptr<SimDesktop>& sim_instance() {
  static std::shared_ptr<SimDesktop> instance;
  return instance;
}

}  // namespace

Backend selected_backend() {
  const char* forced = std::getenv("VESK_PLATFORM");
  if (forced && std::string_view(forced) == "sim") return Backend::Sim;
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return Backend::Sim;
  return Backend::Linux;
}

std::string_view backend_name(Backend backend) { return backend == Backend::Sim ? "sim" : "linux"; }

std::shared_ptr<Pasteboard> pasteboard() { return pasteboard_slot().get(); }
void set_pasteboard(std::shared_ptr<Pasteboard> p) { pasteboard_slot().set(std::move(p)); }
std::shared_ptr<Workspace> workspace() { return workspace_slot().get(); }
void set_workspace(std::shared_ptr<Workspace> w) { workspace_slot().set(std::move(w)); }
std::shared_ptr<Accessibility> accessibility() { return accessibility_slot().get(); }
void set_accessibility(std::shared_ptr<Accessibility> a) { accessibility_slot().set(std::move(a)); }
std::shared_ptr<Screens> screens() { return screens_slot().get(); }
void set_screens(std::shared_ptr<Screens> s) { screens_slot().set(std::move(s)); }
std::shared_ptr<Permissions> permissions() { return permissions_slot().get(); }
void set_permissions(std::shared_ptr<Permissions> p) { permissions_slot().set(std::move(p)); }
std::shared_ptr<Volume> volume() { return volume_slot().get(); }
void set_volume(std::shared_ptr<Volume> v) { volume_slot().set(std::move(v)); }
std::shared_ptr<SoundPlayer> sound_player() { return sound_slot().get(); }
void set_sound_player(std::shared_ptr<SoundPlayer> p) { sound_slot().set(std::move(p)); }
std::shared_ptr<KeyPoster> key_poster() { return key_poster_slot().get(); }
void set_key_poster(std::shared_ptr<KeyPoster> p) { key_poster_slot().set(std::move(p)); }

std::shared_ptr<SimDesktop> current_sim_desktop() {
  std::lock_guard lock(sim_mutex);
  auto& instance = sim_instance();
  if (!instance) instance = std::make_shared<SimDesktop>();
  return instance;
}

std::shared_ptr<SimDesktop> install_sim_desktop() {
  auto desktop = std::make_shared<SimDesktop>();
  {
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
  return desktop;
}

}  // namespace platform
