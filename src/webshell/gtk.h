#pragma once
// The App on GTK 3 + WebKitGTK 4.1, with its own StatusNotifierItem tray. Create it on the
// thread that will call run(): that thread becomes the main thread.

#include <memory>

#include "webshell/app.h"

namespace webshell {

// Sets what WebKit reads from the environment; call it before any thread starts.
// A value the person set already stays.
void prepare_gtk_environment();

// Fails when no display can be opened.
[[nodiscard]] base::Result<std::shared_ptr<App>> make_gtk_app();

// The address a window's url is served at ("bar.html" -> "orvel://app/bar.html").
std::string page_address(std::string_view url);

}  // namespace webshell
