#pragma once
// Paste the way a person would: save the clipboard, write the text, press
// Command-V, and put the old contents back unless someone changed them meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"

namespace clipboard {

// The pasteboard's items in order, each with its (type, bytes) pairs.
struct ClipboardSnapshot {
  std::vector<platform::PasteboardItem> items;
};
inline constexpr std::size_t kSnapshotLimit = 64u * 1024 * 1024;

// Carried in the user-data field of every key event the program posts, so the
// event tap lets them pass and counts them as nobody's typing.
inline constexpr std::int64_t own_event_marker = 0x4F52'564C'5041'5354;  // "ORVLPAST"

// The failure of a paste whose keystroke could not reach the field, as the bar shows it.
inline constexpr std::string_view kKeyboardHeldText = "Not pasted: another program holds the keyboard. See History.";

// The failure of every clipboard write where the desktop has no clipboard.
inline constexpr std::string_view kNoPasteboardError = "no pasteboard";

// How a paste ended: pressed into the field; left on the clipboard because the
// session lets no app press keys; or pressed toward a window no one could name
// (it may have landed nowhere), with the text left on the clipboard.
enum class Pasted { Pressed, LeftOnClipboard, PressedUnaimed };

// Pastes into the frontmost application; `force` flattens the text to one line
// whatever the application (terminals always get that).
[[nodiscard]] base::Result<Pasted> paste_text(std::string_view text, bool force,
                                              base::Clock& clock = base::system_clock());
// Control characters become spaces, runs of white space one space, ends trimmed.
std::string flatten_to_one_line(std::string_view text);

// Fails for a text holding a NUL character, which the clipboard cannot carry.
[[nodiscard]] base::Result<void> clipboard_set_text(std::string_view text);
// Serialises whole pastes, from the snapshot to its restore; other clipboard
// round trips (the polish copy) hold it too.
std::mutex& paste_lock();
ClipboardSnapshot clipboard_save();
[[nodiscard]] base::Result<void> clipboard_restore(const ClipboardSnapshot& snapshot);
// The same for any selection (the primary one, say).
ClipboardSnapshot snapshot_of(platform::Pasteboard& pb);
[[nodiscard]] base::Result<void> restore_to(platform::Pasteboard& pb, const ClipboardSnapshot& snapshot);
// At exit: what Orvel holds on the clipboard goes to the desktop's clipboard manager.
void clipboard_hand_over();
std::uint32_t clipboard_change_count();  // low 32 bits; 0 without a pasteboard
void post_command_key(platform::Key key, bool down);
std::shared_ptr<platform::Pasteboard> general_pasteboard();  // null when there is none
// The plain text on a selection (the clipboard's first item, or what the person
// last selected on the primary selection), as valid UTF-8; empty when none.
std::string text_of(platform::Pasteboard& pb);

// Thread body for the hub: waits 200 ms for the focus to return, then pastes.
// Answers how the paste ended, or the failure (already logged).
base::Result<Pasted> delayed_paste_thread(std::string text, base::Clock& clock = base::system_clock());

}  // namespace clipboard
