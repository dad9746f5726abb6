#pragma once
// The desktop portal on a bus connection of its own. Requests follow the
// portal's Request pattern: a handle_token in the options, and the Response
// signal subscribed before the call. Signals arrive on a thread that runs the
// connection's main context until this object goes. Closing the connection
// ends every portal session made on it, so a crash leaves none behind.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "platform/wayland/portal_names.h"

namespace platform::wayland {

// A GVariant reference, released at scope end (floating ones are sunk).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v ? g_variant_ref_sink(v) : nullptr) {}
  Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

// A request's answer: 0 granted, 1 cancelled by the person, 2 ended otherwise.
struct PortalResponse {
  std::uint32_t code = 2;
  Variant results;  // a{sv}
};

class PortalBus {
 public:
  // Every other signal of the portal (Activated, Deactivated...): interface, member, parameters.
  using SignalHandler = std::function<void(std::string_view, std::string_view, GVariant*)>;
  using ResponseHandler = std::function<void(PortalResponse)>;
  // Builds a request's arguments around its handle_token.
  using Arguments = std::function<GVariant*(const char* token)>;

  [[nodiscard]] static base::Result<std::unique_ptr<PortalBus>> connect(SignalHandler on_signal = {});
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Sends a request; its answer goes to `on_response` on the bus thread.
  [[nodiscard]] base::Result<void> request(const char* interface, const char* method, const Arguments& args,
                                           ResponseHandler on_response);
  // Sends a request and waits for its answer, at most `bound` (or until stop).
  [[nodiscard]] base::Result<PortalResponse> ask(const char* interface, const char* method, const Arguments& args,
                                                 std::chrono::milliseconds bound, std::stop_token stop = {});
  // A plain method of the portal (of one of its sessions when `path` names one).
  [[nodiscard]] base::Result<Variant> call(const char* interface, const char* method, GVariant* args,
                                           const char* path = kPortalPath);
  // A token for a session handle or a request, unique on this connection.
  std::string token();

 private:
  PortalBus() = default;
  void on_response(const std::string& path, GVariant* params);
  static void signal_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           gpointer);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subscription_ = 0;
  std::string unique_name_;
  SignalHandler on_signal_;
  std::thread thread_;
  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::string, ResponseHandler> pending_;  // by request path
  std::map<std::string, PortalResponse> early_;      // answers that came before their path was known
};

}  // namespace platform::wayland
