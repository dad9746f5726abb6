#pragma once
// Which desktop the process talks to, and the slot pattern every service of this
// layer uses: an abstract interface, a getter that builds the selected backend's
// implementation on first use, and a setter that tests use to put a fake in.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class Backend { Sim, Linux, Wayland };

// "VESK_PLATFORM=sim", or no display ("DISPLAY" and "WAYLAND_DISPLAY" unset or
// empty), selects the simulated desktop; "WAYLAND_DISPLAY" the Wayland session
// (which keeps X11 only where XWayland reaches native windows); else X11.
Backend selected_backend();
std::string_view backend_name(Backend backend);

// What keeps the selected desktop's services from working (a Wayland session
// without X11 access), as a line for the bar; none when they work.
std::optional<std::string> desktop_notice();
// Hears desktop_notice() change while running (a desktop dialog opened or was
// answered): the line before and the line now. Backends call the second.
using NoticeListener = std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)>;
void set_desktop_notice_listener(NoticeListener listener);
void desktop_notice_changed(const std::optional<std::string>& was, const std::optional<std::string>& now);

// Holds one service. The factory runs once, on the first get() without a set();
// it may return null where the service can be missing (a desktop without a
// pasteboard).
template <typename T>
class ServiceSlot {
 public:
  using Factory = std::shared_ptr<T> (*)(Backend);
  explicit ServiceSlot(Factory factory) : factory_(factory) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!made_) {
      value_ = factory_(selected_backend());
      made_ = true;
    }
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    made_ = true;
  }

 private:
  std::mutex mutex_;
  Factory factory_;
  std::shared_ptr<T> value_;
  bool made_ = false;
};

}  // namespace platform
