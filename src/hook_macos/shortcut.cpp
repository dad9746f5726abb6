/*
 * Records the keys pressed during a shortcut capture and converts chords between key lists and
 * text joined with "+". One process-wide capture sits behind a mutex: shortcut_capture starts or
 * drops it, and capture_key feeds it key events and answers whether it took them.
 */
#include "hook_macos/shortcut.h"

#include <algorithm>
#include <mutex>

#include "base/unicode.h"
#include "main/jobs.h"

namespace hook {

namespace {

// Counted from the start of the capture; key presses do not extend it, and expiry is noticed at
// the next key event.
constexpr auto capture_lifetime = std::chrono::seconds(60);

struct ProcessCapture {
  std::mutex mutex;
  std::optional<ShortcutCapture> capture;
};

ProcessCapture& process_capture() {
  static ProcessCapture p;
  return p;
}

}  // namespace

// Keys collects the chord while held tracks what is still down. Pressing A and B, then releasing A
// and B, leaves both in keys and sets done at the second release.
bool capture_key_in(std::optional<ShortcutCapture>& capture, std::string_view raw_name, bool down,
                    base::MonoTime now) {
  if (!capture) return false;
  if (now - capture->started >= capture_lifetime) {
    capture.reset();
    return false;
  }
  auto& c = *capture;
  std::string name = normalize_key_name(raw_name);
  if (!down) {
    c.held.erase(name);
    // The release of a key pressed before the capture began finds keys empty and does not finish
    // it.
    if (c.held.empty() && !c.keys.empty()) c.done = true;
    return true;
  }
  if (name == "esc") {
    c.cancelled = true;
    return true;
  }
  // The first press after a finished chord starts a new one instead of adding to it.
  if (c.done || (c.held.empty() && !c.keys.empty())) {
    c.keys.clear();
    c.done = false;
  }
  c.held.insert(name);
  // Auto-repeat sends further downs for a held key; it is listed once.
  if (std::ranges::find(c.keys, name) == c.keys.end()) c.keys.push_back(name);
  return true;
}

bool capture_key(std::string_view name, bool down) {
  auto& p = process_capture();
  std::lock_guard lock(p.mutex);
  return capture_key_in(p.capture, name, down, base::system_clock().now());
}

std::string format_chord(const std::vector<std::string>& names) {
  std::vector<std::string> seen;
  for (const auto& n : names) {
    std::string name = normalize_key_name(base::trim(n));
    if (name.empty() || std::ranges::find(seen, name) != seen.end()) continue;
    seen.push_back(std::move(name));
  }
  std::vector<std::string> ordered;
  // Modifiers follow the order of modifier_names, not the order pressed; other keys keep their
  // first-seen order.
  for (auto mod : modifier_names) {
    if (std::ranges::find(seen, mod) != seen.end()) ordered.emplace_back(mod);
  }
  for (const auto& n : seen) {
    if (!is_modifier_name(n)) ordered.push_back(n);
  }
  std::string out;
  for (const auto& n : ordered) {
    if (!out.empty()) out += '+';
    out += n;
  }
  return out;
}

// Empty pieces are dropped, so "a++b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> split_chord_keys(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto cut = text.find('+');
    std::string piece = base::trim(text.substr(0, cut));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

base::Json shortcut_capture(bool on) {
  auto& p = process_capture();
  std::lock_guard lock(p.mutex);
  p.capture.reset();
  if (on) p.capture = ShortcutCapture{.started = base::system_clock().now()};
  return nullptr;
}

base::Json shortcut_test_feed(std::string_view name, bool down) {
  if (orvel::demo_flag()) capture_key(name, down);
  return nullptr;
}

}  // namespace hook
