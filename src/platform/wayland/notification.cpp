/*
 * Two blocking calls on the session bus: one asks whether a tray host is registered, the other
 * shows a desktop notification. Both first check for signs of a bus, then take GLib's shared
 * connection and drop their reference before returning. Failures carry no details: a missing bus,
 * an error or a timeout reads as "no tray host" or "not sent".
 */
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "platform/desktop_keys.h"
#include "platform/wayland/wayland_desktop.h"

namespace platform {

namespace {

// GLib would launch a session bus where there is none; nothing here wants one made.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With the error code, exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  return (address && *address) ||
         (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
}

}  // namespace

bool wayland::tray_host_missing() {
  if (!session_bus_known()) return true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return true;
  }
  // Without auto-start, asking does not launch a watcher; if none runs, the call fails and the
  // host counts as missing. The wait is at most 500 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  bool hosted = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is checked first because g_variant_get_boolean is only valid on a boolean.
    hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return !hosted;
}

bool send_desktop_notification(const std::string& summary, const std::string& body) {
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // g_variant_new consumes both builders below, so neither is cleared here.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("orvel"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Orvel", 0u, "", summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // A reply means the notification service accepted the message; the id it returns is dropped, so
  // the notification cannot be replaced or closed later.
  bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(bus);
  return ok;
}

}  // namespace platform
