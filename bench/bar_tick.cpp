// One tick of the bar render thread: the view from the state, its JSON, and the
// dedupe of an unchanged push. Goal: well under 0.2 ms per tick.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "bar/render.h"
#include "bar/view.h"
#include "webshell/fake.h"

namespace {

void BM_bar_view_json(benchmark::State& state) {
  bar::ViewInputs in;
  in.phase = bar::BarPhase::listening(true);
  in.hold_to_talk = "ctrl+windows+space";
  in.levels = bar::meter_levels(std::vector<float>(12, 0.02f));
  for (auto _ : state) {
    std::string json = bar::bar_view_json(bar::bar_view(in));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_bar_view_json);

void BM_bar_tick(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvel-bench-bar-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  webshell::FakeApp app;
  (void)app.create_window({.label = "bar", .width = 660, .height = 300});
  app.set_cursor(webshell::PointF{10, 10});
  base::FakeClock clock;
  bar::bar_set_phase(state.range(0) ? bar::BarPhase::idle() : bar::BarPhase::thinking(), clock);
  {
    bar::BarTicker ticker(app, std::nullopt, clock);
    for (auto _ : state) {
      clock.advance(std::chrono::milliseconds(50));  // settings re-read every 20th tick, as in the program
      benchmark::DoNotOptimize(ticker.tick());
    }
  }
  bar::bar_set_phase(bar::BarPhase::idle(), clock);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_bar_tick)->Arg(1)->Arg(0)->ArgName("idle");

}  // namespace
