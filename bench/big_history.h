#pragma once
// A scratch data folder with a large history for the benchmarks: the rows that
// `make(i)` gives, in one transaction, removed with the folder at the end.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "history/history.h"

namespace bench {

struct BenchRow {
  double ts;
  double seconds;
  std::string text;  // also the raw transcript
};

class BigHistory {
 public:
  BigHistory(int rows, const std::function<BenchRow(int)>& make) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    auto db = history::open_history(dir_);
    if (!db) std::abort();
    auto tx = history::Transaction::begin(*db);
    auto insert = db->prepare(
        "insert into history (ts, app, seconds, raw, text, audio) values (?1, 'slack', ?2, ?3, ?3, '')");
    if (!tx || !insert) std::abort();
    for (int i = 0; i < rows; ++i) {
      BenchRow row = make(i);
      (void)insert->bind(1, row.ts);
      (void)insert->bind(2, row.seconds);
      (void)insert->bind(3, std::string_view(row.text));
      if (!insert->step() || !insert->reset()) std::abort();
    }
    if (!tx->commit()) std::abort();
  }
  BigHistory(const BigHistory&) = delete;
  BigHistory& operator=(const BigHistory&) = delete;
  ~BigHistory() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace bench
