#pragma once
// An in-process desktop that tests script: applications with a focused window
// and field, a pasteboard, screens, the output's mute switch, permissions,
// played sounds and posted key events. A posted Command-V types the
// pasteboard's text into the frontmost application's focused field.
// Every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/desktop_keys.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "platform/workspace.h"

namespace platform {

struct SimField {
  std::string text;                        // UTF-8
  std::optional<AxRange> selection;        // UTF-16 units; none: the field offers no range
  bool secure = false;                     // answers "AXSubrole" with "AXSecureTextField"
  std::optional<std::string> title;        // "AXTitle"
  std::optional<std::string> description;  // "AXDescription"
  std::optional<std::string> placeholder;  // "AXPlaceholderValue"
  bool value_is_text = true;               // false: "AXValue" is a number, as for a slider
};

// A selection that only holds items: the simulated primary selection.
class SimSelection final : public Pasteboard {
 public:
  std::int64_t change_count() override;
  std::size_t item_count() override;
  std::vector<std::string> item_types(std::size_t item) override;
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override;
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;
  std::vector<PasteboardItem> items() const;
  void set_items(std::vector<PasteboardItem> items);  // one change
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PasteboardItem> items_;
  std::int64_t changes_ = 0;
};

class SimDesktop final : public Pasteboard,
                         public Workspace,
                         public Accessibility,
                         public Screens,
                         public Permissions,
                         public Volume,
                         public SoundPlayer,
                         public KeyPoster,
                         public DesktopKeys {
 public:
  SimDesktop();

  // --- scripting: applications, windows, fields ---
  // Returns the new application's pid; it does not come to the front by itself.
  std::int64_t add_app(std::optional<std::string> name, std::string window_title = "");
  void remove_app(std::int64_t pid);
  void set_frontmost(std::int64_t pid);  // 0: no frontmost application
  std::int64_t frontmost_pid() const;
  void set_window_title(std::int64_t pid, std::optional<std::string> title);  // none: no focused window
  void set_focused_field(std::int64_t pid, std::optional<SimField> field);    // none: nothing focused
  std::optional<SimField> focused_field(std::int64_t pid) const;
  // Types text into the frontmost application's focused field, replacing the selection.
  void type_text(const std::string& text);
  // activate() finds the application but it does not come to the front.
  void set_activation_fails(bool fails);
  // Accessibility reads fail as if the permission were missing.
  void set_accessibility_denied(bool denied);
  double messaging_timeout(std::int64_t pid) const;       // 0 when never set
  std::size_t field_value_reads(std::int64_t pid) const;  // reads of the focused field's text

  // --- scripting: pasteboard ---
  void set_pasteboard_items(std::vector<PasteboardItem> items);  // counts as one change
  std::vector<PasteboardItem> pasteboard_items() const;
  void set_refuse_strings(bool refuse);  // set_string answers false
  void set_refuse_items(bool refuse);    // write_items answers false
  // Runs after a posted Command-V has typed, outside the desktop's lock, as the
  // target application would react (for example by copying the text).
  void set_after_paste(std::function<void(SimDesktop&)> hook);

  // --- scripting: the rest ---
  void set_screen_list(std::vector<Screen> list);
  void set_pointer(std::optional<Point> point);
  void set_output_muted(bool muted);
  bool output_muted() const;
  std::vector<std::string> volume_log() const;  // "mute", "unmute" in the order asked
  std::vector<Bytes> played_sounds() const;
  std::vector<KeyEvent> posted_events() const;
  std::vector<std::string> opened() const;
  void set_open_fails(bool fails);
  void set_accessibility_trusted(bool trusted);
  void set_listen_access(bool granted);
  void set_microphone_authorization(std::optional<std::int64_t> status);
  // What the desktop lacks, as desktop_notice() reports it (none by default).
  void set_notice(std::optional<std::string> notice);
  std::optional<std::string> notice() const;
  // Called for every posted event after it is recorded, outside the lock (a
  // simulated event tap watches the program's own presses through this).
  void set_post_observer(std::function<void(const KeyEvent&)> observer);
  // The primary selection; Shift+Insert pastes its text into the focused field.
  std::shared_ptr<SimSelection> primary() const { return primary_; }
  // Another program holds the whole keyboard: posted keys reach no field.
  void set_keyboard_held_elsewhere(bool held);
  // A chord the desktop keeps for its own shortcut of that name.
  void add_desktop_chord(std::string owner, std::vector<std::string> keys);
  // No key release reaches Orvel; the command shortcut is then offered.
  void set_key_release_missing(bool missing);

  // --- Pasteboard ---
  std::int64_t change_count() override;
  std::size_t item_count() override;
  std::vector<std::string> item_types(std::size_t item) override;
  std::optional<Bytes> data_for_type(std::size_t item, std::string_view type) override;
  void clear_contents() override;
  bool set_string(std::string_view type, std::string_view text) override;
  bool write_items(const std::vector<PasteboardItem>& items) override;

  // --- Workspace ---
  std::optional<RunningApp> frontmost_application() override;
  bool activate(std::int64_t pid) override;
  [[nodiscard]] base::Result<void> open(const std::string& target) override;

  // --- Accessibility ---
  AxElement application_element(std::int64_t pid) override;
  void set_messaging_timeout(const AxElement& element, double seconds) override;
  std::optional<AxValue> copy_attribute(const AxElement& element, std::string_view attribute) override;

  // --- Screens ---
  std::vector<Screen> screens() override;
  std::optional<Point> pointer_location() override;

  // --- Permissions ---
  bool accessibility_trusted() override;
  bool listen_event_access() override;
  bool request_listen_event_access() override;
  bool request_post_event_access() override;
  std::optional<std::int64_t> microphone_authorization() override;

  // --- Volume ---
  bool mute_if_audible() override;
  void unmute() override;
  std::optional<std::string> audible_output() override;
  bool unmute_if_muted(const std::string& output) override;

  // --- SoundPlayer ---
  void play_wav(std::span<const std::uint8_t> wav) override;

  // --- KeyPoster ---
  void post(const KeyEvent& event) override;
  bool keys_reach_focus() override;

  // --- DesktopKeys ---
  std::optional<std::string> chord_owner(const std::vector<std::string>& keys) override;
  bool key_release_missing() override;
  bool command_shortcut_offered() override;
  std::optional<CommandShortcut> command_shortcut() override;
  [[nodiscard]] base::Result<void> write_command_shortcut(const CommandShortcut& shortcut) override;

 private:
  struct App {
    std::int64_t pid = 0;
    std::optional<std::string> name;
    std::optional<std::string> window_title;
    std::optional<SimField> field;
    double messaging_timeout = 0;
    mutable std::size_t field_value_reads = 0;
  };
  App* find_app(std::int64_t pid);
  const App* find_app(std::int64_t pid) const;
  void insert_into_focused_field(const std::string& text);  // lock held
  std::optional<std::string> pasteboard_text() const;       // lock held

  mutable std::mutex mutex_;
  std::vector<App> apps_;
  std::int64_t next_pid_ = 1000;
  std::int64_t frontmost_ = 0;
  bool activation_fails_ = false;
  bool accessibility_denied_ = false;
  std::vector<PasteboardItem> items_;
  std::int64_t change_count_ = 0;
  bool refuse_strings_ = false;
  bool refuse_items_ = false;
  std::function<void(SimDesktop&)> after_paste_;
  std::vector<Screen> screens_;
  std::optional<Point> pointer_;
  bool muted_ = false;
  std::vector<std::string> volume_log_;
  std::vector<Bytes> sounds_;
  std::vector<KeyEvent> posted_;
  std::vector<std::string> opened_;
  bool open_fails_ = false;
  bool trusted_ = true;
  bool listen_access_ = true;
  std::optional<std::int64_t> microphone_ = static_cast<std::int64_t>(MicAuthorization::Authorized);
  std::function<void(const KeyEvent&)> post_observer_;
  std::optional<std::string> notice_;
  bool keyboard_held_elsewhere_ = false;
  bool key_release_missing_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> desktop_chords_;
  std::optional<CommandShortcut> command_shortcut_;
  std::shared_ptr<SimSelection> primary_ = std::make_shared<SimSelection>();
};

// Puts a fresh simulated desktop behind every service of this layer that it
// serves, and returns it for scripting. Other services' simulated backends
// reach the same desktop through current_sim_desktop().
std::shared_ptr<SimDesktop> install_sim_desktop();
// The installed desktop; the first call without one installs one.
std::shared_ptr<SimDesktop> current_sim_desktop();

}  // namespace platform
