// The second start's word to the running one. The goal: a fraction of a second
// at most, also when the first start hangs (it does not accept) and its queue
// is full. Figures: a listener that accepts, one that does not, and a full queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "main/reopen.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-bench-reopen-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_send_reopen(benchmark::State& state) {
  const bool accepting = state.range(0) != 0;
  Folder folder;
  const auto socket = folder.path / "instance.sock";
  auto listener = orvel::ReopenListener::bind(socket);
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  if (accepting) listener->start([](orvel::ReopenMessage) {});
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (!orvel::send_reopen(socket)) ++refused;
  }
  // Not accepting: the queue fills after a few sends and the rest fail at once.
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_send_reopen)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
