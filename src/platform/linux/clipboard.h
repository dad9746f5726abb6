#pragma once
// The CLIPBOARD selection as the general pasteboard. Orvel owns and serves it
// from its own connection and thread; every other call is handed to that thread
// and waited for, with a bound.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace platform::linux_desktop {

// The X11 targets that serve a type name, in order; the type name itself for
// names without an entry.
std::vector<std::string> targets_for_type(std::string_view type);
// The type name that a foreign target is read back as (text targets collapse
// into the plain-text type); none for the selection's own meta targets.
std::optional<std::string> type_for_target(std::string_view target);

class X11Clipboard final : public Pasteboard {
 public:
  // Opens the connection and starts the owner thread for that selection
  // ("CLIPBOARD", or "PRIMARY" for what a person last selected).
  [[nodiscard]] static base::Result<std::shared_ptr<X11Clipboard>> start(const char* selection = "CLIPBOARD");
  ~X11Clipboard() override;

  std::int64_t change_count() override;
  std::size_t item_count() override;
  std::vector<std::string> item_types(std::size_t item) override;
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override;
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;
  void hand_over() override;

  struct Owner;

 private:
  explicit X11Clipboard(std::unique_ptr<Owner> owner);
  // Runs the task on the owner thread and waits for it; false when it did not
  // finish in time or the thread has stopped.
  bool run_on_owner(std::function<void(Owner&)> task);

  std::unique_ptr<Owner> owner_;
  std::jthread thread_;
};

}  // namespace platform::linux_desktop
