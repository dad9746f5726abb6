#pragma once
// The clean-up of one dictation: normalise, snippets, the clean-up level with
// its drift guard and fallbacks, then the replacement rules. Never fails.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"
#include "focus/focus.h"
#include "history/history.h"

namespace tidy {

struct TidyResult {
  std::string raw;   // the said text: the transcript normalised
  std::string text;  // what is pasted and stored
};

// Nothing when the transcript is empty once normalised. `app` is the lower-cased name of the
// target application, `title` its focused window's title. Blocks on the relay at levels Light
// and Full (3 s per request).
std::optional<TidyResult> tidy_text(std::string_view text, std::string_view app, std::string_view title,
                                    const config::Config& config,
                                    const std::optional<focus::FieldContext>& context);

// The step of a history retry: the recording transcribed by the relay, then
// cleaned up for the row's application with an empty title and no context.
base::Result<std::optional<history::RetriedText>> retry_transcript(const config::Config& settings,
                                                                   const std::string& wav, const std::string& app);

// The Light clean-up of an already normalised text: the answer to use, the said text on failure.
std::string tidy_light(std::string_view said, std::string_view style, std::string_view app,
                       std::string_view title, const config::Config& config,
                       const std::optional<focus::FieldContext>& context);

// The body of the Light request (task "tidy"); `style` is used as given.
base::Json tidy_request(std::string_view said, std::string_view style, std::string_view app,
                        std::string_view title, const config::Config& config,
                        const std::optional<focus::FieldContext>& context);

}  // namespace tidy
