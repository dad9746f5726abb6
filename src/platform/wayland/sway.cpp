#include "platform/wayland/sway.h"

#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "platform/keys.h"
#include "platform/linux/desktop.h"
#include "platform/linux/x11.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kMagic = "i3-ipc";
// Six bytes of magic, the payload length at offset 6 and the message type at offset 10: 6 + 4 + 4
// = 14.
constexpr std::size_t kHeader = 14;
// Applies to the header and the payload separately, so reading one message can take up to about 4
// s.
constexpr auto kAnswerBound = 2s;
// sway's nop does nothing, but its text is repeated in the binding event, where
// parse_binding_command looks for this prefix.
constexpr std::string_view kBindingPrefix = "nop orvel:";

// name is the word in a chord's key list and sway the word in a bindsym combo; key and flag are
// what the tap events carry for the same modifier.
struct SwayModifier {
  std::string_view name;
  std::string_view sway;
  Key key;
  KeyFlags flag;
};
// In the order sway's combos and the chord texts list them.
constexpr SwayModifier kModifiers[] = {
    {"ctrl", "Ctrl", Key::Control, KeyFlags::Control},
    {"shift", "Shift", Key::Shift, KeyFlags::Shift},
    {"alt", "Mod1", Key::Option, KeyFlags::Alternate},
    {"windows", "Mod4", Key::Command, KeyFlags::Command},
};

// The pointer leads into the static table, so it stays valid and sway_combo can compare modifiers
// by address.
const SwayModifier* modifier_named(std::string_view name) {
  for (const auto& m : kModifiers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// macOS numbers the side buttons 3 and 4; sway (as X11) 8 and 9.
std::optional<int> mouse_button(std::string_view name) {
  // These are the tap events' numbers; sway_combo adds 5, so mouse4 becomes 3 here and button8 in
  // the binding.
  if (name == "mouse4") return 3;
  if (name == "mouse5") return 4;
  return std::nullopt;
}

// Rows with a modifier flag are passed over because modifiers go through kModifiers. The empty
// name is refused so that it cannot match a row whose hotkey_name is empty.
const KeyRow* key_named(std::string_view name) {
  for (const auto& row : kKeyRows) {
    if (!name.empty() && row.hotkey_name == name && row.modifier == KeyFlags::NoFlags) return &row;
  }
  return nullptr;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A stream socket may deliver a message in pieces, so this reads until n bytes are in. One
// deadline covers the whole: if the first piece takes 1.5 s of a 2 s bound, 500 ms are left for
// the rest. False means timeout, a closed peer or a read error; bytes already taken are gone, so
// the next read may no longer start at a header.
bool read_exact(int fd, char* out, std::size_t n, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t done = 0;
  while (done < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = read(fd, out + done, n - done);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Walks depth first, parent before children, tiled before floating. A node counts as a window when
// it has a pid and either app_id or window_properties; other containers are just passed through. f
// goes down as an lvalue, so one callable keeps its state over the whole tree.
template <typename F>
void each_window(const base::Json& node, F&& f) {
  if (!node.is_object()) return;
  if (node.contains("pid") && (node.contains("app_id") || node.contains("window_properties"))) f(node);
  for (const char* list : {"nodes", "floating_nodes"}) {
    auto it = node.find(list);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) each_window(child, f);
  }
}

SwayWindow window_from(const base::Json& node) {
  SwayWindow w;
  w.pid = base::json_int(node.value("pid", base::Json())).value_or(0);
  if (auto it = node.find("app_id"); it != node.end() && it->is_string()) w.app_id = it->get<std::string>();
  // XWayland windows have no app_id, so their X11 class stands in for it.
  if (w.app_id.empty()) {
    auto props = node.find("window_properties");
    if (props != node.end() && props->is_object() && props->contains("class") && (*props)["class"].is_string()) {
      w.app_id = (*props)["class"].get<std::string>();
    }
  }
  if (auto it = node.find("name"); it != node.end() && it->is_string()) w.title = it->get<std::string>();
  return w;
}

// sway answers with an array holding a result for each command it ran. An empty array counts as
// failure, as does a single result without success.
bool command_succeeded(const base::Json& answer) {
  if (!answer.is_array() || answer.empty()) return false;
  for (const auto& r : answer) {
    if (!r.is_object() || !r.value("success", false)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<SwayIpc>> SwayIpc::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  // The path must leave room for a closing zero, which addr{} has already put there: with Linux's
  // 108-byte sun_path the longest accepted path has 107 bytes.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return base::fail("no sway IPC socket");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("socket failed");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return base::fail("sway does not answer on {}", socket_path);
  }
  // From here the object owns fd and closes it in its destructor; the failure path above has to
  // close it by hand.
  return std::unique_ptr<SwayIpc>(new SwayIpc(fd));
}

SwayIpc::~SwayIpc() { close(fd_); }

base::Result<void> SwayIpc::send(std::uint32_t type, std::string_view payload) {
  std::string message(kMagic);
  auto length = static_cast<std::uint32_t>(payload.size());
  // The protocol uses the machine's own byte order, so the integers are copied as they lie in
  // memory. The length counts the payload without the header.
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message.append(payload);
  std::size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would end the
    // process by default. A send may take part of the message, hence the loop.
    ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return base::fail("the sway IPC connection closed");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<SwayIpc::Event> SwayIpc::read_message() {
  char header[kHeader];
  if (!read_exact(fd_, header, kHeader, kAnswerBound) || std::string_view(header, 6) != kMagic) {
    return base::fail("sway sent no answer");
  }
  std::uint32_t length = 0;
  Event e;
  std::memcpy(&length, header + 6, 4);
  std::memcpy(&e.type, header + 10, 4);
  // Checked before the resize, so a garbled length cannot ask for gigabytes; the limit is 64 MiB.
  if (length > (64u << 20)) return base::fail("sway sent an answer too long");
  e.payload.resize(length);
  if (length && !read_exact(fd_, e.payload.data(), length, kAnswerBound)) return base::fail("sway sent no answer");
  return e;
}

// Answers carry no request number and are matched by order alone, so a second request must not
// start on this connection before the first returns. Events met while waiting are dropped.
base::Result<base::Json> SwayIpc::request(SwayMessage type, std::string_view payload) {
  TRY(send(static_cast<std::uint32_t>(type), payload));
  for (;;) {
    auto e = TRY(read_message());
    if (e.type & 0x80000000u) continue;  // an event on a subscribed connection
    auto parsed = base::parse_json(e.payload);
    if (!parsed) return base::fail("sway sent an answer that is not JSON");
    return *parsed;
  }
}

// An empty optional means that nothing came within wait or a signal interrupted the poll, and the
// connection is still usable. wait bounds just the arrival of data; read_message then applies its
// own bounds, so the call can last longer.
base::Result<std::optional<SwayIpc::Event>> SwayIpc::next_event(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return std::optional<Event>();
  if (ready < 0) return base::fail("poll failed");
  return std::optional<Event>(TRY(read_message()));
}

// Takes any number of modifiers but exactly one other key or button: shift, ctrl, mouse4 gives
// "Ctrl+Shift+button8".
base::Result<std::string> sway_combo(const std::vector<std::string>& keys) {
  std::vector<const SwayModifier*> modifiers;
  std::optional<std::string> main;
  for (const auto& name : keys) {
    if (const auto* m = modifier_named(name)) {
      modifiers.push_back(m);
      continue;
    }
    std::string sym;
    if (auto button = mouse_button(name)) {
      sym = fmt::format("button{}", *button + 5);
    } else if (const auto* row = key_named(name)) {
      sym = row->keysym;
    } else {
      return base::fail("sway has no key for \"{}\"", name);
    }
    if (main) return base::fail("sway binds one key with modifiers, not {} and {}", *main, sym);
    main = sym;
  }
  if (!main) return base::fail("sway cannot bind modifiers alone");
  std::string combo;
  // Walking the table instead of the input gives a chord one spelling whatever its order, and a
  // modifier named twice appears once. bind_current relies on this to spot duplicate chords.
  for (const auto& m : kModifiers) {
    if (std::find(modifiers.begin(), modifiers.end(), &m) == modifiers.end()) continue;
    combo += m.sway;
    combo += '+';
  }
  return combo + *main;
}

// For tag 4711, action talk and the keys ctrl and mouse4, the press command is "bindsym
// --whole-window Ctrl+button8 nop orvel:4711:talk:down". The unbind commands repeat the flags and
// combo of their bind, in the same down, up order.
base::Result<ChordBindings> chord_bindings(const std::string& tag, const TapChord& chord) {
  auto combo = TRY(sway_combo(chord.keys));
  // Mouse bindings need --whole-window to fire over a window's contents and not just its title
  // bar.
  bool mouse = combo.find("button") != std::string::npos;
  // Without --no-repeat sway runs a press binding for every repeat of a held key.
  std::string down_flags = mouse ? "--whole-window" : "--no-repeat";
  std::string up_flags = mouse ? "--whole-window --release" : "--release";
  ChordBindings b;
  b.bind = {fmt::format("bindsym {} {} {}{}:{}:down", down_flags, combo, kBindingPrefix, tag, chord.action),
            fmt::format("bindsym {} {} {}{}:{}:up", up_flags, combo, kBindingPrefix, tag, chord.action)};
  b.unbind = {fmt::format("unbindsym {} {}", down_flags, combo), fmt::format("unbindsym {} {}", up_flags, combo)};
  return b;
}

std::string canonical_combo(std::string_view combo) {
  // Modifiers in the order Orvel's combos list them; the others after.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ctrl", "Ctrl"},  {"control", "Ctrl"}, {"shift", "Shift"}, {"mod1", "Mod1"}, {"alt", "Mod1"},  {"mod4", "Mod4"},
      {"super", "Mod4"}, {"lock", "Lock"},    {"mod2", "Mod2"},   {"mod3", "Mod3"}, {"mod5", "Mod5"},
  };
  static constexpr std::string_view kOrder[] = {"Ctrl", "Shift", "Mod1", "Mod4", "Lock", "Mod2", "Mod3", "Mod5"};
  std::set<std::string_view> mods;
  std::vector<std::string> keys;
  for (const auto& piece : split(combo, '+')) {
    std::string lower = base::to_lower(base::trim(piece));
    if (lower.empty()) continue;
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return n.first == lower; });
    if (it != std::end(kNames)) {
      mods.insert(it->second);
    } else {
      keys.push_back(lower);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto m : kOrder) {
    if (mods.contains(m)) out += std::string(m) + "+";
  }
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "+" : "") + keys[i];
  return out;
}

std::string canonical_combo(Key key, KeyFlags modifiers) {
  const KeyRow* row = nullptr;
  for (const auto& r : kKeyRows) {
    if (r.key == key && r.modifier == KeyFlags::NoFlags && !r.keysym.empty()) {
      row = &r;
      break;
    }
  }
  if (!row) return {};
  std::string combo;
  for (const auto& m : kModifiers) {
    if (has_any(modifiers, m.flag)) combo += std::string(m.sway) + "+";
  }
  return canonical_combo(combo + std::string(row->keysym));
}

namespace {

constexpr int kIncludeDepth = 8;

struct ConfigReader {
  std::vector<std::pair<std::string, std::string>> vars;  // longest name first
  std::set<std::string> combos;
  std::set<std::string> seen_files;

  std::string substitute(std::string line) const {
    for (std::size_t at = line.find('$'); at != std::string::npos; at = line.find('$', at + 1)) {
      for (const auto& [name, value] : vars) {
        if (line.compare(at, name.size(), name) != 0) continue;
        line.replace(at, name.size(), value);
        at += value.size() - 1;
        break;
      }
    }
    return line;
  }

  static std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }

  void set_var(const std::vector<std::string>& w, std::string_view line) {
    if (w.size() < 3 || !w[1].starts_with('$')) return;
    auto value_at = line.find(w[2], line.find(w[1]) + w[1].size());
    std::string value = substitute(base::trim(line.substr(value_at)));
    std::erase_if(vars, [&](const auto& v) { return v.first == w[1]; });
    vars.emplace_back(w[1], value);
    std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  void binding(const std::vector<std::string>& w, bool add) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].starts_with("--")) continue;
      auto combo = canonical_combo(w[i]);
      if (add) {
        combos.insert(combo);
      } else {
        combos.erase(combo);
      }
      return;
    }
  }

  void include(const std::string& pattern, const std::filesystem::path& folder, int depth) {
    std::string path = pattern;
    if (!path.starts_with('/') && !path.starts_with('~')) path = (folder / path).string();
    glob_t found{};
    if (glob(path.c_str(), GLOB_TILDE, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        std::string file = found.gl_pathv[i];
        if (!seen_files.insert(file).second) continue;
        if (auto text = base::read_file(file)) read(*text, file, depth + 1);
      }
    }
    globfree(&found);
  }

  void read(std::string_view text, const std::string& path, int depth) {
    if (depth > kIncludeDepth) return;
    auto folder = std::filesystem::path(path).parent_path();
    std::vector<std::string> blocks;  // what each open block puts before its lines
    std::string pending;
    for (auto raw : split(text, '\n')) {
      std::string line = base::trim(raw);
      if (line.ends_with('\\')) {
        pending += line.substr(0, line.size() - 1) + " ";
        continue;
      }
      line = pending + line;
      pending.clear();
      if (line.empty() || line.starts_with('#')) continue;
      if (line == "}") {
        if (!blocks.empty()) blocks.pop_back();
        continue;
      }
      std::string prefix;
      for (const auto& b : blocks) prefix += b + " ";
      if (line.ends_with('{')) {
        blocks.push_back(base::trim(line.substr(0, line.size() - 1)));
        continue;
      }
      std::string full = prefix + line;
      auto w = words(full);
      if (w.empty()) continue;
      // A variable's name is not replaced where it is set, only its value.
      if (w[0] == "set") {
        set_var(w, full);
        continue;
      }
      full = substitute(full);
      w = words(full);
      // Bindings of another mode, or of a bar, are not the default mode's.
      if (w[0] == "include" && w.size() >= 2) {
        include(base::trim(full.substr(full.find(w[1]))), folder, depth);
      } else if (w[0] == "bindsym") {
        binding(w, true);
      } else if (w[0] == "unbindsym") {
        binding(w, false);
      }
    }
  }
};

}  // namespace

std::set<std::string> config_bindings(std::string_view config_text, const std::string& config_path) {
  ConfigReader reader;
  reader.seen_files.insert(config_path);
  reader.read(config_text, config_path, 0);
  return reader.combos;
}

// Splits at the first and last colon, so an action may contain colons but a tag may not: "nop
// orvel:4711:a:b:down" gives tag 4711, action a:b and a press. With a single colon both searches
// find the same place, and the text is refused.
std::optional<BindingHit> parse_binding_command(std::string_view command) {
  if (!command.starts_with(kBindingPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kBindingPrefix.size());
  auto first = rest.find(':');
  auto last = rest.rfind(':');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  BindingHit hit;
  hit.tag = rest.substr(0, first);
  hit.action = rest.substr(first + 1, last - first - 1);
  std::string_view edge = rest.substr(last + 1);
  if (edge != "down" && edge != "up") return std::nullopt;
  if (hit.tag.empty() || hit.action.empty()) return std::nullopt;
  hit.down = edge == "down";
  return hit;
}

// sway reports a chord as a whole, so the single key events are rebuilt here. For ctrl and shift
// with a key, down gives Control with flag Control, Shift with both flags, then the key with both;
// up starts with the key.
std::vector<TapEvent> chord_tap_events(const std::vector<std::string>& keys, bool down) {
  std::vector<TapEvent> mods;
  KeyFlags flags = KeyFlags::NoFlags;
  for (const auto& m : kModifiers) {
    if (std::find(keys.begin(), keys.end(), m.name) == keys.end()) continue;
    flags |= m.flag;
    TapEvent e;
    e.type = TapEventType::FlagsChanged;
    e.keycode = m.key;
    e.flags = flags;
    mods.push_back(e);
  }
  std::optional<TapEvent> main;
  for (const auto& name : keys) {
    if (modifier_named(name)) continue;
    TapEvent e;
    e.flags = flags;
    if (auto button = mouse_button(name)) {
      e.type = down ? TapEventType::OtherMouseDown : TapEventType::OtherMouseUp;
      e.button = *button;
    } else if (const auto* row = key_named(name)) {
      e.type = down ? TapEventType::KeyDown : TapEventType::KeyUp;
      e.keycode = row->key;
    } else {
      // sway_combo refuses a chord with an unknown name, so a bound chord does not get here.
      continue;
    }
    main = e;
  }
  std::vector<TapEvent> out;
  if (down) {
    out = mods;
    if (main) out.push_back(*main);
    return out;
  }
  if (main) out.push_back(*main);
  // Released in reverse, each event holding the flags still down after it.
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
    TapEvent e = *it;
    // The stored flags add up to and include this modifier, so clearing its own bit leaves the
    // earlier ones: Shift's release still holds Control, and Control's release holds nothing.
    e.flags = static_cast<KeyFlags>(static_cast<std::uint64_t>(e.flags) & ~static_cast<std::uint64_t>(modifier_flag(e.keycode)));
    out.push_back(e);
  }
  return out;
}

// A focused workspace without windows is not a window node, so an empty workspace gives nullopt.
std::optional<SwayWindow> focused_window(const base::Json& tree) {
  std::optional<SwayWindow> out;
  each_window(tree, [&](const base::Json& node) {
    if (!out && node.value("focused", false)) out = window_from(node);
  });
  return out;
}

// A process can own several windows; the focused one is preferred, then the first in tree order.
std::optional<SwayWindow> window_of_pid(const base::Json& tree, std::int64_t pid) {
  if (auto f = focused_window(tree); f && f->pid == pid) return f;
  std::optional<SwayWindow> out;
  each_window(tree, [&](const base::Json& node) {
    if (out) return;
    auto w = window_from(node);
    if (w.pid == pid) out = w;
  });
  return out;
}

// The lock is held for the whole exchange, which keeps answers with their askers but lets one slow
// request delay other threads. The connection is made on first use and kept. A failed connect
// returns at once; the second attempt is for a connection that broke during a request. A command
// whose answer was lost is sent again, so it must bear running twice, as focus does.
base::Result<base::Json> SwayDesktop::ask(SwayMessage type, std::string_view payload) {
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ipc_) ipc_ = TRY(SwayIpc::connect(socket_path_));
    auto answer = ipc_->request(type, payload);
    if (answer) return answer;
    ipc_.reset();  // sway restarted, or the answer was cut: one new connection
    if (attempt == 1) return answer;
  }
  return base::fail("sway does not answer");
}

std::optional<RunningApp> SwayDesktop::frontmost_application() {
  auto tree = ask(SwayMessage::GetTree);
  if (!tree) return std::nullopt;
  auto w = focused_window(*tree);
  if (!w) return std::nullopt;
  RunningApp app;
  app.pid = w->pid;
  auto name = linux_desktop::process_name(w->pid);
  // The app_id stands in when the process name cannot be read; with neither, the app has just its
  // pid.
  if (!name && !w->app_id.empty()) name = w->app_id;
  if (name) app.localized_name = base::to_lower(*name);
  return app;
}

bool SwayDesktop::activate(std::int64_t pid) {
  // window_from gives pid 0 to a window without a usable one, so such a value must not reach the
  // criteria.
  if (pid <= 0) return false;
  auto answer = ask(SwayMessage::RunCommand, fmt::format("[pid={}] focus", pid));
  return answer && command_succeeded(*answer);
}

base::Result<void> SwayDesktop::open(const std::string& target) {
  return open_with_desktop(target);
}

std::vector<Screen> SwayDesktop::screens() {
  auto outputs = ask(SwayMessage::GetOutputs);
  if (!outputs || !outputs->is_array()) return {};
  std::vector<linux_desktop::PixelRect> monitors;
  double scale = 1.0;
  for (const auto& o : *outputs) {
    if (!o.is_object() || !o.value("active", false) || !o.contains("rect")) continue;
    const auto& r = o["rect"];
    double s = base::json_number(o.value("scale", base::Json(1.0))).value_or(1.0);
    if (!(s > 0)) s = 1.0;
    // scale has to belong to the monitor that ends up first: this takes the first active output's,
    // and a focused output found later replaces it.
    if (monitors.empty()) scale = s;
    // sway gives rects in logical units; the output's own scale turns them into pixels, so
    // 1920x1080 at scale 2 becomes 3840x2160.
    linux_desktop::PixelRect px{r.value("x", 0.0) * s, r.value("y", 0.0) * s, r.value("width", 0.0) * s,
                                r.value("height", 0.0) * s};
    // The focused output is where the person works: it goes first.
    if (o.value("focused", false)) {
      monitors.insert(monitors.begin(), px);
      scale = s;
    } else {
      monitors.push_back(px);
    }
  }
  return linux_desktop::screens_from_monitors(monitors, std::nullopt, scale);
}

std::optional<std::string> SwayDesktop::window_title_of(std::int64_t pid) {
  auto tree = ask(SwayMessage::GetTree);
  if (!tree) return std::nullopt;
  auto w = window_of_pid(*tree, pid);
  if (!w) return std::nullopt;
  return w->title;
}

// The tap: a "binding" subscription of its own, read until stop.
class SwayTap final : public EventTap {
 public:
  SwayTap(SwayTapService& service, std::unique_ptr<SwayIpc> events, TapCallback callback)
      : service_(service), events_(std::move(events)), callback_(std::move(callback)) {}
  // Gives the chords back to other programs when the tap ends.
  ~SwayTap() override { service_.unbind_all(); }

  void set_enabled(bool on) override { enabled_ = on; }
  // Sway binds the chords themselves (set_chords); a grab is refused where the
  // person's own configuration binds the chord.
  std::vector<TapGrab> set_grabs(const std::vector<TapGrab>& grabs) override {
    std::vector<TapGrab> refused;
    for (const auto& g : grabs) {
      if (g.key != Key::Unknown && !g.any_modifiers && service_.person_binds(g.key, g.modifiers)) refused.push_back(g);
    }
    return refused;
  }

  void on_holders_changed(std::function<void()> changed) override { holders_changed_ = std::move(changed); }

  void run(std::stop_token stop) override {
    while (!stop.stop_requested()) {
      auto e = events_->next_event(200ms);
      if (!e) {
        base::log_line(fmt::format("hooks: sway bindings stopped: {}", e.error()));
        return;
      }
      if (!*e) continue;
      if ((*e)->type == kSwayWorkspaceEvent) {
        auto parsed = base::parse_json((*e)->payload);
        if (parsed && parsed->is_object() && parsed->value("change", "") == "reload") {
          service_.rebind_after_reload();
          if (holders_changed_) holders_changed_();
        }
        continue;
      }
      if ((*e)->type != kSwayBindingEvent || !enabled_) continue;
      handle((*e)->payload);
    }
  }

 private:
  void handle(const std::string& payload) {
    auto parsed = base::parse_json(payload);
    if (!parsed || !parsed->is_object()) return;
    // On a non-const object a missing key yields a null value, which the is_object test below
    // turns away.
    const auto& binding = (*parsed)["binding"];
    if (!binding.is_object() || !binding.contains("command") || !binding["command"].is_string()) return;
    auto hit = parse_binding_command(binding["command"].get<std::string>());
    // sway sends binding events to all subscribers, so those of another process are told apart by
    // the tag.
    if (!hit || hit->tag != service_.tag()) return;
    // A new action starts as not held, so a release without a press before it is dropped as well.
    bool& held = down_[hit->action];
    // A second press before the release is a repeat that --no-repeat let by.
    if (hit->down == held) return;
    held = hit->down;
    // The keys are looked up by action because the event's nop text does not carry them.
    for (const auto& event : chord_tap_events(service_.chord_keys(hit->action), hit->down)) callback_(event);
  }

  SwayTapService& service_;
  std::unique_ptr<SwayIpc> events_;
  TapCallback callback_;
  std::atomic<bool> enabled_{true};
  std::function<void()> holders_changed_;  // set before run, called on its thread
  std::map<std::string, bool> down_;
};

// The process id as tag keeps the bindings of two running instances apart.
SwayTapService::SwayTapService(std::string socket_path, std::string state_file)
    : socket_path_(std::move(socket_path)), state_file_(std::move(state_file)), tag_(std::to_string(getpid())) {}

SwayTapService::~SwayTapService() { unbind_all(); }

// The caller holds mutex_, as ipc_ is shared. A failed connect gives up on the remaining commands,
// while a failed request drops the connection and lets the next command open a new one.
void SwayTapService::run_commands(const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    if (!ipc_) {
      auto made = SwayIpc::connect(socket_path_);
      if (!made) return;
      ipc_ = std::move(*made);
    }
    auto answer = ipc_->request(SwayMessage::RunCommand, command);
    if (!answer) ipc_.reset();
  }
}

// The file mirrors unbinds_, so that a later run can clear bindings this one leaves in sway. An
// empty list removes the file, and an empty path turns the record off.
void SwayTapService::remember_unbinds() {
  if (state_file_.empty()) return;
  std::error_code ec;
  if (unbinds_.empty()) {
    std::filesystem::remove(state_file_, ec);
    return;
  }
  std::ofstream out(state_file_, std::ios::trunc);
  for (const auto& u : unbinds_) out << u << '\n';
}

// Before a tap exists the chords are just stored, and create_tap binds them. bind_current takes
// mutex_ itself, so it is called after the inner scope has released the lock.
void SwayTapService::set_chords(const std::vector<TapChord>& chords) {
  bool rebind = false;
  {
    std::lock_guard lock(mutex_);
    chords_ = chords;
    rebind = bound_;
  }
  if (rebind) bind_current();
}

void SwayTapService::read_person_bindings() {
  auto ask = [&](SwayMessage type) -> std::optional<base::Json> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ipc_) {
        auto made = SwayIpc::connect(socket_path_);
        if (!made) return std::nullopt;
        ipc_ = std::move(*made);
      }
      if (auto answer = ipc_->request(type); answer && answer->is_object()) return *answer;
      ipc_.reset();
    }
    return std::nullopt;
  };
  auto version = ask(SwayMessage::GetVersion);
  auto config = ask(SwayMessage::GetConfig);
  if (!config || !config->contains("config") || !(*config)["config"].is_string()) {
    base::log_line("hooks: sway gave no config; chords its bindings hold cannot be told apart");
    return;
  }
  std::string path;
  if (version && version->contains("loaded_config_file_name") && (*version)["loaded_config_file_name"].is_string()) {
    path = (*version)["loaded_config_file_name"].get<std::string>();
  }
  person_ = config_bindings((*config)["config"].get<std::string>(), path);
}

bool SwayTapService::person_binds(Key key, KeyFlags modifiers) {
  std::lock_guard lock(mutex_);
  auto combo = canonical_combo(key, modifiers);
  return !combo.empty() && person_.contains(combo);
}

void SwayTapService::rebind_after_reload() {
  std::lock_guard lock(mutex_);
  // sway dropped Orvel's bindings; unbinding them again could hit the person's new ones.
  unbinds_.clear();
  read_person_bindings();
  if (!bound_) return;
  bind_locked();
  base::log_line("hooks: sway read its config again; Orvel's hot keys are bound again");
}

void SwayTapService::bind_current() {
  std::lock_guard lock(mutex_);
  bind_locked();
}

void SwayTapService::bind_locked() {
  run_commands(unbinds_);
  unbinds_.clear();
  std::vector<std::string> binds;
  std::vector<std::string> combos;
  for (const auto& chord : chords_) {
    auto b = chord_bindings(tag_, chord);
    if (!b) {
      // An empty setting is no chord; anything else is worth a line.
      if (!(chord.keys.size() == 1 && chord.keys.front().empty())) {
        base::log_line(fmt::format("hooks: {} is not bound: {}", chord.action, b.error()));
      }
      continue;
    }
    // A chord of the person's own config stays theirs (the hot keys show it as taken).
    if (person_.contains(canonical_combo(b->unbind.front().substr(b->unbind.front().rfind(' ') + 1)))) continue;
    // Two settings on one chord: the first keeps it, as the matcher's order does.
    if (std::find(combos.begin(), combos.end(), b->unbind.front()) != combos.end()) continue;
    combos.push_back(b->unbind.front());
    binds.insert(binds.end(), b->bind.begin(), b->bind.end());
    unbinds_.insert(unbinds_.end(), b->unbind.begin(), b->unbind.end());
  }
  run_commands(binds);
  bound_ = true;
  remember_unbinds();
}

// Can be called repeatedly: the tap's and the service's destructors both do, and the later call
// finds an empty list.
void SwayTapService::unbind_all() {
  std::lock_guard lock(mutex_);
  run_commands(unbinds_);
  unbinds_.clear();
  bound_ = false;
  remember_unbinds();
}

// Returns a copy, so the lock is free again before the tap runs its callback. An unknown action
// gives an empty list, which produces no events.
std::vector<std::string> SwayTapService::chord_keys(const std::string& action) {
  std::lock_guard lock(mutex_);
  for (const auto& c : chords_) {
    if (c.action == action) return c.keys;
  }
  return {};
}

base::Result<std::unique_ptr<EventTap>> SwayTapService::create_tap(std::uint64_t, TapCallback callback) {
  auto events = TRY(SwayIpc::connect(socket_path_));
  // The workspace events hold the one that says sway read its config again.
  auto answer = TRY(events->request(SwayMessage::Subscribe, R"(["binding","workspace"])"));
  if (!answer.is_object() || !answer.value("success", false)) return base::fail("sway refused the subscription");
  {
    std::lock_guard lock(mutex_);
    read_person_bindings();
    // What a run that died left behind goes first, unless the person's config binds it now.
    std::ifstream in(state_file_);
    std::vector<std::string> stale;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("unbindsym ")) continue;
      if (person_.contains(canonical_combo(line.substr(line.rfind(' ') + 1)))) continue;
      stale.push_back(line);
    }
    run_commands(stale);
  }
  bind_current();
  return std::unique_ptr<EventTap>(new SwayTap(*this, std::move(events), std::move(callback)));
}

}  // namespace platform::wayland
