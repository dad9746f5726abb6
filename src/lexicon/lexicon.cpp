/*
 * Edits the words, replacement rules and snippets held in the settings and answers with a JSON
 * view of them. The saving and deleting commands wrap their edit in a callback that view_after
 * hands to config::update_config_checked, and the view is built from the config that call returns.
 * The save functions check for blanks and duplicates before touching the Config they are given, so
 * a refusal leaves it as it was. Duplicates are compared without regard to case, while the entry
 * being edited or deleted is found by its exact text.
 */
#include "lexicon/lexicon.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/unicode.h"
#include "config/config.h"

namespace lexicon {

namespace {

void ensure_object(base::Json& map) {
  if (!map.is_object()) map = base::Json::object();
}

// Gives [key, value] arrays in the map's own order, so that order survives as array positions. A
// map that is not an object gives an empty array.
base::Json pairs_of(const base::Json& map) {
  auto pairs = base::Json::array();
  if (!map.is_object()) return pairs;
  for (const auto& [key, value] : map.items()) {
    pairs.push_back(base::Json::array({key, value.is_string() ? value.get<std::string>() : std::string()}));
  }
  return pairs;
}

// `except` is matched exactly and skipped, so an entry does not clash with itself: editing "Foo"
// into "foo" passes, but a second key "FOO" still counts as a duplicate.
bool any_key_same(const base::Json& map, std::string_view word, const std::optional<std::string>& except) {
  if (!map.is_object()) return false;
  for (const auto& [key, value] : map.items()) {
    if (except && key == *except) continue;
    if (same_word(key, word)) return true;
  }
  return false;
}

using Change = std::function<base::Result<void>(config::Config&)>;

// Every change goes through the settings lock; a refused change writes nothing.
base::Result<base::Json> view_after(const Change& change) {
  const auto saved = TRY(config::update_config_checked(change));
  return lexicon_view(saved);
}

}  // namespace

bool same_word(std::string_view a, std::string_view b) { return base::to_lower(a) == base::to_lower(b); }

void map_upsert(base::Json& map, const std::optional<std::string>& old_key, const std::string& key,
                const std::string& text) {
  ensure_object(map);
  // With no old entry to replace this is a plain assignment: a new key goes to the end, an
  // existing one keeps its place and gets the new text.
  if (!old_key || !map.contains(*old_key)) {
    map[key] = text;
    return;
  }
  // Keys of an ordered object cannot be renamed in place: rebuild it around the edited entry.
  auto rebuilt = base::Json::object();
  // Another entry that already has the new key is dropped, so the key occurs once: in {a, b, c},
  // renaming b to a skips the old a, writes the new a where b stood and keeps c.
  for (auto& [k, v] : map.items()) {
    if (k == *old_key) {
      rebuilt[key] = text;
    } else if (k != key) {
      rebuilt[k] = std::move(v);
    }
  }
  map = std::move(rebuilt);
}

void map_remove_key(base::Json& map, std::string_view key) {
  if (map.is_object()) map.erase(std::string(key));
}

base::Result<void> dict_entry_save(config::Config& config, const std::optional<OldEntry>& old,
                                   std::string_view from_in, std::string_view to_in) {
  const auto from = base::trim(from_in);
  const auto to = base::trim(to_in);
  if (from.empty()) return base::fail("Type a word first.");
  const bool old_rule = old && old->kind == "replacement";
  const bool old_word = old && old->kind == "word";

  // The check covers the list the entry will end up in, and runs before the edits below, so a
  // refused save has removed nothing.
  if (!to.empty()) {
    const auto except = old_rule ? std::optional<std::string>(old->from) : std::nullopt;
    if (any_key_same(config.replacements, from, except)) return base::fail("That phrase already has a replacement.");
  } else {
    const bool duplicate = std::ranges::any_of(config.words, [&](const std::string& w) {
      return !(old_word && w == old->from) && same_word(w, from);
    });
    if (duplicate) return base::fail("That word is already in your dictionary.");
  }

  std::optional<std::size_t> word_at;
  if (old_rule && !to.empty()) {
    map_upsert(config.replacements, old->from, from, to);
    return {};
  }
  if (old_rule) map_remove_key(config.replacements, old->from);
  if (old_word) {
    const auto it = std::ranges::find(config.words, old->from);
    if (it != config.words.end()) {
      // Remembered so that an edited word keeps its place: in [a, b, c], changing b to d stores 1,
      // erases to [a, c] and inserts at 1, giving [a, d, c].
      word_at = static_cast<std::size_t>(it - config.words.begin());
      config.words.erase(it);
    }
  }

  if (!to.empty()) {
    map_upsert(config.replacements, std::nullopt, from, to);
    return {};
  }
  // Computed after the erase, which invalidates earlier iterators. The index is at most the
  // shortened size, so it is a valid insert position.
  const auto at = word_at ? config.words.begin() + static_cast<std::ptrdiff_t>(*word_at) : config.words.end();
  config.words.insert(at, from);
  return {};
}

base::Result<void> snippet_save(config::Config& config, const std::optional<std::string>& old_cue,
                                std::string_view cue_in, std::string_view text_in) {
  const auto cue = base::trim(cue_in);
  const auto text = base::trim(text_in);
  if (cue.empty() || text.empty()) return base::fail("Fill in both Say and Type.");
  if (any_key_same(config.snippets, cue, old_cue)) return base::fail("You already have a snippet with that name.");
  map_upsert(config.snippets, old_cue, cue, text);
  return {};
}

base::Json lexicon_view(const config::Config& config) {
  auto words = base::Json::array();
  for (const auto& w : config.words) words.push_back(w);
  return base::Json{{"words", std::move(words)},
                    {"replacements", pairs_of(config.replacements)},
                    {"snippets", pairs_of(config.snippets)}};
}

base::Json lex_get() { return lexicon_view(config::load_config()); }

base::Result<base::Json> dict_save(const std::optional<std::string>& old_kind,
                                   const std::optional<std::string>& old_from, std::string_view from,
                                   std::string_view to) {
  std::optional<OldEntry> old;
  // Both parts are needed to name an edited entry; with one missing the save counts as an
  // addition.
  if (old_kind && old_from) old = OldEntry{*old_kind, *old_from};
  return view_after([&](config::Config& config) { return dict_entry_save(config, old, from, to); });
}

base::Result<base::Json> dict_delete(std::string_view kind, std::string_view from) {
  // A kind other than "word" is taken as a replacement. Removing an absent entry changes nothing
  // and is no error here.
  return view_after([&](config::Config& config) -> base::Result<void> {
    if (kind == "word") {
      std::erase(config.words, from);
    } else {
      map_remove_key(config.replacements, from);
    }
    return {};
  });
}

base::Result<base::Json> snip_save(const std::optional<std::string>& old_cue, std::string_view cue,
                                   std::string_view text) {
  return view_after([&](config::Config& config) { return snippet_save(config, old_cue, cue, text); });
}

base::Result<base::Json> snip_delete(std::string_view cue) {
  return view_after([&](config::Config& config) -> base::Result<void> {
    map_remove_key(config.snippets, cue);
    return {};
  });
}

}  // namespace lexicon
