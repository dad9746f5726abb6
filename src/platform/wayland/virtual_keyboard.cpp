/*
 * Compiles the person's keyboard layout into one keymap, gives it to the compositor through a
 * virtual keyboard, and turns key events into that keymap's codes. start() does the setup in a
 * fixed order: connect, compile, bind, create the keyboard, upload the keymap, wait for the
 * compositor's answer. After that each post goes through client->run, which works on the one
 * State. Two pieces of that state link events together: the mask of modifiers now down, and the
 * modifier codes pressed along with each key, which its release needs.
 */
#include "platform/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "platform/terminals.h"
#include "platform/wayland/client.h"
#include "platform/workspace.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

// These deleters drop one xkbcommon reference, so the unique_ptrs in State own theirs.
struct XkbContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// A file that cannot be read gives an empty string, so the layout lookup falls through to its
// default.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of KEY="value" or KEY=value in a shell-style file.
std::optional<std::string> shell_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The character after the key must be '=', so a longer name that begins with the key is passed
    // over. The size test comes first to keep that index inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Both quotes must be there; the size test keeps a single quote character from counting as its
    // own pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// A variable that is set but empty counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string keyboard_layout(const std::optional<std::string>& env_layout, const std::string& keyboard_file) {
  if (env_layout && !env_layout->empty()) return *env_layout;
  auto layout = shell_value(keyboard_file, "XKBLAYOUT");
  // A list of layouts ("us,de") compiles as groups; the first is the active one.
  if (layout && !layout->empty()) return *layout;
  // Reached for a missing XKBLAYOUT line and also for an empty value.
  return "us";
}

// Everything the keyboard needs between events. The client is handed over late in start(), so a
// State whose setup failed early has none.
struct VirtualKeyboard::State {
  std::unique_ptr<Client> client;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::unique_ptr<xkb_context, XkbContextFree> context;
  std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap;
  // Modifier bits as the compiled keymap numbers them; 0 where the keymap lacks that modifier.
  std::uint32_t ctrl = 0, shift = 0, alt = 0, super = 0;
  std::uint32_t depressed = 0;
  std::map<std::uint32_t, std::vector<std::uint32_t>> held_with;  // key code: the modifier codes pressed with it
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

  // The protocol objects belong to the client's connection, so they go first; the client member is
  // destroyed only after this body. The flush sends the destroy requests out before the connection
  // closes.
  ~State() {
    if (!client) return;
    (void)client->run([this] {
      if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
      if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
      if (seat) wl_seat_destroy(seat);
      wl_display_flush(client->display());
    });
  }

  // Milliseconds since this State was made. The cast wraps to 0 after about 49.7 days.
  std::uint32_t now_ms() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch).count());
  }

  // Index 2 gives mask 4. An unknown modifier gives 0, which changes nothing when it is or-ed into
  // depressed.
  std::uint32_t mask(const char* name) const {
    auto index = xkb_keymap_mod_get_index(keymap.get(), name);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
  }

  // The evdev code of the first key that gives the keysym at level one of the first group.
  std::optional<std::uint32_t> code_for(xkb_keysym_t sym) const {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap.get()); kc <= xkb_keymap_max_keycode(keymap.get()); ++kc) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap.get(), kc, 0, 0, &syms);
      for (int i = 0; i < n; ++i) {
        // XKB key codes are the evdev codes plus 8, so 38 becomes 30. The test against 8 keeps the
        // unsigned subtraction from wrapping.
        if (syms[i] == sym && kc >= 8) return kc - 8;
      }
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> code_for_name(const char* name) const {
    xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    return code_for(sym);
  }

  // Must run before the first key is sent, as the protocol accepts no keys without a keymap. The
  // text travels as a file descriptor to an anonymous memory file.
  base::Result<void> upload_keymap() {
    std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                     &std::free);
    if (!text) return base::fail("the keymap could not be written out");
    // The size counts the closing NUL, which the receiver expects in the mapped text.
    std::size_t size = std::strlen(text.get()) + 1;
    int fd = memfd_create("orvel-keymap", MFD_CLOEXEC);
    if (fd < 0) return base::fail("memfd_create failed");
    bool written = write(fd, text.get(), size) == static_cast<ssize_t>(size);
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    // libwayland duplicates the descriptor when it queues the request, so this copy can be closed
    // before anything is flushed.
    close(fd);
    if (!written) return base::fail("the keymap could not be written out");
    return {};
  }

  void send_key(std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  // The three zeros are the latched modifiers, the locked ones and the group. Group 0 matches
  // code_for, which looks up codes in the first group only.
  void send_modifiers() { zwp_virtual_keyboard_v1_modifiers(keyboard, depressed, 0, 0, 0); }

  struct Modifier {
    const char* keysym;
    std::uint32_t mask;
  };

  // Command stands for Ctrl here, as on the X11 desktop; terminals take
  // Ctrl+Shift for copy and paste.
  std::vector<Modifier> modifiers_for(const KeyEvent& e, bool terminal) const {
    std::vector<Modifier> out;
    // Command and Control together still give one Control_L.
    if (has_any(e.flags, KeyFlags::Command | KeyFlags::Control)) out.push_back({"Control_L", ctrl});
    bool copy_or_paste = e.key_code == Key::V || e.key_code == Key::C;
    // Command+V in a terminal gives Control_L and Shift_L, elsewhere Control_L alone. Control+C in
    // a terminal gets no extra Shift, so it stays an interrupt.
    if (has_any(e.flags, KeyFlags::Shift) || (terminal && copy_or_paste && has_any(e.flags, KeyFlags::Command))) {
      out.push_back({"Shift_L", shift});
    }
    if (has_any(e.flags, KeyFlags::Alternate)) out.push_back({"Alt_L", alt});
    return out;
  }

  // Runs inside client->run. A key without a table row, or one the layout does not give at level
  // one, is dropped before anything is sent, so no modifier is left down for it.
  void post(const KeyEvent& e, bool terminal) {
    const KeyRow* row = key_row(e.key_code);
    if (!row) return;
    auto code = code_for_name(std::string(row->keysym).c_str());
    if (!code) return;
    switch (e.type) {
      case KeyEventType::KeyDown: {
        std::vector<std::uint32_t> mods;
        // Each modifier goes as a key press and then as a new mask, so the compositor has the
        // whole chord before the main key arrives.
        for (const auto& m : modifiers_for(e, terminal)) {
          auto mc = code_for_name(m.keysym);
          if (!mc) continue;
          send_key(*mc, true);
          depressed |= m.mask;
          send_modifiers();
          mods.push_back(*mc);
        }
        send_key(*code, true);
        held_with[*code] = std::move(mods);
        break;
      }
      case KeyEventType::KeyUp: {
        send_key(*code, false);
        // The release follows what was pressed, not the event's flags: the terminal test is made
        // only for KeyDown, so a Shift added there could not be worked out again here. A release
        // with no recorded press finds an empty list.
        auto mods = std::move(held_with[*code]);
        held_with.erase(*code);
        // Last pressed, first released: Control_L, Shift_L comes up as Shift_L, Control_L.
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) send_key(*it, false);
        if (!mods.empty()) {
          depressed = 0;
          send_modifiers();
        }
        break;
      }
      case KeyEventType::FlagsChanged: {
        KeyFlags flag = modifier_flag(e.key_code);
        if (flag == KeyFlags::NoFlags) return;
        // The flags tell the state after the change, so the key went down if its own flag is
        // present.
        bool down = has_any(e.flags, flag);
        // Flags other than these three take the Super bit. A lone Command key would therefore
        // count as Super, while Command within a KeyDown becomes Ctrl.
        std::uint32_t m = flag == KeyFlags::Shift     ? shift
                          : flag == KeyFlags::Control ? ctrl
                          : flag == KeyFlags::Alternate ? alt
                                                        : super;
        send_key(*code, down);
        depressed = down ? (depressed | m) : (depressed & ~m);
        send_modifiers();
        break;
      }
      case KeyEventType::OtherMouseDown:
      case KeyEventType::OtherMouseUp:
        return;  // a keyboard has no buttons
    }
    // Requests wait in libwayland's buffer until flushed.
    wl_display_flush(client->display());
  }
};

base::Result<std::shared_ptr<VirtualKeyboard>> VirtualKeyboard::start() {
  auto state = std::make_unique<State>();
  auto client = TRY(Client::connect());
  const Global* manager = client->global(zwp_virtual_keyboard_manager_v1_interface.name);
  const Global* seat = client->global(wl_seat_interface.name);
  if (!manager) return base::fail("the compositor offers no virtual keyboards");
  if (!seat) return base::fail("the compositor offers no seat");
  state->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!state->context) return base::fail("xkbcommon could not start");
  std::string layout = keyboard_layout(env("XKB_DEFAULT_LAYOUT"), file_text("/etc/default/keyboard"));
  std::string variant = env("XKB_DEFAULT_VARIANT").value_or("");
  // The fields left null let xkbcommon use its defaults. The names only point into layout and
  // variant, so both strings must outlive the compile calls.
  xkb_rule_names names{};
  names.layout = layout.c_str();
  names.variant = variant.c_str();
  state->keymap.reset(xkb_keymap_new_from_names(state->context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!state->keymap) {
    base::log_line("desktop: the keyboard layout '" + layout + "' does not compile; using us");
    names.layout = "us";
    // The variant goes too, since one meant for another layout may not exist for us.
    names.variant = "";
    state->keymap.reset(xkb_keymap_new_from_names(state->context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  if (!state->keymap) return base::fail("no keymap compiles");
  // The masks depend on the keymap finally chosen, so they are read after the fallback.
  state->ctrl = state->mask(XKB_MOD_NAME_CTRL);
  state->shift = state->mask(XKB_MOD_NAME_SHIFT);
  state->alt = state->mask(XKB_MOD_NAME_ALT);
  state->super = state->mask(XKB_MOD_NAME_LOGO);
  state->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      client->bind(*manager, &zwp_virtual_keyboard_manager_v1_interface, 1));
  state->seat = static_cast<wl_seat*>(client->bind(*seat, &wl_seat_interface, 1));
  state->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state->manager, state->seat);
  state->client = std::move(client);
  TRY(state->upload_keymap());
  // Creating the keyboard and sending the keymap report nothing themselves. The round trip makes
  // the compositor handle both, and a protocol error shows here as a negative result.
  if (wl_display_roundtrip(state->client->display()) < 0) {
    return base::fail("the compositor refused the virtual keyboard");
  }
  state->client->start();
  return std::shared_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(state)));
}

VirtualKeyboard::VirtualKeyboard(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr needs the complete State to delete it.
VirtualKeyboard::~VirtualKeyboard() = default;

// The front application matters only for a Command chord going down, so other events skip the
// lookup. It is asked before the work is handed to the client, and without a workspace or a name
// the target counts as no terminal.
void VirtualKeyboard::post(const KeyEvent& event) {
  bool terminal = false;
  if (event.type == KeyEventType::KeyDown && has_any(event.flags, KeyFlags::Command)) {
    if (auto ws = workspace()) {
      auto front = ws->frontmost_application();
      terminal = front && front->localized_name && is_terminal_app(*front->localized_name);
    }
  }
  (void)state_->client->run([s = state_.get(), event, terminal] { s->post(event, terminal); });
}

}  // namespace platform::wayland
