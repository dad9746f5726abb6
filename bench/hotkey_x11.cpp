// The hold chord's key press to Start on the controller channel, through the
// real X11 tap (raw events and the chord's grab), on the X display in DISPLAY
// (bench/x11_key_cost.sh runs it under Xvfb with a window manager). Ctrl and
// Alt stay down; each iteration presses Space through XTest, as a keyboard
// would, times the Start, and lets go again for the Stop.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/event_tap.h"
#include "platform/linux/x11.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::linux_desktop::open_display;
using platform::linux_desktop::take_error;

// Whether another client is refused Ctrl+Alt+Space: then the tap holds it.
bool chord_held(Display* d) {
  KeyCode space = XKeysymToKeycode(d, XK_space);
  XGrabKey(d, space, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  if (take_error(d) != 0) return true;
  XUngrabKey(d, space, ControlMask | Mod1Mask, DefaultRootWindow(d));
  XSync(d, False);
  return false;
}

void BM_X11HoldChordToStart(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no X display (run bench/x11_key_cost.sh)");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / ("orvel-bench-hotkey-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  auto poster = open_display();
  if (!poster) {
    state.SkipWithError(poster.error().c_str());
    return;
  }
  Display* d = poster->get();
  platform::set_event_tap_service(std::make_shared<platform::linux_desktop::X11EventTapService>());
  hotkeys::keys_on() = true;
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  hotkeys::ShortcutTexts texts{"ctrl+alt+space", "", "ctrl+windows+space", "ctrl+alt+v", "ctrl+alt+c", "ctrl+alt+p"};
  hotkeys::fill_hook_state(tx, hotkeys::chords_from_texts(texts));
  hotkeys::set_shortcut_texts(texts);
  std::jthread tap([](std::stop_token stop) { hotkeys::event_tap_thread(stop, base::system_clock()); });
  auto deadline = Clock::now() + 10s;
  while (!chord_held(d) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!chord_held(d)) {
    state.SkipWithError("the tap did not take the chord");
    return;
  }
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), alt = XKeysymToKeycode(d, XK_Alt_L);
  KeyCode space = XKeysymToKeycode(d, XK_space);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  XFlush(d);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    XTestFakeKeyEvent(d, space, True, CurrentTime);
    XFlush(d);
    auto start = rx.recv_for(2s);
    auto took = Clock::now() - t0;
    if (!start || *start.value != runtime::HotkeyAction::Start) {
      state.SkipWithError("no Start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    XTestFakeKeyEvent(d, space, False, CurrentTime);
    XFlush(d);
    auto stop = rx.recv_for(2s);
    if (!stop) {
      state.SkipWithError("no Stop");
      break;
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  }
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
  tap = {};
  hotkeys::clear_hook_state();
  platform::set_event_tap_service(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_X11HoldChordToStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
