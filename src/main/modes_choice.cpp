/*
 * Turns the argument list into one ModeChoice by trying rules in a fixed order, the first match
 * deciding. Test modes come first: their word must be the first argument and the argument count
 * must fit, with the polish rewrite tried between the two tables. If none fits, the demo flags are
 * looked for anywhere in the list, and without one the start is normal. Nothing but the arguments
 * is read.
 */
#include <algorithm>

#include "main/modes.h"

namespace orvel {

namespace {

struct TestWord {
  std::string_view word;
  Mode mode;
  std::size_t min_args;  // counting the program path
  std::size_t max_args;
};

// The largest size_t, so the upper bound in first_word_mode holds for every argument count.
constexpr std::size_t kAny = static_cast<std::size_t>(-1);

// The first argument picks a test mode when the argument count fits. The
// polish rewrite is checked between the two tables.
constexpr TestWord kFirstWords[] = {
    {"--import-old", Mode::ImportOld, 2, kAny},   {"--signout", Mode::SignOut, 2, kAny},
    {"--test-edit", Mode::TestEdit, 2, kAny},     {"--check-manifest", Mode::CheckManifest, 3, kAny},
    {"--signin", Mode::SignIn, 3, kAny},          {"--tidy", Mode::Tidy, 3, kAny},
    {"--try", Mode::Try, 3, kAny},                {"--learn", Mode::Learn, 4, 4},
    {"--hotkey", Mode::Hotkey, 3, 3},
};
constexpr TestWord kLateWords[] = {
    {"--retry", Mode::Retry, 3, 3},
    {"--context", Mode::Context, 3, 3},
};

// Needs at least two arguments, since it reads args[1] unchecked. A known word with the wrong
// count is not an error but no match: "--learn a" makes 3 arguments where 4 are needed, so
// choose_mode goes on and ends at the normal start.
std::optional<Mode> first_word_mode(std::span<const TestWord> words, std::span<const std::string> args) {
  for (const auto& w : words) {
    if (args[1] == w.word && args.size() >= w.min_args && args.size() <= w.max_args) return w.mode;
  }
  return std::nullopt;
}

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Normal: return "normal";
    case Mode::ImportOld: return "--import-old";
    case Mode::SignOut: return "--signout";
    case Mode::SignIn: return "--signin";
    case Mode::TestEdit: return "--test-edit";
    case Mode::CheckManifest: return "--check-manifest";
    case Mode::Try: return "--try";
    case Mode::Tidy: return "--tidy";
    case Mode::Learn: return "--learn";
    case Mode::Retry: return "--retry";
    case Mode::Context: return "--context";
    case Mode::PolishRewrite: return "--polish-demo --instruction";
    case Mode::UpdateDemo: return "--update-demo";
    case Mode::HubDemo: return "--hub-demo";
    case Mode::PolishDemo: return "--polish-demo";
    case Mode::BarDemo: return "--bar-demo";
    case Mode::Hotkey: return "--hotkey";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new mode lacks a name.
  return "?";
}

bool has_arg(std::span<const std::string> args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view word) {
  auto it = std::find(args.begin(), args.end(), word);
  // Only the first occurrence is looked at. The next argument is taken as it stands, even when it
  // begins with dashes.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool show_flag_set(std::span<const std::string> args) { return has_arg(args, "--show"); }

ModeChoice choose_mode(std::span<const std::string> args) {
  ModeChoice choice;
  if (args.size() >= 2) {
    if (auto mode = first_word_mode(kFirstWords, args)) {
      choice.mode = *mode;
      return choice;
    }
    auto text = option_value(args, "--polish-demo");
    auto instruction = option_value(args, "--instruction");
    // Both values are needed. "--polish-demo" alone falls through to the polish demo window
    // further down.
    if (text && instruction) {
      choice.mode = Mode::PolishRewrite;
      choice.polish_text = std::move(text);
      choice.instruction = std::move(instruction);
      return choice;
    }
    if (auto mode = first_word_mode(kLateWords, args)) {
      choice.mode = *mode;
      return choice;
    }
  }

  // These fields are filled before the mode is settled, so bar_demo or polish_text can be set
  // although another demo wins. Callers should go by mode.
  choice.polish_text = option_value(args, "--polish-demo");
  if (auto state = option_value(args, "--bar-demo")) {
    choice.bar_demo = BarDemoOptions{*state, has_arg(args, "--desk"), has_arg(args, "--offscreen")};
  }
  choice.show = show_flag_set(args);
  // Order is precedence: update, hub, polish, then bar. The update demo leaves exit_after_s at 0,
  // so it does not end by itself.
  if (has_arg(args, "--update-demo")) {
    choice.mode = Mode::UpdateDemo;
  } else if (has_arg(args, "--hub-demo")) {
    choice.mode = Mode::HubDemo;
    choice.empty = has_arg(args, "--empty");
    choice.exit_after_s = 120;
  } else if (choice.polish_text) {
    choice.mode = Mode::PolishDemo;
    choice.exit_after_s = 90;
  } else if (choice.bar_demo) {
    choice.mode = Mode::BarDemo;
    choice.exit_after_s = 25;
  }
  return choice;
}

TryFlags try_flags(const ModeChoice& choice, std::span<const std::string> args) {
  if (choice.mode != Mode::Try) return {};
  // The stall needs both "--stream" and "--fail-stream", as only the streaming route has a stream
  // to stall.
  return {true, has_arg(args, "--stream") && has_arg(args, "--fail-stream")};
}

}  // namespace orvel
