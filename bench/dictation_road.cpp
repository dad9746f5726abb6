// Key-up to the paste keystroke on the simulated desktop, with the fake relay
// answering at once. Of the goal (60 ms), 50 ms is paste's own wait before it
// presses Command-V.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "e2e/road.h"

namespace {

void BM_KeyUpToPasteKeystroke(benchmark::State& state) {
  road::Road r;
  if (!r.speech_ok) {
    state.SkipWithError("no speech (espeak-ng missing?)");
    return;
  }
  std::atomic<std::int64_t> pasted_at{0};
  // Forward every posted event to the tap as before, and note the Command-V press.
  r.desktop->set_post_observer([&](const platform::KeyEvent& e) {
    if (e.type == platform::KeyEventType::KeyDown && e.key_code == platform::Key::V) {
      pasted_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    platform::sim::deliver_event(platform::sim::tap_event_from(e));
  });
  for (auto _ : state) {
    pasted_at.store(0);
    r.press_chord();
    r.wait_speech_played();
    auto key_up = std::chrono::steady_clock::now();
    r.release_chord();
    if (!r.wait_for([&] { return pasted_at.load() != 0; }, std::chrono::seconds(20))) {
      state.SkipWithError("nothing was pasted");
      return;
    }
    auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pasted_at.load()));
    state.SetIterationTime(std::chrono::duration<double>(at - key_up).count());
    // Let the paste finish (clipboard restore) before the next round.
    r.wait_for([&] { return r.phase() == bar::BarPhase::idle(); });
  }
}
BENCHMARK(BM_KeyUpToPasteKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
