#pragma once
// The Wayland selection as the general pasteboard, through the wlroots
// data-control protocol (wlroots compositors, Plasma 5.27): no window, no
// focus taken. Orvel's own source serves its items from memory; every
// selection event, and the cancel of Orvel's own source, counts as a change.

#include <memory>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace platform::wayland {

class DataControlClipboard final : public Pasteboard {
 public:
  // Fails when the compositor offers no data-control manager or no seat.
  [[nodiscard]] static base::Result<std::shared_ptr<DataControlClipboard>> start();
  ~DataControlClipboard() override;

  std::int64_t change_count() override;
  std::size_t item_count() override;
  std::vector<std::string> item_types(std::size_t item) override;
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override;
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;

  struct State;

 private:
  explicit DataControlClipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::wayland
