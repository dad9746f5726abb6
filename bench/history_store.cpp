// The hub reads the history on its main thread: one page of a search and the
// statistics must stay well under 30 ms on a history of 100,000 rows; one
// insert of the controller under 2 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "big_history.h"
#include "history/history.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100'000;

// A data folder with kRows rows over about a year, every tenth one holding "needle".
bench::BigHistory& big() {
  static bench::BigHistory h(kRows, [](int i) {
    return bench::BenchRow{1'700'000'000.0 + i * 315.0, 3.5,
                           fmt::format("dictation number {} about the quarterly plan and {} more words to read", i,
                                       i % 10 == 0 ? "needle" : "hay")};
  });
  return h;
}

void BM_SearchPage(benchmark::State& state) {
  const auto& dir = big().dir();
  for (auto _ : state) {
    auto db = history::open_history(dir);
    auto rows = history::history_search(*db, "needle", state.range(0), 301);
    if (!rows || rows->size() != 301) state.SkipWithError("short page");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchPage)->Arg(0)->Arg(3000)->Unit(benchmark::kMillisecond);

// The statistics helpers: the distinct local days, today's number and the streak.
void BM_Statistics(benchmark::State& state) {
  const auto& dir = big().dir();
  for (auto _ : state) {
    auto db = history::open_history(dir);
    auto days = history::distinct_local_days(*db);
    auto today = history::local_day_number(*db, base::system_clock().unix_seconds_with_fraction());
    if (!days || !today || days->size() < 300) state.SkipWithError("no days");
    benchmark::DoNotOptimize(history::day_streak(*days, *today));
  }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond);

// The insert itself on an open connection.
void BM_Insert(benchmark::State& state) {
  auto db = history::open_history(big().dir());
  for (auto _ : state) {
    auto id = history::history_insert(*db, "slack", "raw words", 2.0, "Text words.", "");
    if (!id) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond);

// Any other operation that writes: open, insert, close (the close of the last
// connection folds the log into the database and flushes it).
void BM_OpenInsertClose(benchmark::State& state) {
  const auto& dir = big().dir();
  for (auto _ : state) {
    auto db = history::open_history(dir);
    auto id = history::history_insert(*db, "slack", "raw words", 2.0, "Text words.", "");
    if (!id) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_OpenInsertClose)->Unit(benchmark::kMillisecond);

// What the controller does per dictation on its way to the paste: the row on
// the connection kept for it, no checkpoint on the way.
void BM_DictationRow(benchmark::State& state) {
  const auto& dir = big().dir();
  for (auto _ : state) {
    auto id = history::history_insert_dictation(dir, "slack", "raw words", 2.0, "Text words.", "");
    if (!id) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_DictationRow)->Unit(benchmark::kMillisecond);

}  // namespace
