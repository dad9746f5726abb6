#pragma once
// GNOME's key settings through GSettings: the shortcuts the shell, mutter and
// the settings daemon keep for themselves, and the person's custom shortcuts,
// to which Orvel adds one entry of its own. This header names no GLib type.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/desktop_keys.h"

namespace platform::linux_desktop {

using KeyNames = std::set<std::string, std::less<>>;

// "<Alt>space" for {"alt", "space"}; none for a chord GNOME cannot bind (a
// mouse button, modifiers alone, a key without an accelerator name).
std::optional<std::string> gnome_accelerator(const std::vector<std::string>& keys);
// The hot-key names an accelerator holds ("<Primary><Super>Return" gives
// ctrl, windows, enter); none for "", "disabled" or a key Orvel has no name for.
std::optional<KeyNames> chord_of_accelerator(std::string_view accelerator);
// The text quoted for the shell GNOME runs a custom shortcut's command with.
std::string shell_quoted(std::string_view text);

// XDG_CURRENT_DESKTOP names GNOME.
bool gnome_desktop_named();

struct CustomShortcut {
  std::string path;  // the entry's settings path
  std::string name;
  std::string command;
  std::string binding;
  bool operator==(const CustomShortcut&) const = default;
};

// The path of Orvel's own custom shortcut entry.
inline constexpr std::string_view kOwnShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/orvel-hands-free/";

class GnomeKeys {
 public:
  // The session's settings (dconf).
  static GnomeKeys session();
  // A keyfile of its own, read and written in place (tests).
  static GnomeKeys keyfile(const std::filesystem::path& file);
  GnomeKeys(GnomeKeys&& other) noexcept;
  GnomeKeys& operator=(GnomeKeys&& other) noexcept;
  GnomeKeys(const GnomeKeys&) = delete;
  GnomeKeys& operator=(const GnomeKeys&) = delete;
  ~GnomeKeys();

  // The settings daemon's custom-shortcut schemas are installed.
  bool custom_shortcuts_supported() const;
  // The name of the desktop shortcut that holds exactly this chord (a key such
  // as "activate-window-menu", or a custom shortcut's name); Orvel's own entry
  // does not count. None when the chord is free.
  std::optional<std::string> owner_of(const std::vector<std::string>& keys) const;
  // The entries the custom-shortcut list names, in its order.
  std::vector<CustomShortcut> custom_shortcuts() const;
  // Adds Orvel's entry to the list, or updates it where the list has it
  // already; the other entries stay as they are.
  [[nodiscard]] base::Result<void> write_own(std::string_view name, std::string_view command,
                                             std::string_view binding);

 private:
  explicit GnomeKeys(void* backend) : backend_(backend) {}
  void* backend_ = nullptr;  // a GSettingsBackend; null for the session's
};

// The desktop keys of a session: GNOME's settings where the session is GNOME,
// nothing owned elsewhere.
class GnomeDesktopKeys final : public DesktopKeys {
 public:
  GnomeDesktopKeys(GnomeKeys keys, bool gnome, bool key_release_missing)
      : keys_(std::move(keys)), gnome_(gnome), key_release_missing_(key_release_missing) {}
  std::optional<std::string> chord_owner(const std::vector<std::string>& keys) override;
  bool key_release_missing() override { return key_release_missing_; }
  bool command_shortcut_offered() override;
  std::optional<CommandShortcut> command_shortcut() override;
  [[nodiscard]] base::Result<void> write_command_shortcut(const CommandShortcut& shortcut) override;

 private:
  GnomeKeys keys_;
  bool gnome_;
  bool key_release_missing_;
};

}  // namespace platform::linux_desktop
