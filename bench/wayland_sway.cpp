// The Wayland desktop on a headless sway: the frontmost-app read that each
// dictation's Start makes (within its 300 ms budget for the field), activation
// by pid (checked 80 ms after the request), and a bound hot key's press to
// Start on the controller channel. A paste into a GTK entry, from the call to
// the text in the entry, with the person's clipboard empty and with text on it
// (the two should take the same time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/clock.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "platform/event_tap.h"
#include "platform/sim/sim_desktop.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/sway.h"
#include "platform/wayland/virtual_keyboard.h"
#include "runtime/jobs.h"
#include "support/wayland_session.h"

namespace {

using namespace std::chrono_literals;
using namespace wayland_test;
using platform::wayland::SwayDesktop;

// Goes from the running binary's own path rather than the working directory: /x/bench/sway gives
// /x, then /x/tests/linux_entry. The two directories must therefore stay siblings in the build
// tree.
std::string entry_tool() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "linux_entry")
      .string();
}

Child start_window(const std::string& title) {
  return Child({entry_tool(), "--title", title},
               {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
}

// On false the state already carries its skip message, so the caller has to return at once without
// entering its timing loop.
bool session_ready(benchmark::State& state) {
  auto& sway = sway_session();
  if (!sway.skip.empty() || !sway.error.empty()) {
    state.SkipWithError((sway.skip + sway.error).c_str());
    return false;
  }
  if (!std::filesystem::exists(entry_tool())) {
    state.SkipWithError("linux_entry was not built");
    return false;
  }
  return true;
}

void BM_SwayFrontmostRead(benchmark::State& state) {
  if (!session_ready(state)) return;
  SwayDesktop desktop(sway_session().swaysock);
  auto window = start_window("Orvel bench front");
  // Waits until the new window is in front, so the loop times reads that have a real application
  // to find. A failed read becomes a default RunningApp, whose pid is simply compared like any
  // other.
  eventually([&] { return desktop.frontmost_application().value_or(platform::RunningApp{}).pid == window.pid(); },
             15s);
  for (auto _ : state) benchmark::DoNotOptimize(desktop.frontmost_application());
}
BENCHMARK(BM_SwayFrontmostRead)->Unit(benchmark::kMillisecond);

void BM_SwayActivationLands(benchmark::State& state) {
  if (!session_ready(state)) return;
  SwayDesktop desktop(sway_session().swaysock);
  auto first = start_window("Orvel bench first");
  auto second = start_window("Orvel bench second");
  auto front = [&] { return desktop.frontmost_application().value_or(platform::RunningApp{}).pid; };
  eventually([&] { return front() == second.pid(); }, 15s);
  // The second window was opened last and is in front by now, so the first target is the other
  // one. Alternating makes each activation a real change of focus.
  bool to_first = true;
  for (auto _ : state) {
    pid_t target = to_first ? first.pid() : second.pid();
    auto start = std::chrono::steady_clock::now();
    desktop.activate(target);
    // Polls without sleeping, so the measured time is no coarser than one frontmost read. The 2 s
    // cap ends the wait when focus does not move, and such a round is recorded at about 2 s.
    while (front() != target && std::chrono::steady_clock::now() - start < 2s) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    to_first = !to_first;
  }
}
BENCHMARK(BM_SwayActivationLands)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SwayHotKeyToStart(benchmark::State& state) {
  if (!session_ready(state)) return;
  auto keyboard = platform::wayland::VirtualKeyboard::start();
  if (!keyboard) {
    state.SkipWithError(keyboard.error().c_str());
    return;
  }
  platform::install_sim_desktop();
  auto dir = std::filesystem::temp_directory_path() / ("orvel-bench-sway-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_FORCE_KEYS", "1", 1);
  auto taps = std::make_shared<platform::wayland::SwayTapService>(sway_session().swaysock, (dir / "b").string());
  // The service has to be in place before start_hooks runs, since the hooks are meant to bind
  // through this one.
  platform::set_event_tap_service(taps);
  auto window = start_window("Orvel bench keys");
  config::Config cfg;
  cfg.hold_to_talk = "f9";
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  {
    // What start_hooks returns lives until the inner block closes, so it is destroyed before the
    // hook state is cleared and the tap service is taken away. The receiver is declared outside
    // and outlives it.
    auto threads = hotkeys::start_hooks(std::move(tx), cfg);
    std::this_thread::sleep_for(1s);  // the tap binds on its own thread
    platform::KeyEvent f9;
    f9.key_code = platform::Key::F9;
    for (auto _ : state) {
      f9.type = platform::KeyEventType::KeyDown;
      auto start = std::chrono::steady_clock::now();
      (*keyboard)->post(f9);
      auto got = rx.recv_for(2s);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!got || got.value != runtime::HotkeyAction::Start) {
        state.SkipWithError("no Start came");
        // Leaves the loop instead of returning, so that the cleanup below still runs.
        break;
      }
      // The release comes after the time has been recorded. Its Stop is taken off the channel
      // here, otherwise the next round would receive it in place of Start.
      f9.type = platform::KeyEventType::KeyUp;
      (*keyboard)->post(f9);
      (void)rx.recv_for(2s);  // its Stop
    }
  }
  hotkeys::clear_hook_state();
  platform::set_event_tap_service(nullptr);
  ::unsetenv("VESK_FORCE_KEYS");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SwayHotKeyToStart)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0: the clipboard is empty; 1: it holds another client's text.
void BM_SwayPasteToText(benchmark::State& state) {
  if (!session_ready(state)) return;
  platform::install_sim_desktop();
  auto clipboard = platform::wayland::DataControlClipboard::start();
  auto keyboard = platform::wayland::VirtualKeyboard::start();
  if (!clipboard || !keyboard) return state.SkipWithError("no data-control or virtual keyboard");
  platform::set_pasteboard(*clipboard);
  platform::set_key_poster(*keyboard);
  auto desktop = std::make_shared<SwayDesktop>(sway_session().swaysock);
  platform::set_workspace(desktop);
  auto out = std::filesystem::temp_directory_path() / ("orvel-bench-paste-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  Child entry({entry_tool(), "--title", "Orvel bench paste", "--out", out.string()},
              {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  eventually([&] { return desktop->frontmost_application().value_or(platform::RunningApp{}).pid == entry.pid(); }, 15s);
  std::this_thread::sleep_for(300ms);
  if (state.range(0) == 0) {
    (void)run({"wl-copy", "--clear"});
  } else {
    (void)run({"wl-copy", "the person's text"});
  }
  std::this_thread::sleep_for(200ms);
  int n = 0;
  std::vector<double> times;
  for (auto _ : state) {
    auto seconds = paste_to_text_seconds(fmt::format(" w{}", n++), out.string());
    if (!seconds) return state.SkipWithError("the text did not arrive");
    times.push_back(*seconds);
    state.SetIterationTime(*seconds);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2] * 1000;
  std::filesystem::remove(out);
  platform::install_sim_desktop();
}
BENCHMARK(BM_SwayPasteToText)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
