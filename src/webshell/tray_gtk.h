#pragma once
// The tray icon of the GTK backend: a StatusNotifierItem on the session bus
// (its Activate and SecondaryActivate reported as clicks, its menu served over
// com.canonical.dbusmenu), and an XEmbed icon while no StatusNotifier host watches.
// Main thread only.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.h"
#include "webshell/app.h"

namespace webshell {

class GtkTray {
 public:
  virtual ~GtkTray() = default;
  // icon_dir: a private folder where the icon is written for hosts that look it
  // up by name (the item's IconThemePath).
  static std::unique_ptr<GtkTray> create(const std::filesystem::path& icon_dir);

  // Replaces the icon, tooltip, menu and handlers.
  [[nodiscard]] virtual base::Result<void> set(std::shared_ptr<TrayOptions> options) = 0;
  [[nodiscard]] virtual base::Result<void> set_menu(std::vector<TrayItem> items) = 0;
  virtual std::shared_ptr<TrayOptions> options() const = 0;
};

// The object path of the item and of its menu, and the icon name it gives.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";
inline constexpr const char* kTrayIconName = "orvel-tray";

}  // namespace webshell
