/*
 * Reads the compiled-in JSON manifest into plain structs and answers questions about it.
 * read_manifest does the parsing, with small helpers that replace missing or wrongly typed members
 * by defaults, so only broken JSON, a top level that is not an object or an empty required name
 * makes it fail. app_manifest keeps the one parsed copy for the process, and window_options
 * combines a window's entry with the grants found in that copy.
 */
#include "main/manifest.h"

#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "base/log.h"
#include "webshell/assets.h"

// Declared outside the namespace, and extern because a const at this level would otherwise be
// local to this source file.
extern const webshell::EmbeddedAsset orvel_asset_app_manifest;
extern const webshell::EmbeddedAsset orvel_asset_window_icon;

namespace orvel {

namespace {

using base::Json;

// A wrongly typed value makes get throw, which is treated like a missing member. For a list of
// strings one wrong element is enough: ["a", 1] gives the fallback, not ["a"].
template <typename T>
T field(const Json& obj, std::string_view key, T fallback) {
  const Json* v = base::json_member(obj, key);
  if (!v) return fallback;
  try {
    return v->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Keeps "not given" apart from 0: a missing member or one that is no integer gives nullopt.
std::optional<int> optional_int(const Json& obj, std::string_view key) {
  const Json* v = base::json_member(obj, key);
  if (!v) return std::nullopt;
  auto i = base::json_int(*v);
  if (!i) return std::nullopt;
  return static_cast<int>(*i);
}

// Returns a reference in every case, so lookups can be chained without null checks. The empty
// object is static, which keeps that reference valid after the return.
const Json& member_or_empty(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_member(obj, key);
  return v && v->is_object() ? *v : empty;
}

ManifestWindow read_window(const Json& w) {
  ManifestWindow out;
  out.label = field<std::string>(w, "label", "");
  out.url = field<std::string>(w, "url", "index.html");
  out.title = field<std::string>(w, "title", "");
  out.width = field<int>(w, "width", 800);
  out.height = field<int>(w, "height", 600);
  out.min_width = optional_int(w, "minWidth");
  out.min_height = optional_int(w, "minHeight");
  out.center = field<bool>(w, "center", false);
  out.focus = field<bool>(w, "focus", true);
  out.visible = field<bool>(w, "visible", true);
  out.title_bar_style = field<std::string>(w, "titleBarStyle", "visible");
  // The position is set only when the member is an object; a coordinate missing from it becomes 0,
  // so {"x": 12} gives (12, 0).
  if (const Json* t = base::json_member(w, "trafficLightPosition"); t && t->is_object()) {
    out.traffic_light = std::pair(field<int>(*t, "x", 0), field<int>(*t, "y", 0));
  }
  out.hidden_title = field<bool>(w, "hiddenTitle", false);
  return out;
}

}  // namespace

std::string_view manifest_text() {
  // The view points at the embedded bytes without copying them, and takes its length from the
  // asset, so no terminating zero is needed.
  return {reinterpret_cast<const char*>(orvel_asset_app_manifest.bytes), orvel_asset_app_manifest.size};
}

base::Result<AppManifest> read_manifest(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("manifest: {}", parsed.error().message);
  const Json& j = *parsed;
  if (!j.is_object()) return base::fail("manifest: not an object");
  AppManifest m;
  m.product_name = field<std::string>(j, "productName", "");
  m.main_binary_name = field<std::string>(j, "mainBinaryName", "");
  m.version = field<std::string>(j, "version", "");
  m.identifier = field<std::string>(j, "identifier", "");
  // A wrongly typed value has already become "" above, so it is refused here just like a missing
  // one.
  if (m.product_name.empty() || m.version.empty() || m.identifier.empty()) {
    return base::fail("manifest: productName, version and identifier are required");
  }
  const Json& pkg = member_or_empty(j, "package");
  // Name and version fall back to the top-level values, so those must be read first.
  m.package.name = field<std::string>(pkg, "name", m.product_name);
  m.package.version = field<std::string>(pkg, "version", m.version);
  m.package.description = field<std::string>(pkg, "description", "");
  m.package.internal_name = field<std::string>(pkg, "internalName", "");
  m.package.authors = field<std::vector<std::string>>(pkg, "authors", {});
  m.frontend_dist = field<std::string>(member_or_empty(j, "build"), "frontendDist", "");
  const Json& app = member_or_empty(j, "app");
  m.global_script = field<bool>(app, "globalScript", false);
  m.transparent_windows = field<bool>(app, "transparentWindows", false);
  if (const Json* ws = base::json_member(app, "windows"); ws && ws->is_array()) {
    for (const auto& w : *ws) {
      if (w.is_object()) m.windows.push_back(read_window(w));
    }
  }
  m.csp = field<std::string>(member_or_empty(app, "security"), "csp", "");
  m.icons = field<std::vector<std::string>>(member_or_empty(j, "bundle"), "icon", {});
  // If "plugins" or "updater" is missing, the inner or outer call gives the empty object and the
  // fields below take their defaults.
  const Json& updater = member_or_empty(member_or_empty(j, "plugins"), "updater");
  m.updater.endpoints = field<std::vector<std::string>>(updater, "endpoints", {});
  m.updater.pubkey = field<std::string>(updater, "pubkey", "");
  m.updater.windows_install_mode = field<std::string>(member_or_empty(updater, "windows"), "installMode", "");
  if (const Json* caps = base::json_member(j, "capabilities"); caps && caps->is_array()) {
    for (const auto& c : *caps) {
      if (!c.is_object()) continue;
      ManifestGrant g;
      g.identifier = field<std::string>(c, "identifier", "");
      g.windows = field<std::vector<std::string>>(c, "windows", {});
      // Without this member a grant gets the narrower setting; a wider one has to say false
      // outright.
      g.own_pages_only = field<bool>(c, "ownPagesOnly", true);
      g.permissions = field<std::vector<std::string>>(c, "permissions", {});
      m.grants.push_back(std::move(g));
    }
  }
  return m;
}

const AppManifest& app_manifest() {
  // The static's initialiser runs once, even when several threads make the first call together.
  static const AppManifest manifest = [] {
    auto m = read_manifest(manifest_text());
    if (!m) {
      base::log_line(m.error());
      std::abort();  // a build whose own manifest does not read cannot start
    }
    return std::move(*m);
  }();
  return manifest;
}

webshell::WindowOptions window_options(const ManifestWindow& w) {
  webshell::WindowOptions o;
  o.label = w.label;
  o.url = w.url;
  o.title = w.title;
  o.width = w.width;
  o.height = w.height;
  o.min_width = w.min_width;
  o.min_height = w.min_height;
  o.center = w.center;
  o.focused = w.focus;
  o.visible = w.visible;
  // Any other style, including the default "visible", leaves this off.
  o.overlay_title_bar = w.title_bar_style == "overlay";
  // One flag stands for both commands, so a window granted only one of them gets neither. The two
  // permissions may come from different grants.
  o.framework_commands = framework_command_granted(app_manifest(), w.label, "window:start-dragging") &&
                         framework_command_granted(app_manifest(), w.label, "window:toggle-maximize");
  return o;
}

// Window and permission must appear in the same grant. If one grant pairs window "a" with dragging
// and another pairs "b" with maximizing, "a" may not maximize. Names are compared exactly, with no
// patterns.
bool framework_command_granted(const AppManifest& m, std::string_view window, std::string_view permission) {
  return std::any_of(m.grants.begin(), m.grants.end(), [&](const ManifestGrant& g) {
    return std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end() &&
           std::find(g.permissions.begin(), g.permissions.end(), permission) != g.permissions.end();
  });
}

std::vector<std::uint8_t> default_window_icon() {
  // The two pointers are the start and end of the embedded bytes, which are copied, so the caller
  // owns the result.
  return {orvel_asset_window_icon.bytes, orvel_asset_window_icon.bytes + orvel_asset_window_icon.size};
}

}  // namespace orvel
