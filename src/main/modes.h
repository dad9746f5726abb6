#pragma once
// What the command line asks for: a test mode, a demo start or the normal start.
// A pure decision over the arguments; the modes themselves live in modes.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

enum class Mode {
  Normal,
  ImportOld,
  SignOut,
  SignIn,
  TestEdit,
  CheckManifest,
  Try,
  Tidy,
  Learn,
  Retry,
  Context,
  PolishRewrite,  // "--polish-demo" text with "--instruction" instruction
  UpdateDemo,
  HubDemo,
  PolishDemo,
  BarDemo,
  Hotkey,  // "--hotkey" action: tells the running Orvel and ends
};

std::string_view mode_name(Mode mode);

struct BarDemoOptions {
  std::string state;
  bool desk = false;
  bool offscreen = false;
  bool operator==(const BarDemoOptions&) const = default;
};

struct ModeChoice {
  Mode mode = Mode::Normal;
  std::optional<std::string> polish_text;
  std::optional<std::string> instruction;
  std::optional<BarDemoOptions> bar_demo;
  bool empty = false;  // hub demo: no seeded data
  bool show = false;   // "--show" anywhere
  // Demo starts end themselves after this many seconds (0: they do not).
  int exit_after_s = 0;
  bool operator==(const ModeChoice&) const = default;
};

// args[0] is the program path; every comparison is of whole arguments.
ModeChoice choose_mode(std::span<const std::string> args);

// True when some argument is exactly `word`.
bool has_arg(std::span<const std::string> args, std::string_view word);
// The argument after the first `word`; none when absent or standing last.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view word);
bool show_flag_set(std::span<const std::string> args);

// The process-wide flags of "--try", fixed before any thread starts.
struct TryFlags {
  bool try_mode = false;    // "VESK_TRY"
  bool fake_stall = false;  // "VESK_FAKE_STALL"
};
TryFlags try_flags(const ModeChoice& choice, std::span<const std::string> args);

// Parsers of the numeric arguments; none for anything but a whole number in range.
std::optional<std::int64_t> parse_row_id(std::string_view text);
std::optional<std::int64_t> parse_process_id(std::string_view text);

// Runs a test mode on the calling thread, printing its result on the standard
// output; failures are printed in the mode's own form. Returns when done.
void run_test_mode(Mode mode, std::span<const std::string> args);

}  // namespace orvel
