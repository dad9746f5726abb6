#pragma once
// A private data folder for one benchmark, with the credentials kept in memory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "account/session.h"

namespace bench_support {

// Points VESK_DATA_DIR at a fresh temporary folder; nothing, and the benchmark
// skipped, when none can be made. The caller removes the folder.
inline std::optional<std::filesystem::path> scratch_data_dir(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return std::nullopt;
  }
  ::setenv("VESK_DATA_DIR", tmpl.c_str(), 1);
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  return std::filesystem::path(tmpl);
}

}  // namespace bench_support
