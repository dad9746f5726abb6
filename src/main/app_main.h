#pragma once
// The program entry: a command-line mode, a demo start, or the tray application.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <functional>

#include "base/clock.h"
#include "base/result.h"

namespace orvel {

// Returns the exit status for the modes that end by themselves; once the main
// loop runs it ends the process itself.
int app_main(int argc, char** argv);

struct AppManifest;
class DictationThread;
struct StartOptions;

// The end of a normal start once its main loop has ended (Quit, a signal, an
// update's restart), in this order: the running dictation ends and its mute is
// released, the hot keys stop, the history folds its log into the file, the
// clipboard goes to the desktop's clipboard manager; then an installed update's
// program starts in place of this process.
void end_normal_run(DictationThread& dictation, StartOptions& options);

// The framework's application context, read from the compiled-in manifest on a
// thread of its own with an 8 MiB stack.
[[nodiscard]] base::Result<AppManifest> generate_app_context();

// The updater plug-in from the manifest, and the bar's two update services;
// part of the framework chain of every start.
void register_update_services();

// A demo's exit timer: sleeps on the clock, then calls `end`; false when stopped first.
bool run_exit_timer(base::Clock& clock, std::stop_token stop, std::chrono::seconds after,
                    const std::function<void()>& end);

// Runs fn on a new thread with a stack of the given size and waits for it.
[[nodiscard]] base::Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace orvel
