/*
 * Talks to the desktop portal over a private session-bus connection whose signals are dispatched
 * on a thread of its own. A portal request is answered twice: the method reply names a request
 * object, and a Response signal from that object later carries the result. Handlers wait in
 * pending_ under the object's path, and mutex_ guards that map, early_ and the token counter,
 * since callers and the signal thread both use them. ask turns the pair into one blocking call,
 * while call serves methods whose reply is already the answer.
 */
#include "platform/wayland/portal_bus.h"

#include <unistd.h>

#include <condition_variable>
#include <optional>

#include <fmt/format.h>

namespace platform::wayland {
namespace {

constexpr int kCallTimeoutMs = 5000;
// Bounds the answers kept for paths nobody waits on yet; once 16 are held, further ones are
// dropped.
constexpr std::size_t kEarlyKept = 16;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return text;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

// The path where a portal puts the request object for this sender and token: ":1.42" with token
// "orvel7_1" gives kPortalPath followed by "/request/1_42/orvel7_1". The colon goes and dots
// become underscores, as neither may stand in an object path.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

std::set<std::string, std::less<>> portal_interfaces(std::initializer_list<std::string_view> interfaces) {
  std::set<std::string, std::less<>> out;
  // This is GIO's shared session connection, so it is only unreferenced at the end, not closed.
  // Without a bus the set stays empty.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return out;
  for (auto name : interfaces) {
    std::string interface(name);
    // Every portal interface has a version; an unserved one has none.
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", interface.c_str(), "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) continue;
    out.insert(interface);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return out;
}

base::Result<std::unique_ptr<PortalBus>> PortalBus::connect(SignalHandler on_signal) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return base::fail("no session bus: {}", error_text(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return base::fail("the session bus does not answer: {}", error_text(error));
  // With exit-on-close set, GIO would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  std::unique_ptr<PortalBus> self(new PortalBus());
  self->bus_ = bus;
  self->unique_name_ = g_dbus_connection_get_unique_name(bus);
  self->on_signal_ = std::move(on_signal);
  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // Subscribed before the thread runs and before any request: signals go to this context.
  g_main_context_push_thread_default(self->context_);
  self->subscription_ = g_dbus_connection_signal_subscribe(bus, kPortalName, nullptr, nullptr, nullptr, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &PortalBus::signal_thunk,
                                                           self.get(), nullptr);
  g_main_context_pop_thread_default(self->context_);
  // The thread holds a bare pointer; the object sits on the heap and its destructor joins the
  // thread, so the pointer outlives every use.
  self->thread_ = std::thread([s = self.get()] {
    g_main_context_push_thread_default(s->context_);
    g_main_loop_run(s->loop_);
    g_main_context_pop_thread_default(s->context_);
  });
  return self;
}

// Must not run on the signal thread, which it joins. The join comes before the unsubscribe and the
// frees, so no handler is still using the object when its parts go.
PortalBus::~PortalBus() {
  // An idle source quits the loop even when it has not started running yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(quit, &quit_loop, loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  if (thread_.joinable()) thread_.join();
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  // Sources the closed connection left in the context go with it.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs on the signal thread. Responses go to the waiting request, and every other portal signal
// goes to the handler given to connect, which holds up later signals for as long as it runs.
void PortalBus::signal_thunk(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                             const gchar* member, GVariant* params, gpointer self) {
  auto* bus = static_cast<PortalBus*>(self);
  std::string_view iface = interface ? interface : "";
  std::string_view name = member ? member : "";
  if (iface == "org.freedesktop.portal.Request" && name == "Response") {
    bus->on_response(path ? path : "", params);
    return;
  }
  if (bus->on_signal_) bus->on_signal_(iface, name, params);
}

void PortalBus::on_response(const std::string& path, GVariant* params) {
  // Parameters of another shape leave this at its defaults, and the handler is still called, so a
  // waiting caller is not left hanging.
  PortalResponse response;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    response.code = code;
    response.results = Variant(results);
    g_variant_unref(results);
  }
  ResponseHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(path);
    if (it == pending_.end()) {
      // The signal can overtake the method reply. If that reply then names a path other than the
      // predicted one, request looks for the answer here.
      if (early_.size() < kEarlyKept) early_.emplace(path, std::move(response));
      return;
    }
    // Taken out of the map, so it runs once, and called after the lock is released: a handler may
    // start another request, which takes mutex_ itself.
    handler = std::move(it->second);
    pending_.erase(it);
  }
  handler(std::move(response));
}

// The counter makes each token, and so each predicted request path, distinct on this connection.
std::string PortalBus::token() {
  std::lock_guard lock(mutex_);
  return fmt::format("orvel{}_{}", getpid(), ++counter_);
}

base::Result<void> PortalBus::request(const char* interface, const char* method, const Arguments& args,
                                      ResponseHandler on_response) {
  std::string handle_token = token();
  std::string expected = portal_request_path(unique_name_, handle_token);
  {
    std::lock_guard lock(mutex_);
    // Registered before the call is sent, because the Response may reach the signal thread before
    // the reply reaches this one. The handler is copied, as it may have to be registered again
    // under another path.
    pending_[expected] = on_response;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, interface, method,
                                                args(handle_token.c_str()), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    std::lock_guard lock(mutex_);
    pending_.erase(expected);
    return base::fail("{} failed: {}", method, error_text(error));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  std::string made = handle ? handle : "";
  g_variant_unref(reply);
  if (made == expected) return {};
  // An older portal names the request otherwise: its answer may already be here.
  std::optional<PortalResponse> early;
  {
    // Dropping the guess, looking in early_ and registering the real path happen under one lock. A
    // Response therefore either came before and is found here, or comes after and finds the
    // handler.
    std::lock_guard lock(mutex_);
    pending_.erase(expected);
    auto it = early_.find(made);
    if (it == early_.end()) {
      pending_[made] = std::move(on_response);
      return {};
    }
    early = std::move(it->second);
    early_.erase(it);
  }
  // An early answer is handled on the caller's thread, before request returns, not on the signal
  // thread.
  on_response(std::move(*early));
  return {};
}

// Blocks until the response, the bound or a stop request. Not for use on the signal thread: the
// response is delivered there, so the wait could only run out.
base::Result<PortalResponse> PortalBus::ask(const char* interface, const char* method, const Arguments& args,
                                            std::chrono::milliseconds bound, std::stop_token stop) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<PortalResponse> response;
  };
  // Shared with the handler, which stays in pending_ after a time-out; a late response then still
  // writes into a live slot.
  auto slot = std::make_shared<Slot>();
  TRY(request(interface, method, args, [slot](PortalResponse r) {
    std::lock_guard lock(slot->mutex);
    slot->response = std::move(r);
    slot->ready.notify_all();
  }));
  std::unique_lock lock(slot->mutex);
  // A stop and a time-out both leave the slot empty and give the same failure. The predicate also
  // catches a response that was stored before the wait began.
  if (!slot->ready.wait_for(lock, stop, bound, [&] { return slot->response.has_value(); })) {
    return base::fail("{} got no answer", method);
  }
  return std::move(*slot->response);
}

base::Result<Variant> PortalBus::call(const char* interface, const char* method, GVariant* args,
                                      const char* path) {
  GError* error = nullptr;
  // No reply type is given, so GIO accepts any shape and the caller must check what it unpacks.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return base::fail("{} failed: {}", method, error_text(error));
  Variant out(reply);
  g_variant_unref(reply);
  return out;
}

}  // namespace platform::wayland
