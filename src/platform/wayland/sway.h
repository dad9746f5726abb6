#pragma once
// sway over its IPC socket (SWAYSOCK): the focused window and activation from
// the tree, screens from the outputs, and hot keys as bindings that Orvel adds
// at run time and reads back from a "binding" subscription. The person's
// config is never touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/event_tap.h"
#include "platform/linux/desktop_entries.h"
#include "platform/screens.h"
#include "platform/workspace.h"

namespace platform::wayland {

enum class SwayMessage : std::uint32_t {
  RunCommand = 0,
  Subscribe = 2,
  GetOutputs = 3,
  GetTree = 4,
  GetVersion = 7,
  GetConfig = 9,
};
inline constexpr std::uint32_t kSwayWorkspaceEvent = 0x80000000;
inline constexpr std::uint32_t kSwayBindingEvent = 0x80000005;

class SwayIpc {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<SwayIpc>> connect(const std::string& socket_path);
  ~SwayIpc();
  [[nodiscard]] base::Result<base::Json> request(SwayMessage type, std::string_view payload = {});
  // The next event, or none when nothing came within the wait.
  struct Event {
    std::uint32_t type = 0;
    std::string payload;
  };
  [[nodiscard]] base::Result<std::optional<Event>> next_event(std::chrono::milliseconds wait);

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  [[nodiscard]] base::Result<void> send(std::uint32_t type, std::string_view payload);
  [[nodiscard]] base::Result<Event> read_message();
  int fd_;
};

// A chord as sway writes it: "alt+space" is "Mod1+space", "mouse4" is
// "button8". Fails for a chord sway cannot bind: more than one key besides the
// modifiers, modifiers alone, a name sway has no key for.
[[nodiscard]] base::Result<std::string> sway_combo(const std::vector<std::string>& keys);

// A combo in one spelling: "Alt+Shift+Z" and "Shift+Mod1+z" both give "Shift+Mod1+z".
std::string canonical_combo(std::string_view combo);
// The combo of a key held with modifiers, in that spelling; empty for a key sway has no name for.
std::string canonical_combo(Key key, KeyFlags modifiers);

// The combos the person's config binds in the default mode, with its variables
// and included files (read from disk; a relative include is relative to the
// config's folder). Bindings by key code are not read.
std::set<std::string> config_bindings(std::string_view config_text, const std::string& config_path);

// The two bindings of a chord (press without repeat, release) and the
// commands that remove them.
struct ChordBindings {
  std::vector<std::string> bind;
  std::vector<std::string> unbind;
};
[[nodiscard]] base::Result<ChordBindings> chord_bindings(const std::string& tag, const TapChord& chord);

struct BindingHit {
  std::string tag;
  std::string action;
  bool down = false;
};
// The hit of a binding event's command, "nop orvel:TAG:ACTION:down"; none for
// a binding that is not Orvel's.
std::optional<BindingHit> parse_binding_command(std::string_view command);

// The events the matcher sees for a bound chord going down or up: modifiers
// first on the way down, the key first on the way up.
std::vector<TapEvent> chord_tap_events(const std::vector<std::string>& keys, bool down);

// The focused window of a tree, and the window of a process.
struct SwayWindow {
  std::int64_t pid = 0;
  std::string app_id;  // or the X11 class of an XWayland window
  std::string title;
};
std::optional<SwayWindow> focused_window(const base::Json& tree);
std::optional<SwayWindow> window_of_pid(const base::Json& tree, std::int64_t pid);

class SwayDesktop final : public Workspace, public Screens {
 public:
  explicit SwayDesktop(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  std::optional<RunningApp> frontmost_application() override;
  std::optional<std::string> desktop_name(std::string_view key) override {
    return linux_desktop::desktop_entry_name(key);
  }
  bool activate(std::int64_t pid) override;
  [[nodiscard]] base::Result<void> open(const std::string& target) override;
  std::vector<Screen> screens() override;
  std::optional<Point> pointer_location() override { return std::nullopt; }
  std::optional<std::string> window_title_of(std::int64_t pid);

 private:
  [[nodiscard]] base::Result<base::Json> ask(SwayMessage type, std::string_view payload = {});
  std::string socket_path_;
  std::mutex mutex_;
  std::unique_ptr<SwayIpc> ipc_;
};

// Hot keys as sway bindings. The bindings live while a tap runs; each change
// of the chords replaces them, and a start first removes what a run that died
// left behind (listed in a file beside the IPC socket).
class SwayTapService final : public EventTapService {
 public:
  SwayTapService(std::string socket_path, std::string state_file);
  ~SwayTapService() override;
  void set_chords(const std::vector<TapChord>& chords) override;
  [[nodiscard]] base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask,
                                                                   TapCallback callback) override;
  KeyFlags modifier_flags_state() override { return KeyFlags::NoFlags; }

  // Used by the tap.
  void bind_current();
  void unbind_all();
  // After sway read its config again: Orvel's bindings are gone and the
  // person's may have changed.
  void rebind_after_reload();
  bool person_binds(Key key, KeyFlags modifiers);
  std::vector<std::string> chord_keys(const std::string& action);
  const std::string& tag() const { return tag_; }

 private:
  void run_commands(const std::vector<std::string>& commands);
  void remember_unbinds();
  void read_person_bindings();  // under the lock
  void bind_locked();

  std::string socket_path_;
  std::string state_file_;
  std::string tag_;
  std::mutex mutex_;
  std::vector<TapChord> chords_;
  std::vector<std::string> unbinds_;  // of the bindings now in place
  bool bound_ = false;
  std::set<std::string> person_;  // the combos the person's config binds
  std::unique_ptr<SwayIpc> ipc_;
};

}  // namespace platform::wayland
