// The hub's commands run on the main loop, which the bar shares. Goals on a
// history of 100,000 rows: hub_stats under 30 ms after a new dictation,
// hub_pulse (polled every second) under 5 ms, hub_info under 1 ms, and a
// hub_history page at offset 3000 under 30 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "config/config.h"
#include "big_history.h"
#include "history/history.h"
#include "hub/hub.h"
#include "platform/sim/sim_desktop.h"

namespace {

constexpr int kRows = 100'000;

// A settled data folder with kRows dictations of 12 to 40 words, one every 10
// minutes up to now (about two years), every tenth one holding "needle".
bench::BigHistory& big() {
  static const double now = base::system_clock().unix_seconds_with_fraction();
  static bench::BigHistory h(kRows, [](int i) {
    std::string text = fmt::format("dictation {} about the quarterly plan with {}", i, i % 10 ? "hay" : "needle");
    for (int w = 0; w < i % 29; ++w) text += " word";
    return bench::BenchRow{now - (kRows - i) * 600.0, 4.0 + i % 7, std::move(text)};
  });
  static const bool settled = [] {
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    platform::install_sim_desktop();
    return static_cast<bool>(config::update_config([](config::Config& c) { c.onboarding = "done"; }));
  }();
  if (!settled) std::abort();
  return h;
}

// One dictation lands, then the page asks for the statistics.
void BM_HubStatsAfterADictation(benchmark::State& state) {
  auto db = history::open_history(big().dir());
  if (!db || !hub::hub_stats()) state.SkipWithError("no statistics");
  for (auto _ : state) {
    state.PauseTiming();
    if (!history::history_insert(*db, "slack", "raw", 5.0, "a new dictation of seven words here", "")) {
      state.SkipWithError("insert failed");
    }
    state.ResumeTiming();
    auto stats = hub::hub_stats();
    if (!stats) state.SkipWithError("no statistics");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HubStatsAfterADictation)->Unit(benchmark::kMillisecond);

// The first call of a process, and the one after a retry: every row counted.
void BM_HubStatsCountingEveryRow(benchmark::State& state) {
  big();
  for (auto _ : state) {
    hub::forget_word_total();
    auto stats = hub::hub_stats();
    if (!stats) state.SkipWithError("no statistics");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HubStatsCountingEveryRow)->Unit(benchmark::kMillisecond);

void BM_HubPulse(benchmark::State& state) {
  big();
  for (auto _ : state) {
    std::string marker = hub::hub_pulse();
    if (marker.empty()) state.SkipWithError("no marker");
    benchmark::DoNotOptimize(marker);
  }
}
BENCHMARK(BM_HubPulse)->Unit(benchmark::kMillisecond);

// The one aggregate statement the pulse replaces, for comparison.
void BM_PulseAsOneAggregate(benchmark::State& state) {
  big();
  for (auto _ : state) {
    auto db = history::open_history(big().dir());
    auto stmt = db->prepare("select coalesce(max(id),0), count(*) from history");
    if (!stmt || !stmt->step()) state.SkipWithError("no marker");
    benchmark::DoNotOptimize(stmt);
  }
}
BENCHMARK(BM_PulseAsOneAggregate)->Unit(benchmark::kMillisecond);

void BM_HubInfo(benchmark::State& state) {
  big();
  for (auto _ : state) benchmark::DoNotOptimize(hub::hub_info());
}
BENCHMARK(BM_HubInfo)->Unit(benchmark::kMicrosecond);

void BM_HubHistoryPage(benchmark::State& state) {
  big();
  const char* query = state.range(1) ? "needle" : "";
  for (auto _ : state) {
    auto page = hub::hub_history(query, state.range(0));
    if (!page || (*page)["rows"].size() != 300) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HubHistoryPage)->Args({0, 0})->Args({3000, 0})->Args({3000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
