#include "hub/hub.h"
#include "runtime/jobs.h"
#include "update/state.h"
#include "webshell/app.h"

namespace hub {

void show_window(webshell::App& app, std::string_view label) { (void)app.show(label); }

void show_hub(webshell::App& app) {
  // Under the update store's own lock, released before the window is touched.
  update::arm_update_notice();
  if (!app.has_window(kHubLabel)) return;
  if (runtime::demo_flag()) {
    show_window(app, kHubLabel);
    return;
  }
  (void)app.unminimize(kHubLabel);
  (void)app.show(kHubLabel);
  (void)app.focus(kHubLabel);
}

}  // namespace hub
