#pragma once
// Pure text steps of the clean-up: normalising a transcript, snippets,
// replacement rules and the drift guard for language-model answers.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace text {

// Bracketed tags removed, white-space runs made one space, both ends trimmed.
std::string normalize_transcript(std::string_view transcript);

// The said text without punctuation, trimmed and lower-cased: what snippet cues are compared with.
std::string snippet_key(std::string_view said);

// The text of the first snippet whose lower-cased cue equals the key of `said`; nothing when no
// cue matches or the first matching entry holds no string.
std::optional<std::string> match_snippet(const base::Json& snippets, std::string_view said);

// Applies the rules of the ordered object `replacements` in stored order, each to the output of
// the one before: the key as a whole word in any case, the value inserted literally. Entries
// with a non-string value or an empty key are skipped. Compiled rules are reused for as long as
// the object stays equal.
std::string apply_replacements(std::string_view text, const base::Json& replacements);

// Every "<dictation>" and "</dictation>" removed.
std::string strip_dictation_tags(std::string_view answer);

// True when some match of `pattern` in `answer`, stripped of trailing ".,;:!?)", is not a
// substring of `said`.
bool has_new_match(std::string_view answer, std::string_view said, std::string_view pattern);

// True when a language-model answer must not be used in place of the said text.
bool answer_drifted(std::string_view said, std::string_view answer);

}  // namespace text
