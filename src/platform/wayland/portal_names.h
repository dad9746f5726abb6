#pragma once
// The desktop portal's names, without GLib types, for session detection and tests.

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace platform::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The Request object path the portal makes for `token` from the connection
// named `unique_name` (":1.42" becomes "1_42").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// Which of `interfaces` the session bus's desktop portal serves (it starts on the asking).
std::set<std::string, std::less<>> portal_interfaces(std::initializer_list<std::string_view> interfaces);

}  // namespace platform::wayland
