#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/unicode.h"

namespace platform {
namespace {

enum class NodeKind { App, Window, Field };

// An element holds only a pid and a kind, no copied state. Each query looks the app up again, so
// an element that outlives its app simply gets no answers.
struct SimNode final : AxNode {
  SimNode(std::int64_t p, NodeKind k) : pid(p), kind(k) {}
  std::int64_t pid;
  NodeKind kind;
};

// Each call makes a new node, so two elements for the same window are different pointers.
AxElement make_node(std::int64_t pid, NodeKind kind) { return std::make_shared<SimNode>(pid, kind); }

// Command may come with other modifiers, so Command+Shift+V pastes too. Only the press counts, or
// the release would paste a second time.
bool is_paste_press(const KeyEvent& e) {
  return e.type == KeyEventType::KeyDown && e.key_code == Key::V && has_any(e.flags, KeyFlags::Command);
}

std::int64_t clamp_units(std::int64_t v, std::int64_t n) { return std::clamp<std::int64_t>(v, 0, n); }

}  // namespace

// The origin is at the bottom left, so the menu bar comes off the top: the visible frame keeps y =
// 0 and its height is 900 - 25 = 875.
SimDesktop::SimDesktop() {
  // One 1440 by 900 point screen at scale 2 with a 25-point menu bar.
  screens_.push_back(Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2.0});
}

// The pointer goes into apps_, so it must not be kept past the lock: adding or removing an app can
// move the entries.
SimDesktop::App* SimDesktop::find_app(std::int64_t pid) {
  auto it = std::find_if(apps_.begin(), apps_.end(), [&](const App& a) { return a.pid == pid; });
  return it == apps_.end() ? nullptr : &*it;
}
// The cast shares one search between both versions; the search itself changes nothing.
const SimDesktop::App* SimDesktop::find_app(std::int64_t pid) const {
  return const_cast<SimDesktop*>(this)->find_app(pid);
}

std::int64_t SimDesktop::add_app(std::optional<std::string> name, std::string window_title) {
  std::lock_guard lock(mutex_);
  App app;
  app.pid = next_pid_++;
  app.name = std::move(name);
  app.window_title = std::move(window_title);
  apps_.push_back(std::move(app));
  return apps_.back().pid;
}

// Also clears frontmost_, where 0 means that no app is in front, so a removed pid is not reported.
void SimDesktop::remove_app(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(apps_, [&](const App& a) { return a.pid == pid; });
  if (frontmost_ == pid) frontmost_ = 0;
}

// An unknown pid leaves no app in front rather than keeping the old one.
void SimDesktop::set_frontmost(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  frontmost_ = find_app(pid) ? pid : 0;
}

std::int64_t SimDesktop::frontmost_pid() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

// Without a title the app has no focused window either: copy_attribute offers the window only
// while a title is set.
void SimDesktop::set_window_title(std::int64_t pid, std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  if (App* app = find_app(pid)) app->window_title = std::move(title);
}

// Replaces the whole field, or removes it when none is given. The count of value reads belongs to
// the app and carries on.
void SimDesktop::set_focused_field(std::int64_t pid, std::optional<SimField> field) {
  std::lock_guard lock(mutex_);
  if (App* app = find_app(pid)) app->field = std::move(field);
}

std::optional<SimField> SimDesktop::focused_field(std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  const App* app = find_app(pid);
  return app ? app->field : std::nullopt;
}

// Replaces the selection as typing would, counting in UTF-16 units: with units 1 to 3 of "héllo"
// selected, inserting "a" gives "hao" and a caret at 2. Without a selection the text goes at the
// end. The caller must hold mutex_.
void SimDesktop::insert_into_focused_field(const std::string& text) {
  App* app = find_app(frontmost_);
  if (!app || !app->field) return;
  SimField& field = *app->field;
  std::u16string units = base::utf8_to_utf16(field.text);
  auto n = static_cast<std::int64_t>(units.size());
  AxRange range = field.selection.value_or(AxRange{n, 0});
  // Ranges are cut to the text: in 5 units, location 3 with length 10 replaces units 3 and 4, and
  // location 9 inserts at the end. A negative length counts as 0.
  std::int64_t start = clamp_units(range.location, n);
  std::int64_t end = clamp_units(range.location + std::max<std::int64_t>(range.length, 0), n);
  std::u16string inserted = base::utf8_to_utf16(text);
  units.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), inserted);
  field.text = base::utf16_to_utf8(units);
  // A field that reports no selection goes on reporting none.
  if (field.selection) field.selection = AxRange{start + static_cast<std::int64_t>(inserted.size()), 0};
}

// Changes the field directly, with no posted event and no use of the clipboard.
void SimDesktop::type_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  insert_into_focused_field(text);
}

// activate then still answers true but leaves the frontmost app as it was.
void SimDesktop::set_activation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  activation_fails_ = fails;
}

// Makes each copy_attribute call answer none; application_element still hands out elements.
void SimDesktop::set_accessibility_denied(bool denied) {
  std::lock_guard lock(mutex_);
  accessibility_denied_ = denied;
}

// Counts how often copy_attribute was asked for the field's value, whether or not that value is
// text. An unknown pid gives 0.
std::size_t SimDesktop::field_value_reads(std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  const App* app = find_app(pid);
  return app ? app->field_value_reads : 0;
}

double SimDesktop::messaging_timeout(std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  const App* app = find_app(pid);
  return app ? app->messaging_timeout : 0;
}

// Counts as one change, however many items are set.
void SimDesktop::set_pasteboard_items(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++change_count_;
}

std::vector<PasteboardItem> SimDesktop::pasteboard_items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// set_string then answers false and leaves the contents and the change count alone.
void SimDesktop::set_refuse_strings(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_strings_ = refuse;
}

void SimDesktop::set_refuse_items(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_items_ = refuse;
}

// Runs after each paste press that reaches the focus, even if there was no text to insert.
void SimDesktop::set_after_paste(std::function<void(SimDesktop&)> hook) {
  std::lock_guard lock(mutex_);
  after_paste_ = std::move(hook);
}

void SimDesktop::set_screen_list(std::vector<Screen> list) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(list);
}

void SimDesktop::set_pointer(std::optional<Point> point) {
  std::lock_guard lock(mutex_);
  pointer_ = point;
}

// Changes the state without an entry in volume_log_, which records only mute_if_audible and unmute
// calls.
void SimDesktop::set_output_muted(bool muted) {
  std::lock_guard lock(mutex_);
  muted_ = muted;
}

void SimDesktop::set_notice(std::optional<std::string> notice) {
  std::lock_guard lock(mutex_);
  notice_ = std::move(notice);
}

std::optional<std::string> SimDesktop::notice() const {
  std::lock_guard lock(mutex_);
  return notice_;
}

bool SimDesktop::output_muted() const {
  std::lock_guard lock(mutex_);
  return muted_;
}

std::vector<std::string> SimDesktop::volume_log() const {
  std::lock_guard lock(mutex_);
  return volume_log_;
}

std::vector<Bytes> SimDesktop::played_sounds() const {
  std::lock_guard lock(mutex_);
  return sounds_;
}

std::vector<KeyEvent> SimDesktop::posted_events() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<std::string> SimDesktop::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimDesktop::set_open_fails(bool fails) {
  std::lock_guard lock(mutex_);
  open_fails_ = fails;
}

void SimDesktop::set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void SimDesktop::set_listen_access(bool granted) {
  std::lock_guard lock(mutex_);
  listen_access_ = granted;
}

void SimDesktop::set_microphone_authorization(std::optional<std::int64_t> status) {
  std::lock_guard lock(mutex_);
  microphone_ = status;
}

// There is one observer, and a new one replaces it; creating a simulated event tap installs its
// own here.
void SimDesktop::set_post_observer(std::function<void(const KeyEvent&)> observer) {
  std::lock_guard lock(mutex_);
  post_observer_ = std::move(observer);
}

// --- Pasteboard ---

std::int64_t SimDesktop::change_count() {
  std::lock_guard lock(mutex_);
  return change_count_;
}

std::size_t SimDesktop::item_count() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// An index past the end gives an empty list, the same answer as an item without types.
std::vector<std::string> SimDesktop::item_types(std::size_t item) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (item >= items_.size()) return names;
  for (const auto& [type, data] : items_[item].types) names.push_back(type);
  return names;
}

// None means that the type is missing; a type stored with no bytes answers empty data instead.
std::optional<Bytes> SimDesktop::data_for_type(std::size_t item, std::string_view type) {
  std::lock_guard lock(mutex_);
  if (item >= items_.size()) return std::nullopt;
  for (const auto& [name, data] : items_[item].types) {
    if (name == type) return data;
  }
  return std::nullopt;
}

// Clearing is a change of its own, so clear_contents followed by set_string raises the count by 2.
void SimDesktop::clear_contents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  ++change_count_;
}

// Writes into the first item, creating it if needed. A type already there gets new data and the
// other types stay, so call clear_contents first to start afresh.
bool SimDesktop::set_string(std::string_view type, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (refuse_strings_) return false;
  if (items_.empty()) items_.emplace_back();
  auto& types = items_.front().types;
  auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
  if (it != types.end()) {
    it->second = to_bytes(text);
  } else {
    types.emplace_back(std::string(type), to_bytes(text));
  }
  ++change_count_;
  return true;
}

// Adds to the items already there instead of replacing them. The count goes up once, even for an
// empty list.
bool SimDesktop::write_items(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  if (refuse_items_) return false;
  items_.insert(items_.end(), items.begin(), items.end());
  ++change_count_;
  return true;
}

std::optional<std::string> SimDesktop::pasteboard_text() const {
  // Reads without locking, as post calls this with mutex_ held. The first plain text in item order
  // wins.
  for (const auto& item : items_) {
    for (const auto& [type, data] : item.types) {
      if (type == kPlainTextType) return std::string(data.begin(), data.end());
    }
  }
  return std::nullopt;
}

// --- Workspace ---

std::optional<RunningApp> SimDesktop::frontmost_application() {
  std::lock_guard lock(mutex_);
  const App* app = find_app(frontmost_);
  if (!app) return std::nullopt;
  return RunningApp{app->pid, app->name};
}

// True means only that the app exists; with activation_fails_ set it does not come to the front,
// so a caller has to check the frontmost app.
bool SimDesktop::activate(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  if (!find_app(pid)) return false;
  if (!activation_fails_) frontmost_ = pid;
  return true;
}

base::Result<void> SimDesktop::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  // A failed open leaves no entry in opened_.
  if (open_fails_) return base::fail("cannot open {}", target);
  opened_.push_back(target);
  return {};
}

// --- Accessibility ---

AxElement SimDesktop::application_element(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  if (!find_app(pid)) return nullptr;
  return make_node(pid, NodeKind::App);
}

void SimDesktop::set_messaging_timeout(const AxElement& element, double seconds) {
  // A null element, or one that is not a SimNode, gives null here and is ignored.
  auto node = std::dynamic_pointer_cast<const SimNode>(element);
  if (!node) return;
  std::lock_guard lock(mutex_);
  // Stored on the app whichever of its elements was passed, and only recorded: no call here waits
  // by it.
  if (App* app = find_app(node->pid)) app->messaging_timeout = seconds;
}

std::optional<AxValue> SimDesktop::copy_attribute(const AxElement& element, std::string_view attribute) {
  auto node = std::dynamic_pointer_cast<const SimNode>(element);
  if (!node) return std::nullopt;
  std::lock_guard lock(mutex_);
  const App* app = find_app(node->pid);
  // A removed app and denied access give the same answer, none.
  if (!app || accessibility_denied_) return std::nullopt;
  switch (node->kind) {
    case NodeKind::App:
      if (attribute == kAxFocusedWindow && app->window_title) return make_node(app->pid, NodeKind::Window);
      if (attribute == kAxFocusedUIElement && app->field) return make_node(app->pid, NodeKind::Field);
      if (attribute == kAxTitle && app->name) return *app->name;
      return std::nullopt;
    case NodeKind::Window:
      if (attribute == kAxTitle && app->window_title) return *app->window_title;
      return std::nullopt;
    case NodeKind::Field: {
      // The field may have been removed since the element was made. If it was replaced, the
      // element now speaks for the new one.
      if (!app->field) return std::nullopt;
      const SimField& f = *app->field;
      if (attribute == kAxSubrole) return std::string(f.secure ? kAxSecureTextField : "AXTextField");
      if (attribute == kAxTitle && f.title) return *f.title;
      if (attribute == kAxDescription && f.description) return *f.description;
      if (attribute == kAxPlaceholderValue && f.placeholder) return *f.placeholder;
      if (attribute == kAxValue) {
        ++app->field_value_reads;
        if (f.value_is_text) return f.text;
        // Stands for a control whose value is a number, so callers must check which kind of value
        // they got.
        return 0.5;
      }
      if (attribute == kAxSelectedTextRange && f.selection) return *f.selection;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// --- Screens ---

std::vector<Screen> SimDesktop::screens() {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::optional<Point> SimDesktop::pointer_location() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

// --- Permissions ---

bool SimDesktop::accessibility_trusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool SimDesktop::listen_event_access() {
  std::lock_guard lock(mutex_);
  return listen_access_;
}

// Nothing is prompted or granted: both requests answer the current listen access, and posting has
// no setting of its own.
bool SimDesktop::request_listen_event_access() { return listen_event_access(); }
bool SimDesktop::request_post_event_access() { return listen_event_access(); }

std::optional<std::int64_t> SimDesktop::microphone_authorization() {
  std::lock_guard lock(mutex_);
  return microphone_;
}

// --- Volume ---

bool SimDesktop::mute_if_audible() {
  std::lock_guard lock(mutex_);
  // Logged before the check, so attempts on an output that is already muted show up too.
  volume_log_.push_back("mute");
  // False tells the caller that it did not do the muting and so has nothing to undo.
  if (muted_) return false;
  muted_ = true;
  return true;
}

// Unmutes whoever did the muting; pairing it with a true answer from mute_if_audible is up to the
// caller.
void SimDesktop::unmute() {
  std::lock_guard lock(mutex_);
  volume_log_.push_back("unmute");
  muted_ = false;
}

std::optional<std::string> SimDesktop::audible_output() {
  std::lock_guard lock(mutex_);
  if (muted_) return std::nullopt;
  return "system";
}

bool SimDesktop::unmute_if_muted(const std::string& output) {
  std::lock_guard lock(mutex_);
  if (output != "system" || !muted_) return false;
  volume_log_.push_back("unmute");
  muted_ = false;
  return true;
}

// --- SoundPlayer ---

void SimDesktop::play_wav(std::span<const std::uint8_t> wav) {
  std::lock_guard lock(mutex_);
  sounds_.emplace_back(wav.begin(), wav.end());
}

// --- KeyPoster ---

std::int64_t SimSelection::change_count() {
  // The selection has its own count, so changing it does not look like a clipboard change.
  std::lock_guard lock(mutex_);
  return changes_;
}
std::size_t SimSelection::item_count() {
  std::lock_guard lock(mutex_);
  return items_.size();
}
std::vector<std::string> SimSelection::item_types(std::size_t item) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (item < items_.size()) {
    for (const auto& [type, data] : items_[item].types) out.push_back(type);
  }
  return out;
}
std::optional<Bytes> SimSelection::data_for_type(std::size_t item, std::string_view type) {
  std::lock_guard lock(mutex_);
  if (item >= items_.size()) return std::nullopt;
  for (const auto& [name, data] : items_[item].types) {
    if (name == type) return data;
  }
  return std::nullopt;
}
void SimSelection::clear_contents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  ++changes_;
}
bool SimSelection::set_string(std::string_view type, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) items_.emplace_back();
  items_.front().types.emplace_back(std::string(type), to_bytes(text));
  ++changes_;
  return true;
}
// Adds to the present items and always succeeds; the desktop's refusal switches do not apply here.
bool SimSelection::write_items(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  items_.insert(items_.end(), items.begin(), items.end());
  ++changes_;
  return true;
}
std::vector<PasteboardItem> SimSelection::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}
void SimSelection::set_items(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++changes_;
}
// Called by post while the desktop's mutex_ is held. It takes only the selection's own lock, so
// the order is always desktop first, then selection.
std::optional<std::string> SimSelection::text() const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    for (const auto& [type, data] : item.types) {
      if (type == kPlainTextType) return std::string(data.begin(), data.end());
    }
  }
  return std::nullopt;
}

// While held, posted paste keys are still logged and still reach the observer, but no text is
// inserted and the after-paste hook does not run.
void SimDesktop::set_keyboard_held_elsewhere(bool held) {
  std::lock_guard lock(mutex_);
  keyboard_held_elsewhere_ = held;
}

bool SimDesktop::keys_reach_focus() {
  std::lock_guard lock(mutex_);
  return !keyboard_held_elsewhere_;
}

void SimDesktop::post(const KeyEvent& event) {
  std::function<void(SimDesktop&)> after_paste;
  std::function<void(const KeyEvent&)> observer;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(event);
    bool primary_paste =
        event.type == KeyEventType::KeyDown && event.key_code == Key::Insert && event.flags == KeyFlags::Shift;
    if (primary_paste && !keyboard_held_elsewhere_) {
      if (auto text = primary_->text()) insert_into_focused_field(*text);
      after_paste = after_paste_;
    }
    if (is_paste_press(event) && !keyboard_held_elsewhere_) {
      if (auto text = pasteboard_text()) insert_into_focused_field(*text);
      after_paste = after_paste_;
    }
    observer = post_observer_;
  }
  if (after_paste) after_paste(*this);
  if (observer) observer(event);
}

void SimDesktop::add_desktop_chord(std::string owner, std::vector<std::string> keys) {
  std::lock_guard lock(mutex_);
  desktop_chords_.emplace_back(std::move(owner), std::move(keys));
}

void SimDesktop::set_key_release_missing(bool missing) {
  std::lock_guard lock(mutex_);
  key_release_missing_ = missing;
}

// Compares as sets, so order and repeats do not matter: "ctrl", "space" matches "space", "ctrl". A
// chord with an extra key does not match, and of equal chords the one added first names the owner.
std::optional<std::string> SimDesktop::chord_owner(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::set<std::string> wanted(keys.begin(), keys.end());
  for (const auto& [owner, chord] : desktop_chords_) {
    if (std::set<std::string>(chord.begin(), chord.end()) == wanted) return owner;
  }
  return std::nullopt;
}

bool SimDesktop::key_release_missing() {
  std::lock_guard lock(mutex_);
  return key_release_missing_;
}

// A shortcut is offered exactly when key releases are missing, the same flag that
// write_command_shortcut checks.
bool SimDesktop::command_shortcut_offered() { return key_release_missing(); }

std::optional<CommandShortcut> SimDesktop::command_shortcut() {
  std::lock_guard lock(mutex_);
  return command_shortcut_;
}

// A successful write replaces the earlier shortcut, and a refused one leaves it in place. Clearing
// the missing-release flag later does not remove it.
base::Result<void> SimDesktop::write_command_shortcut(const CommandShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (!key_release_missing_) return base::fail("this desktop has no custom shortcuts Orvel can write");
  command_shortcut_ = shortcut;
  return {};
}

}  // namespace platform
