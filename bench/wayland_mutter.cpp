// The GNOME session clipboard on a headless mutter (no XWayland): the two
// clipboard steps before every paste's keystroke. A write (clear, text,
// concealed type, each waited for until mutter names Orvel the owner) and the
// snapshot of another client's text (one SelectionRead answered by that client).
// The paste of a dictation's text into a GTK entry, from the call to the text
// in the entry: with the remote-desktop session opened by the paste's own
// stroke (arg 0), and opened when the dictation started, a second before (arg 1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "clipboard/clipboard.h"
#include "platform/pasteboard.h"
#include "platform/sim/sim_desktop.h"
#include "platform/wayland/gnome_input.h"
#include "platform/wayland/mutter_clipboard.h"
#include "support/scoped_env.h"
#include "support/wayland_session.h"

namespace {

using platform::wayland::MutterClipboard;

// The environment of the private mutter, for the length of one benchmark.
struct OnMutter {
  std::list<support::ScopedEnv> env;
  std::string skip;
  OnMutter() {
    auto& m = wayland_test::mutter_session();
    skip = m.skip + m.error;
    if (!skip.empty()) return;
    env.emplace_back("XDG_RUNTIME_DIR", m.runtime_dir);
    env.emplace_back("WAYLAND_DISPLAY", m.wayland_display);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", m.bus_address);
    env.emplace_back("DISPLAY", nullptr);
  }
};

void BM_MutterClipboardWrite(benchmark::State& state) {
  OnMutter on;
  if (!on.skip.empty()) return state.SkipWithError(on.skip.c_str());
  platform::install_sim_desktop();
  auto clipboard = MutterClipboard::start();
  if (!clipboard) return state.SkipWithError(clipboard.error().c_str());
  platform::set_pasteboard(*clipboard);
  for (auto _ : state) {
    if (!clipboard::clipboard_set_text("dictated text")) return state.SkipWithError("the write failed");
  }
  platform::install_sim_desktop();
}
BENCHMARK(BM_MutterClipboardWrite)->Unit(benchmark::kMillisecond);

void BM_MutterSnapshotOfAnotherClient(benchmark::State& state) {
  OnMutter on;
  if (!on.skip.empty()) return state.SkipWithError(on.skip.c_str());
  platform::install_sim_desktop();
  // Started once: the benchmark body runs more than once, and a closing
  // session hands the clipboard to mutter's own copy.
  static auto other = MutterClipboard::start();
  static auto orvel = MutterClipboard::start();
  if (!other || !orvel) return state.SkipWithError("no session clipboard");
  auto before = (*orvel)->change_count();
  if (!(*other)->set_string(platform::kPlainTextType, "copied elsewhere")) return state.SkipWithError("no copy");
  if (!wayland_test::eventually([&] { return (*orvel)->change_count() != before; })) {
    return state.SkipWithError("the other client's copy did not count");
  }
  platform::set_pasteboard(*orvel);
  for (auto _ : state) {
    auto snapshot = clipboard::clipboard_save();
    if (snapshot.items.empty()) return state.SkipWithError("nothing read");
    benchmark::DoNotOptimize(snapshot);
  }
  platform::install_sim_desktop();
}
BENCHMARK(BM_MutterSnapshotOfAnotherClient)->Unit(benchmark::kMillisecond);

void BM_GnomePasteToText(benchmark::State& state) {
  using namespace std::chrono_literals;
  OnMutter on;
  if (!on.skip.empty()) return state.SkipWithError(on.skip.c_str());
  auto tool = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "linux_entry";
  if (!std::filesystem::exists(tool)) return state.SkipWithError("linux_entry was not built");
  auto sim = platform::install_sim_desktop();
  sim->set_frontmost(sim->add_app("gedit", "untitled"));
  auto clipboard = MutterClipboard::start();
  if (!clipboard) return state.SkipWithError(clipboard.error().c_str());
  platform::set_pasteboard(*clipboard);
  auto keys = std::make_shared<platform::wayland::GnomeRemoteInput>();
  platform::set_key_poster(keys);
  auto out = std::filesystem::temp_directory_path() / ("orvel-bench-gnome-paste-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  wayland_test::Child entry({tool.string(), "--title", "Orvel bench GNOME paste", "--out", out.string()},
                            {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  // The entry has the focus once a stroke reaches it.
  bool focused = false;
  for (int i = 0; i < 30 && !focused; ++i) {
    if (!std::filesystem::exists(out)) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    (void)clipboard::paste_text("x", false, base::system_clock());
    focused = wayland_test::eventually([&] { return std::filesystem::file_size(out) > 0; }, 1s);
  }
  if (!focused) return state.SkipWithError("no stroke reached the entry");
  std::this_thread::sleep_for(1500ms);  // that paste's session ends
  int n = 0;
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(0) == 1) keys->expect_paste(true);
    std::this_thread::sleep_for(1s);  // the person speaks
    state.ResumeTiming();
    auto seconds = wayland_test::paste_to_text_seconds(fmt::format(" w{}", n++), out.string());
    keys->expect_paste(false);
    if (!seconds) return state.SkipWithError("the text did not arrive");
    times.push_back(*seconds);
    state.SetIterationTime(*seconds);
    std::this_thread::sleep_for(1500ms);  // the session ends before the next dictation
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2] * 1000;
  platform::install_sim_desktop();
  std::filesystem::remove(out);
}
BENCHMARK(BM_GnomePasteToText)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
