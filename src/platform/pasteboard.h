#pragma once
// The general pasteboard: a list of items, each holding data under one or more
// type names. Type names are the macOS ones ("public.utf8-plain-text",
// "public.png", ...); a backend maps them to its own formats and back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace platform {

inline constexpr std::string_view kPlainTextType = "public.utf8-plain-text";
// Marks an item as not for clipboard managers and history tools.
inline constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";

struct PasteboardItem {
  std::vector<std::pair<std::string, Bytes>> types;  // in the item's order of types
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Grows by at least one on every change made by anyone.
  virtual std::int64_t change_count() = 0;
  virtual std::size_t item_count() = 0;
  // The item's type names in order; empty for an item index past the end.
  virtual std::vector<std::string> item_types(std::size_t item) = 0;
  // The data of one type of one item; none when there is none.
  virtual std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) = 0;
  // Removes every item (clearContents).
  virtual void clear_contents() = 0;
  // Puts data under the type on the first item, creating it (setString:forType:).
  virtual bool set_string(std::string_view type, std::string_view text) = 0;
  // Appends the items (writeObjects:); false when the pasteboard refused them.
  virtual bool write_items(const std::vector<PasteboardItem>& items) = 0;
  // Before the process ends: what it holds goes to the desktop's clipboard
  // manager, so it outlives the process; without one the log says what is lost.
  virtual void hand_over() {}
};

// Null when the desktop has no pasteboard.
std::shared_ptr<Pasteboard> pasteboard();
void set_pasteboard(std::shared_ptr<Pasteboard> pasteboard);

// The primary selection (the text a person last selected, which some terminals
// paste); null where the desktop has none.
std::shared_ptr<Pasteboard> primary_selection();
void set_primary_selection(std::shared_ptr<Pasteboard> selection);

}  // namespace platform
