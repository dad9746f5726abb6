/*
 * Keeps a list of the compositor's windows and answers from it which app has the focus. Callbacks
 * collect a window's changes in pending and copy them to shown when the compositor reports the
 * group complete. Callers on other threads read shown under the mutex; pending has no lock because
 * just the dispatching thread touches it. start() connects, fills the list with two round trips
 * and then hands dispatching to the client's own thread.
 */
#include "platform/wayland/foreign_toplevel.h"

#include <wayland-client.h>

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "platform/linux/atspi.h"
#include "platform/wayland/client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

using Handle = zwlr_foreign_toplevel_handle_v1;

}  // namespace

struct ForeignToplevelWorkspace::State {
  std::unique_ptr<Client> client;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::map<Handle*, Toplevel> pending;  // changes until the handle's "done"
  std::mutex mutex;                     // guards shown, read from any thread
  std::map<Handle*, Toplevel> shown;

  ~State() {
    if (!client) return;
    (void)client->run([this] {
      // Covers the handles in shown too: each of them stays in pending until its window closes.
      for (auto& [handle, t] : pending) zwlr_foreign_toplevel_handle_v1_destroy(handle);
      if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
      wl_display_flush(client->display());
    });
  }

  void add(Handle* handle) {
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        [](void* d, Handle* h, const char* title) { static_cast<State*>(d)->pending[h].title = title; },
        [](void* d, Handle* h, const char* app_id) { static_cast<State*>(d)->pending[h].app_id = app_id; },
        [](void*, Handle*, wl_output*) {},
        [](void*, Handle*, wl_output*) {},
        [](void* d, Handle* h, wl_array* states) {
          // The event carries the full set of states, so one without the activated state means the
          // window is no longer active.
          bool activated = false;
          auto* begin = static_cast<const std::uint32_t*>(states->data);
          for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
          }
          static_cast<State*>(d)->pending[h].activated = activated;
        },
        [](void* d, Handle* h) {
          auto* s = static_cast<State*>(d);
          std::lock_guard lock(s->mutex);
          // Copied, not moved: the next group may bring just what changed, so pending has to keep
          // the rest. Example: a new title alone leaves app_id and activated as they were.
          s->shown[h] = s->pending[h];
        },
        [](void* d, Handle* h) {
          auto* s = static_cast<State*>(d);
          {
            std::lock_guard lock(s->mutex);
            s->shown.erase(h);
          }
          // Both maps drop the handle before it is destroyed; an entry left in pending would make
          // ~State() destroy it a second time.
          s->pending.erase(h);
          zwlr_foreign_toplevel_handle_v1_destroy(h);
        },
        [](void*, Handle*, Handle*) {},
    };
    pending[handle];
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, this);
  }
};

base::Result<std::shared_ptr<ForeignToplevelWorkspace>> ForeignToplevelWorkspace::start() {
  auto state = std::make_unique<State>();
  auto client = TRY(Client::connect());
  const Global* manager = client->global(zwlr_foreign_toplevel_manager_v1_interface.name);
  if (!manager) return base::fail("the compositor offers no foreign-toplevel list");
  state->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      client->bind(*manager, &zwlr_foreign_toplevel_manager_v1_interface, 3));
  static const zwlr_foreign_toplevel_manager_v1_listener listener = {
      [](void* d, zwlr_foreign_toplevel_manager_v1*, Handle* h) { static_cast<State*>(d)->add(h); },
      [](void*, zwlr_foreign_toplevel_manager_v1*) {},
  };
  zwlr_foreign_toplevel_manager_v1_add_listener(state->manager, &listener, state.get());
  // The existing windows come at once; their states one round trip later.
  if (wl_display_roundtrip(client->display()) < 0 || wl_display_roundtrip(client->display()) < 0) {
    return base::fail("the Wayland compositor closed the connection");
  }
  state->client = std::move(client);
  state->client->start();
  return std::shared_ptr<ForeignToplevelWorkspace>(new ForeignToplevelWorkspace(std::move(state)));
}

ForeignToplevelWorkspace::ForeignToplevelWorkspace(std::unique_ptr<State> state) : state_(std::move(state)) {}
ForeignToplevelWorkspace::~ForeignToplevelWorkspace() = default;

std::optional<Toplevel> ForeignToplevelWorkspace::active() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [handle, t] : state_->shown) {
    // Returns a copy, so the caller holds nothing inside the map once the lock is released.
    if (t.activated) return t;
  }
  return std::nullopt;
}

std::optional<RunningApp> ForeignToplevelWorkspace::frontmost_application() {
  auto t = active();
  if (!t) return std::nullopt;
  RunningApp app;
  // active() has released the mutex by now, so a slow AT-SPI lookup does not hold up the
  // callbacks. Example: the app id "Editor" gives the name "editor" but is looked up as "Editor";
  // without a match the pid is 0. An empty app id leaves both fields as RunningApp sets them.
  if (!t->app_id.empty()) app.localized_name = base::to_lower(t->app_id);
  if (!t->app_id.empty()) app.pid = linux_desktop::application_pid_named(t->app_id).value_or(0);
  return app;
}

bool ForeignToplevelWorkspace::activate(std::int64_t) {
  static std::once_flag once;
  std::call_once(once, [] { base::log_line("desktop: this Wayland desktop lets no app bring another to the front by its process"); });
  return false;
}

base::Result<void> ForeignToplevelWorkspace::open(const std::string& target) {
  return open_with_desktop(target);
}

}  // namespace platform::wayland
