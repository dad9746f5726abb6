#pragma once
// The clipboard of a Wayland session as Orvel leaves it: a Wayland client's
// clipboard ends with the client, so at exit what Orvel still serves goes to
// what keeps it on this session, and the log says what was kept and what lost.
// It wraps the session's clipboard and notes what Orvel wrote and whether
// that is still the clipboard (nobody changed it since).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pasteboard.h"

namespace platform::wayland {

enum class ClipboardKeeper {
  Gnome,   // mutter keeps a copy of the text a remote-desktop session served it
  WlCopy,  // the text goes to wl-copy (wl-clipboard), which serves it after Orvel ends
};

// What a hand-over gives on and what it loses, from the items Orvel serves.
struct HandOverPlan {
  std::optional<std::pair<std::string, Bytes>> kept;  // the MIME type and data handed on
  std::size_t lost_bytes = 0;                         // of the types not handed on
  bool concealed = false;                             // a restored password manager's entry: not handed on
};
// own_text: the items are text Orvel wrote itself (its mark keeps history
// tools off it while it pastes); otherwise they are a clipboard it put back.
HandOverPlan plan_hand_over(const std::vector<PasteboardItem>& items, bool own_text);

class KeptClipboard final : public Pasteboard {
 public:
  KeptClipboard(std::shared_ptr<Pasteboard> inner, ClipboardKeeper keeper, std::string wl_copy = "wl-copy");

  std::int64_t change_count() override { return inner_->change_count(); }
  std::size_t item_count() override { return inner_->item_count(); }
  std::vector<std::string> item_types(std::size_t item) override { return inner_->item_types(item); }
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override {
    return inner_->data_for_type(item, type);
  }
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;
  void hand_over() override;

 private:
  bool still_own();  // under the lock
  void hand_to_wl_copy(const HandOverPlan& plan);
  void hand_to_mutter(const HandOverPlan& plan);

  std::shared_ptr<Pasteboard> inner_;
  ClipboardKeeper keeper_;
  std::string wl_copy_;
  std::mutex mutex_;
  std::vector<PasteboardItem> items_;  // what Orvel wrote last
  bool own_text_ = false;
  std::optional<std::int64_t> own_count_;  // the count just after Orvel's last write
};

}  // namespace platform::wayland
