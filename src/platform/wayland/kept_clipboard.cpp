/*
 * Copies every write into items_ next to the wrapped clipboard and notes the change count straight
 * after it; while the two counts agree, the copy still describes what the clipboard holds.
 * hand_over relies on that: plan_hand_over picks one type to pass on and sums the bytes that go
 * with Orvel, then a Mutter session or wl-copy receives the data and the log tells the outcome.
 * The writes and hand_over hold mutex_ throughout, so a write can wait several seconds behind a
 * slow hand-over.
 */
#include "platform/wayland/kept_clipboard.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "platform/linux/clipboard.h"
#include "platform/wayland/mutter_clipboard.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;

constexpr auto kWlCopyBound = 3s;
constexpr auto kMutterReadBound = 1s;

// The MIME type a single-type hand-over offers the data under.
std::string mime_of(std::string_view type) {
  if (type == kPlainTextType) return "text/plain;charset=utf-8";
  // Targets may include names that are no MIME types; the first with a slash wins, and a type with
  // none goes out under its own name.
  for (const auto& target : linux_desktop::targets_for_type(type)) {
    if (target.find('/') != std::string::npos) return target;
  }
  return std::string(type);
}

// Empty for 0, so a log line ends cleanly; 20 gives "; 20 bytes of other types are lost".
std::string lost_clause(std::size_t bytes) {
  return bytes ? fmt::format("; {} bytes of other types are lost", bytes) : std::string();
}

}  // namespace

// Only one type survives: the first non-empty plain text, else the first non-empty entry of
// another type. With 20 bytes of HTML followed by 5 of plain text, the text replaces the HTML as
// the choice, so kept holds 5 bytes and lost_bytes is 20.
HandOverPlan plan_hand_over(const std::vector<PasteboardItem>& items, bool own_text) {
  HandOverPlan plan;
  const std::pair<std::string, Bytes>* chosen = nullptr;
  for (const auto& item : items) {
    for (const auto& entry : item.types) {
      if (entry.first == kConcealedType) {
        plan.concealed = !own_text;
        continue;
      }
      // Empty data is never chosen, so items with nothing but empty entries leave kept unset and
      // hand_over ends without a log line.
      if (entry.second.empty()) continue;
      if (!chosen || (entry.first == kPlainTextType && chosen->first != kPlainTextType)) chosen = &entry;
    }
  }
  for (const auto& item : items) {
    for (const auto& entry : item.types) {
      // Compares addresses, not type names: a second item's plain text is still counted as lost.
      if (entry.first != kConcealedType && &entry != chosen) plan.lost_bytes += entry.second.size();
    }
  }
  // Nothing is handed on here, so the chosen entry's bytes join the loss: 20 + 5 makes 25 in the
  // example above.
  if (plan.concealed) {
    if (chosen) plan.lost_bytes += chosen->second.size();
    return plan;
  }
  if (chosen) plan.kept = std::pair{mime_of(chosen->first), chosen->second};
  return plan;
}

KeptClipboard::KeptClipboard(std::shared_ptr<Pasteboard> inner, ClipboardKeeper keeper, std::string wl_copy)
    : inner_(std::move(inner)), keeper_(keeper), wl_copy_(std::move(wl_copy)) {}

// False until the first write has set own_count_.
bool KeptClipboard::still_own() { return own_count_ && *own_count_ == inner_->change_count(); }

void KeptClipboard::clear_contents() {
  std::lock_guard lock(mutex_);
  inner_->clear_contents();
  items_.clear();
  own_text_ = false;
  // Read after the write, so that Orvel's own change is included; an earlier count would make
  // still_own take that change for another program's.
  own_count_ = inner_->change_count();
}

bool KeptClipboard::set_string(std::string_view type, std::string_view text) {
  std::lock_guard lock(mutex_);
  // Once someone else has changed the clipboard, the old copy no longer describes it and must not
  // be mixed with the new text.
  if (!still_own()) items_.clear();
  bool ok = inner_->set_string(type, text);
  if (items_.empty()) items_.emplace_back();
  auto& types = items_.front().types;
  // A type written twice is replaced in the first item, so the copy holds its latest data once.
  auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
  if (it != types.end()) {
    it->second = Bytes(text.begin(), text.end());
  } else {
    types.emplace_back(std::string(type), Bytes(text.begin(), text.end()));
  }
  own_text_ = true;
  own_count_ = inner_->change_count();
  return ok;
}

bool KeptClipboard::write_items(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  if (!still_own()) items_.clear();
  bool ok = inner_->write_items(items);
  // Appends, so writes that follow each other without a clear add up, as long as the clipboard
  // stays Orvel's.
  items_.insert(items_.end(), items.begin(), items.end());
  own_text_ = false;
  own_count_ = inner_->change_count();
  return ok;
}

void KeptClipboard::hand_over() {
  std::lock_guard lock(mutex_);
  // Another program's clipboard, or an empty one: nothing of Orvel's to lose.
  if (!still_own() || items_.empty()) return;
  // mutter keeps the text whatever marks it; only what Orvel hands on itself leaves a password behind.
  auto plan = plan_hand_over(items_, own_text_ || keeper_ == ClipboardKeeper::Gnome);
  if (plan.concealed) {
    base::log_line(
        fmt::format("clipboard: the clipboard holds a password manager's entry; it is not handed on and its {} bytes "
                    "end with Orvel",
                    plan.lost_bytes));
    return;
  }
  if (!plan.kept) return;
  if (keeper_ == ClipboardKeeper::Gnome) {
    hand_to_mutter(plan);
    return;
  }
  hand_to_wl_copy(plan);
}

// mutter keeps a copy of the text it reads from a new owner at once, but not
// from an XWayland owner: the text goes through a remote-desktop session's
// clipboard, which ends here, after mutter read it.
void KeptClipboard::hand_to_mutter(const HandOverPlan& plan) {
  // On failure everything is lost, so those log lines name the kept and the lost bytes together.
  std::size_t total = plan.kept->second.size() + plan.lost_bytes;
  if (!plan.kept->first.starts_with("text/plain")) {
    base::log_line(
        fmt::format("clipboard: GNOME keeps only text; the {} bytes Orvel holds on the clipboard end with it", total));
    return;
  }
  auto session = MutterClipboard::start();
  bool read = false;
  if (session) {
    // Taken before the write: mutter may read at once, and a count taken later could already
    // include that read, leaving wait_served to run out its bound.
    auto past = (*session)->served_count();
    PasteboardItem item{{{std::string(kPlainTextType), plan.kept->second}}};
    read = (*session)->write_items({item}) && (*session)->wait_served(past, kMutterReadBound);
  }
  if (!read) {
    base::log_line(fmt::format("clipboard: GNOME did not take the clipboard ({}); the {} bytes Orvel holds end with it",
                               session ? "it read none of it" : session.error(), total));
    return;
  }
  base::log_line(fmt::format("clipboard: handed the {} bytes of text on the clipboard to GNOME, which keeps them{}",
                             plan.kept->second.size(), lost_clause(plan.lost_bytes)));
}

void KeptClipboard::hand_to_wl_copy(const HandOverPlan& plan) {
  std::size_t total = plan.kept->second.size() + plan.lost_bytes;
  if (!base::program_on_path(wl_copy_)) {
    base::log_line(
        fmt::format("clipboard: the {} bytes Orvel holds on the clipboard end with it unless a clipboard keeper runs "
                    "(wl-copy from wl-clipboard is not installed)",
                    total));
    return;
  }
  // Must precede the run, since wl-copy may take the clipboard before run_program returns.
  auto before = inner_->change_count();
  base::RunOptions opts;
  opts.stdin_data = std::string(plan.kept->second.begin(), plan.kept->second.end());
  opts.timeout = kWlCopyBound;
  // wl-copy serves from a child of its own; the one started here ends once that child took the clipboard.
  auto ran = base::run_program({wl_copy_, "--type", plan.kept->first}, opts);
  bool taken = ran && ran->exit_code == 0;
  auto deadline = std::chrono::steady_clock::now() + kWlCopyBound;
  // A clean exit does not prove that inner_ has seen the new owner yet, so this polls every 10 ms,
  // for up to 3 s counted from the end of the run. A failed run skips the wait.
  while (taken && inner_->change_count() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (!taken || inner_->change_count() == before) {
    base::log_line(
        fmt::format("clipboard: wl-copy did not take the clipboard; the {} bytes Orvel holds end with it", total));
    return;
  }
  base::log_line(fmt::format("clipboard: handed the {} bytes of {} on the clipboard to wl-copy, which keeps them{}",
                             plan.kept->second.size(), plan.kept->first, lost_clause(plan.lost_bytes)));
}

}  // namespace platform::wayland
