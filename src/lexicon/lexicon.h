#pragma once
// The person's vocabulary in the settings: custom words, replacement rules and
// snippets, the rules every change keeps, the hub's commands and the imports.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace lexicon {

// Equal once both are lower-cased with the full Unicode mapping.
bool same_word(std::string_view a, std::string_view b);

// The entry being edited, as it was: kind "word" or "replacement" and its from.
struct OldEntry {
  std::string kind;
  std::string from;
};

// Adds or edits one dictionary entry: a word when `to` is blank, else a replacement rule.
[[nodiscard]] base::Result<void> dict_entry_save(config::Config& config, const std::optional<OldEntry>& old,
                                                 std::string_view from, std::string_view to);
// Adds or edits one snippet; `old_cue` is the cue of the edited snippet.
[[nodiscard]] base::Result<void> snippet_save(config::Config& config, const std::optional<std::string>& old_cue,
                                              std::string_view cue, std::string_view text);

// Puts key -> text into an ordered object: in the place of `old_key` when that entry exists,
// else at the end.
void map_upsert(base::Json& map, const std::optional<std::string>& old_key, const std::string& key,
                const std::string& text);
// Removes the entry with exactly `key`, keeping the others in their order.
void map_remove_key(base::Json& map, std::string_view key);

// {"words", "replacements", "snippets"}; a value that is not a string shows as "".
base::Json lexicon_view(const config::Config& config);

// Command handlers: the arguments as the dispatcher read them, the view or an error text out.
base::Json lex_get();
[[nodiscard]] base::Result<base::Json> dict_save(const std::optional<std::string>& old_kind,
                                                 const std::optional<std::string>& old_from, std::string_view from,
                                                 std::string_view to);
[[nodiscard]] base::Result<base::Json> dict_delete(std::string_view kind, std::string_view from);
[[nodiscard]] base::Result<base::Json> snip_save(const std::optional<std::string>& old_cue, std::string_view cue,
                                                 std::string_view text);
[[nodiscard]] base::Result<base::Json> snip_delete(std::string_view cue);
// The largest file an Import takes; the page refuses bigger ones with the same text.
inline constexpr std::size_t kMaxImportBytes = 1 << 20;
// The view with "added" and "skipped" behind it; a text over the limit changes nothing.
[[nodiscard]] base::Result<base::Json> dict_import(std::string_view text);
[[nodiscard]] base::Result<base::Json> snip_import(std::string_view text);

}  // namespace lexicon
