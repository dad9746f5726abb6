#pragma once
// The application manifest, compiled in: identity, the hub window, the icons,
// the updater settings, the page policy and the one access grant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webshell/app.h"

namespace orvel {

struct ManifestWindow {
  std::string label, url, title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool center = false;
  bool focus = true;
  bool visible = true;
  std::string title_bar_style;
  std::optional<std::pair<int, int>> traffic_light;
  bool hidden_title = false;
};

struct ManifestPackage {
  std::string name, version, description, internal_name;
  std::vector<std::string> authors;
};

struct ManifestUpdater {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a two-line minisign public-key file
  std::string windows_install_mode;
};

struct ManifestGrant {
  std::string identifier;
  std::vector<std::string> windows;
  bool own_pages_only = true;
  std::vector<std::string> permissions;
};

struct AppManifest {
  std::string product_name, main_binary_name, version, identifier;
  ManifestPackage package;
  std::string frontend_dist;
  bool global_script = false;
  bool transparent_windows = false;
  std::vector<ManifestWindow> windows;
  std::string csp;
  std::vector<std::string> icons;
  ManifestUpdater updater;
  std::vector<ManifestGrant> grants;
};

// The text of src/orvel.manifest.json as built into the program.
std::string_view manifest_text();
[[nodiscard]] base::Result<AppManifest> read_manifest(std::string_view text);
// The compiled-in manifest, read once; the build's tests keep it readable.
const AppManifest& app_manifest();

// The window options of a manifest window; the pages' command list comes from
// window_access (main/dispatch.h).
webshell::WindowOptions window_options(const ManifestWindow& w);
// True when the grant lets this window call the framework command
// ("window:start-dragging", "window:toggle-maximize").
bool framework_command_granted(const AppManifest& m, std::string_view window, std::string_view permission);

// The default window icon as PNG bytes (icons/32x32.png).
std::vector<std::uint8_t> default_window_icon();

}  // namespace orvel
