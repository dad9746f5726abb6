#pragma once
// The GNOME clipboard without XWayland: the clipboard of a Mutter
// RemoteDesktop session. The session is never started, so mutter makes no
// remote-access handle for it and the shell shows no screen-sharing icon; it
// lives as long as this object, so Orvel's own items stay served and every
// change by anyone is counted. Orvel's own write counts once, by its echo.
// When it ends, mutter puts back its copy of the text it last read from it.

#include <chrono>
#include <memory>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace platform::wayland {

class MutterClipboard final : public Pasteboard {
 public:
  // Fails when no Mutter remote desktop answers on the session bus.
  [[nodiscard]] static base::Result<std::shared_ptr<MutterClipboard>> start();
  ~MutterClipboard() override;

  std::int64_t change_count() override;
  std::size_t item_count() override;
  std::vector<std::string> item_types(std::size_t item) override;
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override;
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;
  // The transfers answered with data, and a wait for one more than past: mutter
  // reads a new owner's text at once to keep a copy of it.
  std::uint64_t served_count();
  bool wait_served(std::uint64_t past, std::chrono::milliseconds bound);

  struct State;

 private:
  explicit MutterClipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland
