#include "clipboard/clipboard.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "desktop/desktop.h"
#include "platform/keys.h"
#include "platform/terminals.h"

namespace clipboard {
namespace {

// Covers line feeds and tabs, DEL and the C1 range, not only unprintable codes.
bool is_control(char16_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

// Working by bytes is enough: in UTF-8 a zero byte occurs only as the NUL character itself.
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

// A menu that holds the keyboard usually closes soon after the keys that opened
// it are let go; a keystroke posted meanwhile would go to the menu.
bool wait_for_keyboard(base::Clock& clock) {
  auto poster = platform::key_poster();
  // With no poster there is nothing to wait for; paste_text has already returned by then if it
  // found none.
  if (!poster) return true;
  // Twenty tries 25 ms apart wait about half a second, and the check after the loop covers the
  // last sleep.
  for (int tries = 0; tries < 20; ++tries) {
    if (poster->keys_reach_focus()) return true;
    clock.sleep_for(std::chrono::milliseconds(25));
  }
  return poster->keys_reach_focus();
}

// Looks the poster up for each event and does nothing when there is none, so callers get no sign
// that a key was not sent.
void post_key(platform::Key key, platform::KeyFlags flags, bool down) {
  auto poster = platform::key_poster();
  if (!poster) return;
  platform::KeyEvent event;
  event.type = down ? platform::KeyEventType::KeyDown : platform::KeyEventType::KeyUp;
  event.key_code = key;
  event.flags = flags;
  event.user_data = own_event_marker;
  poster->post(event);
}

// Shift+Insert for the terminals that paste only the primary selection, else Command-V.
void press_paste(base::Clock& clock, bool primary) {
  clock.sleep_for(std::chrono::milliseconds(50));
  if (primary) {
    post_key(platform::Key::Insert, platform::KeyFlags::Shift, true);
    post_key(platform::Key::Insert, platform::KeyFlags::Shift, false);
  } else {
    post_command_key(platform::Key::V, true);
    post_command_key(platform::Key::V, false);
  }
  // The target reads the clipboard only when it handles the keystroke, so restoring right away
  // could make it paste the old contents.
  clock.sleep_for(std::chrono::milliseconds(350));
}

// The person's primary selection while a terminal pastes from it.
struct ServedPrimary {
  std::shared_ptr<platform::Pasteboard> selection;
  ClipboardSnapshot saved;
  // The selection's change count just after our text went in; a different value later means
  // another owner.
  std::int64_t count = 0;
};

// Returns nothing when there is no selection or it refuses the text; in the second case the old
// contents are put back first.
std::optional<ServedPrimary> serve_primary(const std::string& text) {
  auto selection = platform::primary_selection();
  if (!selection) return std::nullopt;
  ServedPrimary served{selection, snapshot_of(*selection), 0};
  selection->clear_contents();
  if (!selection->set_string(platform::kPlainTextType, text)) {
    (void)restore_to(*selection, served.saved);
    return std::nullopt;
  }
  // Read after the clear and the write, so that our own changes are not taken for somebody else's.
  served.count = selection->change_count();
  return served;
}

// Failure is only logged: by this point it should not alter the outcome of the paste itself.
void give_back_primary(const ServedPrimary& served) {
  if (served.selection->change_count() != served.count) {
    base::log_line("paste: the primary selection changed meanwhile, not putting the old one back");
    return;
  }
  if (auto restored = restore_to(*served.selection, served.saved); !restored) {
    base::log_line(fmt::format("paste: could not put the old primary selection back: {}", restored.error()));
  }
}

}  // namespace

// The one mutex shared by all pastes. It is not recursive, so a caller must not hold it when
// calling paste_text; the clipboard helpers below do not take it, which lets paste_text use them
// while holding it.
std::mutex& paste_lock() {
  static std::mutex lock;
  return lock;
}

// Runs of white space and control characters shrink to one space, written only once a further
// character follows. Both ends are thus trimmed: "  a\n\n b\t" gives "a b".
std::string flatten_to_one_line(std::string_view text) {
  std::u16string units = base::utf8_to_utf16(text);
  std::u16string out;
  bool pending_space = false;
  for (char16_t unit : units) {
    if (is_control(unit)) unit = u' ';
    // Every white space and control character lies in the basic plane, so a
    // surrogate half is never taken for one.
    if (base::is_white_space(unit)) {
      // Still false while nothing has been written, which drops leading space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += u' ';
    pending_space = false;
    out += unit;
  }
  return base::utf16_to_utf8(out);
}

base::Result<Pasted> paste_text(std::string_view text, bool force, base::Clock& clock) {
  auto front = desktop::workspace_frontmost();
  auto terminal = platform::terminal_paste(front ? base::to_lower(front->localized_name.value_or("")) : "");
  // No frontmost application known: the keystroke has no known target.
  bool aimed = front && front->pid != 0;
  bool flatten = force || terminal.has_value();
  // A NUL cannot go on the clipboard; a paste drops it rather than failing.
  std::string prepared = without_nul(flatten ? flatten_to_one_line(text) : std::string(text));

  std::lock_guard lock(paste_lock());
  ClipboardSnapshot snapshot = clipboard_save();
  if (auto written = clipboard_set_text(prepared); !written) {
    // The write cleared the person's clipboard; give it back before failing.
    if (auto restored = clipboard_restore(snapshot); !restored) {
      base::log_line(fmt::format("paste: could not put the old clipboard back: {}", restored.error()));
    }
    return std::unexpected(written.error());
  }
  // A session that lets no app press keys: the text stays on the clipboard.
  if (auto poster = platform::key_poster(); !poster || !poster->has_key_path()) return Pasted::LeftOnClipboard;
  std::optional<ServedPrimary> primary;
  if (terminal == platform::TerminalPaste::ShiftInsertPrimary) {
    primary = serve_primary(prepared);
    if (!primary) base::log_line("paste: no primary selection to serve; this terminal may not take the paste");
  }
  std::uint32_t count = clipboard_change_count();
  if (!wait_for_keyboard(clock)) {
    base::log_line("paste: another program holds the keyboard, the paste keystroke would go nowhere");
    if (primary) give_back_primary(*primary);
    if (auto restored = clipboard_restore(snapshot); !restored) {
      base::log_line(fmt::format("paste: could not put the old clipboard back: {}", restored.error()));
    }
    return base::fail(std::string(kKeyboardHeldText));
  }
  press_paste(clock, primary.has_value());
  if (primary) give_back_primary(*primary);
  if (!aimed) {
    base::log_line("paste: the paste keys went to a window Orvel cannot name; the text stays on the clipboard");
    return Pasted::PressedUnaimed;
  }
  if (clipboard_change_count() != count) {
    base::log_line("paste: the clipboard changed meanwhile, not putting the old one back");
    return Pasted::Pressed;
  }
  TRY(clipboard_restore(snapshot));
  return Pasted::Pressed;
}

base::Result<void> clipboard_set_text(std::string_view text) {
  auto pb = general_pasteboard();
  if (!pb) return base::fail(std::string(kNoPasteboardError));
  pb->clear_contents();
  // A NUL cannot go on the clipboard: it is dropped, the rest is copied.
  bool ok = pb->set_string(platform::kPlainTextType, without_nul(text));
  pb->set_string(platform::kConcealedType, "");
  if (!ok) return base::fail("the pasteboard refused the text");
  return {};
}

// Without a pasteboard this gives an empty snapshot, the same as for an empty clipboard.
ClipboardSnapshot clipboard_save() {
  auto pb = general_pasteboard();
  if (!pb) return {};
  return snapshot_of(*pb);
}

base::Result<void> clipboard_restore(const ClipboardSnapshot& snapshot) {
  auto pb = general_pasteboard();
  if (!pb) return base::fail(std::string(kNoPasteboardError));
  return restore_to(*pb, snapshot);
}

ClipboardSnapshot snapshot_of(platform::Pasteboard& pb) {
  ClipboardSnapshot snapshot;
  std::size_t total = 0;
  std::size_t items = pb.item_count();
  for (std::size_t i = 0; i < items; ++i) {
    platform::PasteboardItem saved;
    for (const std::string& type : pb.item_types(i)) {
      auto data = pb.data_for_type(i, type);
      if (!data || data->empty()) continue;
      if (data->size() > kSnapshotLimit - total) {
        base::log_line(
            fmt::format("paste: a clipboard entry of {} bytes is too large to keep, left out", data->size()));
        continue;
      }
      total += data->size();
      saved.types.emplace_back(type, std::move(*data));
    }
    if (!saved.types.empty()) snapshot.items.push_back(std::move(saved));
  }
  return snapshot;
}

// Replaces whatever is there. An empty snapshot just leaves the pasteboard cleared, which is the
// correct restore for one that was empty.
base::Result<void> restore_to(platform::Pasteboard& pb, const ClipboardSnapshot& snapshot) {
  pb.clear_contents();
  if (snapshot.items.empty()) return {};
  std::vector<platform::PasteboardItem> items;
  items.reserve(snapshot.items.size());
  for (const auto& saved : snapshot.items) {
    platform::PasteboardItem item;
    for (const auto& [type, data] : saved.types) {
      // Skips just this type; the item's other types are still written.
      if (type.find('\0') != std::string::npos) continue;
      item.types.emplace_back(type, data);
    }
    items.push_back(std::move(item));
  }
  if (!pb.write_items(items)) return base::fail("the pasteboard refused the old contents");
  return {};
}

std::uint32_t clipboard_change_count() {
  auto pb = general_pasteboard();
  if (!pb) return 0;
  // Keeps the low 32 bits, so the number can wrap. Compare two counts for equality only, not for
  // order.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pb->change_count()));
}

std::string text_of(platform::Pasteboard& pb) {
  auto bytes = pb.data_for_type(0, platform::kPlainTextType);
  if (!bytes) return {};
  return base::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void post_command_key(platform::Key key, bool down) { post_key(key, platform::KeyFlags::Command, down); }

void clipboard_hand_over() {
  if (auto pb = general_pasteboard()) pb->hand_over();
}

// May be null; the callers here check before using it.
std::shared_ptr<platform::Pasteboard> general_pasteboard() { return platform::pasteboard(); }

// Takes the text by value so it owns its copy, but the clock by reference, which must outlive the
// call. Standard exceptions are logged and turned into errors, since one escaping a thread's
// function would end the process.
base::Result<Pasted> delayed_paste_thread(std::string text, base::Clock& clock) {
  try {
    clock.sleep_for(std::chrono::milliseconds(200));
    auto pasted = paste_text(text, false, clock);
    if (!pasted) base::log_line(fmt::format("hub paste failed: {}", pasted.error()));
    return pasted;
  } catch (const std::exception& e) {
    base::log_line(fmt::format("hub paste failed: {}", e.what()));
    return base::fail("{}", e.what());
  }
}

}  // namespace clipboard
