#pragma once
// Child programs: run from an argv, never through a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

struct ProcessOutput {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;     // standard output (only when captured)
};

struct RunOptions {
  bool capture_stdout = false;
  std::optional<std::string> stdin_data;  // written to the child's standard input
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed past this
};

// Runs argv[0] (looked up on PATH) to its end. The error is set only when the
// program could not be started or timed out.
[[nodiscard]] Result<ProcessOutput> run_program(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Starts argv and does not wait for it (no zombie is left behind).
[[nodiscard]] Result<void> spawn_detached(const std::vector<std::string>& argv);
// True when the named program is found on PATH.
bool program_on_path(const std::string& name);

}  // namespace base
