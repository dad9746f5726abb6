/*
 * Turns a raw transcript into the text to paste. tidy_text normalises it and returns a matching
 * snippet at once; otherwise it picks the style, cleans up at the configured level and applies the
 * replacement rules. Full falls back to Light and Light to the said text, so a failing relay costs
 * polish and time but not the dictation. Both kinds of request share one body builder, and both
 * answers must pass the drift guard. A history retry takes the same path after transcribing its
 * recording.
 */
#include "tidy/tidy.h"

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "styles/styles.h"
#include "text/text.h"

namespace tidy {

namespace {

// Counts for each request on its own: a Full request that times out and then falls back to Light
// can take about 6 seconds.
constexpr std::uint32_t kTimeoutSeconds = 3;

constexpr std::string_view kFullInstruction =
    "This is dictated speech. Remove fillers and false starts, keep only the speaker's corrections, add "
    "punctuation and capitals, smooth the grammar, and follow the style. Reword only a little and never "
    "change what was meant.";

base::Json words_of(const config::Config& config) {
  // Starts as an explicit array so that an empty word list is sent as an empty array, not as null.
  auto words = base::Json::array();
  for (const auto& w : config.words) words.push_back(w);
  return words;
}

// The keys both requests share, in wire order; the Full request adds its instruction after "text".
base::Json request_body(std::string_view said, std::optional<std::string_view> instruction, std::string_view style,
                        std::string_view app, std::string_view title, const config::Config& config) {
  base::Json body{{"text", said}};
  if (instruction) body["instruction"] = *instruction;
  body["app"] = focus::app_display_name(app);
  body["category"] = styles::app_category(app, title, config);
  body["style"] = style;
  body["words"] = words_of(config);
  body["language"] = config.language;
  body["user_name"] = config.user_name;
  return body;
}

// The rewrite's answer, trimmed, when it may be used; nothing otherwise.
std::optional<std::string> full_answer(std::string_view said, std::string_view style, std::string_view app,
                                       std::string_view title, const config::Config& config) {
  // Unlike the Light request, this one carries no text from around the cursor.
  const auto body = request_body(said, kFullInstruction, style, app, title, config);
  const auto reply = cloud::relay_llm(config, "polish", body, kTimeoutSeconds);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto* text = base::json_member(*reply, "text");
  if (!text || !text->is_string()) return std::nullopt;
  auto answer = base::trim(text->get<std::string>());
  // The empty test is needed beside the guard, which looks only for excess length and new content
  // and would let an empty answer through.
  if (answer.empty() || text::answer_drifted(said, answer)) return std::nullopt;
  return answer;
}

std::string cleaned_up(std::string_view said, std::string_view style, std::string_view app, std::string_view title,
                       const config::Config& config, const std::optional<focus::FieldContext>& context) {
  switch (config::cleanup_level(config)) {
    case config::CleanupLevel::None:
      // This level makes no relay request; tidy_text still applies the replacement rules to the
      // result.
      return std::string(said);
    case config::CleanupLevel::Light:
      return tidy_light(said, style, app, title, config, context);
    case config::CleanupLevel::Full:
      break;
  }
  if (auto answer = full_answer(said, style, app, title, config)) return std::move(*answer);
  base::log_line("full cleanup failed or drifted, using Light");
  return tidy_light(said, style, app, title, config, context);
}

}  // namespace

base::Json tidy_request(std::string_view said, std::string_view style, std::string_view app, std::string_view title,
                        const config::Config& config, const std::optional<focus::FieldContext>& context) {
  auto body = request_body(said, std::nullopt, style, app, title, config);
  // For a password field the three keys are left out altogether, and not even their lengths are
  // logged.
  if (context && !context->password) {
    body["before"] = context->before;
    body["selected"] = context->selected;
    body["after"] = context->after;
    // Logs lengths only, because the strings hold what stands in the focused field.
    base::log_line(fmt::format("tidy: context sent, {}/{}/{} chars", base::scalar_count(context->before),
                                 base::scalar_count(context->selected), base::scalar_count(context->after)));
  }
  return body;
}

std::string tidy_light(std::string_view said, std::string_view style, std::string_view app, std::string_view title,
                       const config::Config& config, const std::optional<focus::FieldContext>& context) {
  const auto reply = cloud::relay_llm(config, "tidy", tidy_request(said, style, app, title, config, context),
                                      kTimeoutSeconds);
  // Each failure from here on returns the said text, so callers get something to paste and need no
  // error path.
  if (!reply) {
    base::log_line(fmt::format("tidy failed, pasting raw text: {}", reply.error()));
    return std::string(said);
  }
  const auto* text = base::json_member(*reply, "text");
  if (!text || !text->is_string()) {
    base::log_line("tidy failed, pasting raw text: no text in the answer");
    return std::string(said);
  }
  // Tags are stripped before trimming and the empty test: an answer of "<dictation> </dictation>"
  // shrinks to one space, then to nothing, and the said text is used.
  auto answer = base::trim(text::strip_dictation_tags(text->get<std::string>()));
  if (answer.empty()) return std::string(said);
  if (text::answer_drifted(said, answer)) {
    base::log_line(
        "tidy: the answer is not what was said (much longer, or new links or numbers), pasting raw text");
    return std::string(said);
  }
  return answer;
}

std::optional<TidyResult> tidy_text(std::string_view transcript, std::string_view app, std::string_view title,
                                    const config::Config& config,
                                    const std::optional<focus::FieldContext>& context) {
  auto said = text::normalize_transcript(transcript);
  // A transcript of only tags and blanks, such as "[noise]", ends here.
  if (said.empty()) return std::nullopt;
  // A snippet goes out exactly as stored: no style, clean-up, replacement or trimming, and no wait
  // for the relay.
  if (auto snippet = text::match_snippet(config.snippets, said)) {
    return TidyResult{std::move(said), std::move(*snippet)};
  }
  const auto style = styles::style_for_app(app, title, config);
  const auto cleaned = cleaned_up(said, style, app, title, config, context);
  // Replacements come last so that the clean-up cannot reword them, and they apply at every level.
  // Only the start is trimmed, so a line break that a rule adds at the end survives.
  auto pasted = base::trim_start(text::apply_replacements(cleaned, config.replacements));
  return TidyResult{std::move(said), std::move(pasted)};
}

base::Result<std::optional<history::RetriedText>> retry_transcript(const config::Config& settings,
                                                                   const std::string& wav, const std::string& app) {
  // A failed transcription is returned as the error; clean-up failures are not, since they end in
  // the said text.
  std::string transcript = TRY(cloud::relay_transcribe(settings, wav, settings.language, settings.words));
  auto tidy = tidy_text(transcript, app, "", settings, std::nullopt);
  // A recording without speech text is a success that holds nothing, which the caller can tell
  // from an error.
  if (!tidy) return std::optional<history::RetriedText>();
  return history::RetriedText{std::move(tidy->raw), std::move(tidy->text)};
}

}  // namespace tidy
