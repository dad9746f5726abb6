#include "main/tray.h"

#include <fmt/format.h>

#include "base/log.h"
#include "hub/hub.h"
#include "main/manifest.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "update/state.h"

namespace orvel {

namespace {

webshell::TrayItem plain(std::string id, std::string label) { return {std::move(id), std::move(label)}; }

void switch_login_item() {
  const bool demo = runtime::demo_flag();
  const bool on = settings::login_item_exists(demo);
  // The change refreshes the mark: it shows the entry as it is on disk now, changed or not.
  if (auto changed = settings::set_login_item(demo, !on); !changed) {
    base::log_line(fmt::format("tray: start at login: {}", changed.error()));
  }
}

}  // namespace

std::vector<webshell::TrayItem> build_tray_menu() {
  webshell::TrayItem autostart = plain("autostart", "Start at login");
  autostart.kind = webshell::TrayItemKind::Check;
  autostart.checked = settings::login_item_exists(runtime::demo_flag());
  std::vector<webshell::TrayItem> menu{plain("open", "Open Orvel"), plain("paste", "Paste last dictation"),
                                       std::move(autostart)};
  if (update::pending_update_version()) menu.push_back(plain("update", "Restart to update"));
  menu.push_back(plain("quit", "Quit"));
  return menu;
}

void refresh_tray_menu() {
  const auto* app = runtime::shared_app_handle().get();
  if (!app || !*app) return;
  // A missing icon leaves nothing to change.
  (void)(*app)->set_tray_menu(kTrayId, build_tray_menu());
}

webshell::TrayOptions new_tray_builder() {
  webshell::TrayOptions builder;
  builder.id = std::string(kTrayId);
  return builder;
}

webshell::TrayOptions set_tray_tooltip(webshell::TrayOptions builder) {
  builder.tooltip = "Orvel";
  return builder;
}

void quit_from_tray(const std::shared_ptr<webshell::App>& app) {
  if (update::pending_update_version()) {
    base::log_line("update: quit with an update ready, installing (the installer relaunches the app)");
    // Success ends the run and restarts into the new program; any failure (a
    // dictation runs, nothing kept, the install failed) still quits.
    if (update::install_update(app)) return;
  }
  if (app) app->exit(0);
}

void on_tray_menu(const std::shared_ptr<webshell::App>& app, std::string_view id) {
  if (!app) return;
  if (id == "open") {
    hub::show_hub(*app);
  } else if (id == "paste") {
    if (const auto* sender = runtime::controller_sender().get()) (void)sender->send(runtime::HotkeyAction::PasteLast);
  } else if (id == "autostart") {
    switch_login_item();
  } else if (id == "update") {
    (void)update::install_update(app);
  } else if (id == "quit") {
    quit_from_tray(app);
  }
}

// A click or a middle click shows the hub; a tray that reports a click both down
// and up shows a shown hub again, which changes nothing.
void on_tray_icon(const std::shared_ptr<webshell::App>& app, const webshell::TrayIconEvent& event) {
  if (!app || event.kind != webshell::TrayIconKind::Click || event.button == webshell::MouseButton::Right) return;
  hub::show_hub(*app);
}

void on_run_event(const std::shared_ptr<webshell::App>& app, const webshell::RunEvent& event) {
  if (!app || event.kind != webshell::RunEventKind::Reopen) return;
  hub::show_hub(*app);
}

base::Result<void> build_tray(const std::shared_ptr<webshell::App>& app) {
  auto menu = build_tray_menu();
  webshell::TrayOptions tray = new_tray_builder();
  tray.icon_png = default_window_icon();
  tray = set_tray_tooltip(std::move(tray));
  tray.menu = std::move(menu);
  tray.menu_on_left_click = false;
  // Weak: the app keeps the handlers, which must not keep the app.
  std::weak_ptr<webshell::App> weak = app;
  tray.on_menu = [weak](const std::string& id) { on_tray_menu(weak.lock(), id); };
  tray.on_icon = [weak](const webshell::TrayIconEvent& event) { on_tray_icon(weak.lock(), event); };
  tray.on_menu_shown = [] { refresh_tray_menu(); };
  return app->set_tray(std::move(tray));
}

}  // namespace orvel
