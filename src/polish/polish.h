#pragma once
// The polish box: the window that rewrites the text selected in another
// application, its five page commands, the rewrite request and the return to
// that application.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "webshell/app.h"

namespace polish {

// The longest selection handed to the box, in characters.
inline constexpr std::size_t max_selection_chars = 8000;

struct PolishState {
  std::string selected;
  // Set for a selection longer than what is sent: the box shows it, and neither
  // a rewrite nor a replace runs.
  std::string refused;
  std::string app;
  std::string title;
  std::optional<std::string> pending;  // not yet taken by the page
  std::int64_t pid = 0;
  bool demo = false;
};
std::mutex& polish_state_mutex();
PolishState& polish_state_unlocked();  // take polish_state_mutex() first

inline constexpr std::string_view kWindow = "polish";
inline constexpr std::string_view kRunFailed = "Couldn't polish this. Check your internet and try again.";

// The box's text for a selection of `chars` characters when that is more than
// max_selection_chars; none for one that fits.
std::optional<std::string> too_long_text(std::size_t chars);

// The window, created hidden; with a demo text it is seeded and shown off-screen.
[[nodiscard]] base::Result<void> create_polish_window(webshell::App& app,
                                                      const std::optional<std::string>& demo_text = std::nullopt);
void hide_polish_window(webshell::App& app);

// The rewrite of `selected` by the relay, trimmed, or the error text.
[[nodiscard]] base::Result<std::string> polish_text(const config::Config& config, std::string_view selected,
                                                    std::string_view instruction, std::string_view app,
                                                    std::string_view title);

// Device size and position of the window for a box `h` CSS pixels high.
struct PolishGeometry {
  webshell::Size size;
  webshell::Point position;
  bool operator==(const PolishGeometry&) const = default;
};
PolishGeometry polish_geometry(double h, double scale, desktop::WorkArea area, bool demo);

// The clock the return to the application waits on (the system's by default).
base::Clock& polish_clock();
void set_polish_clock(base::Clock& clock);

// The page commands. The selection not yet taken: its text, or for a refused
// one {"text", "refused"}.
std::optional<base::Json> polish_take();
[[nodiscard]] base::Result<std::string> polish_run(std::string_view instruction);
void polish_size(double h);
void polish_replace(std::string_view text);
void polish_close();

// Brings `pid` back (up to ten more tries) and pastes `text` over its selection,
// or leaves the text on the clipboard. Runs on a counted background thread.
void polish_paste_thread(std::string text, std::int64_t pid, bool came_back, base::Clock& clock);

}  // namespace polish
