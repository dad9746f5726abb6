// The GNOME session clipboard on a headless mutter (no XWayland): the two
// clipboard steps before every paste's keystroke. A write (clear, text,
// concealed type, each waited for until mutter names Orvel the owner) and the
// snapshot of another client's text (one SelectionRead answered by that client).

#include <benchmark/benchmark.h>

#include <list>

#include "clipboard/clipboard.h"
#include "platform/pasteboard.h"
#include "platform/sim/sim_desktop.h"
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

}  // namespace
