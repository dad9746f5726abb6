#pragma once
// The tray icon "main" with its menu, and the program's answer to the icon's
// clicks and the application's run events.

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webshell/app.h"

namespace orvel {

inline constexpr std::string_view kTrayId = "main";

// Open, paste, the start-at-login check item (checked when the autostart entry
// exists now), the update item while an update is ready, and quit.
std::vector<webshell::TrayItem> build_tray_menu();
// Puts a freshly built menu on the tray icon "main". Does nothing before the
// application handle is published or when the icon is gone.
void refresh_tray_menu();

webshell::TrayOptions new_tray_builder();
webshell::TrayOptions set_tray_tooltip(webshell::TrayOptions builder);

void on_tray_menu(const std::shared_ptr<webshell::App>& app, std::string_view id);
void on_tray_icon(const std::shared_ptr<webshell::App>& app, const webshell::TrayIconEvent& event);
void on_run_event(const std::shared_ptr<webshell::App>& app, const webshell::RunEvent& event);

// The tray's "Quit": installs a ready update first (a successful install
// restarts the program); otherwise ends the loop with status 0.
void quit_from_tray(const std::shared_ptr<webshell::App>& app);

// The setup step's tray: the menu, then the icon with the window icon, the
// tooltip and both handlers.
[[nodiscard]] base::Result<void> build_tray(const std::shared_ptr<webshell::App>& app);

}  // namespace orvel
