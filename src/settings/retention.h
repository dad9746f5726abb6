#pragma once
// Row retention by the "history" setting; kept apart so the history store's
// hourly sweep can call it without the rest of the settings module.

#include "base/clock.h"

namespace config {
struct Config;
}

namespace settings {

// Removes the rows (and the recordings they name) older than the "history"
// setting allows: "day" keeps 24 hours, "never" nothing, anything else all.
void apply_history_retention(const config::Config& cfg, const base::Clock& clock = base::system_clock());

}  // namespace settings
