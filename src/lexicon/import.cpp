// The Import buttons: one entry per line of a text, through the editor's rules.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "config/config.h"
#include "lexicon/lexicon.h"

namespace lexicon {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The entry lines: marks at the start dropped, each line trimmed, blank and "#" lines left out.
std::vector<std::string> entry_lines(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string> lines;
  while (true) {
    const auto end = text.find('\n');
    auto line = base::trim(text.substr(0, end));
    if (!line.empty() && line.front() != '#') lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string strip_quotes(std::string_view part) {
  auto s = base::trim(part);
  const auto first = s.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of('"');
  return s.substr(first, last - first + 1);
}

struct Split {
  std::string left;
  std::string right;
};

Split split_dictionary_line(std::string_view line) {
  for (std::string_view separator : {"\u2192", "->", ","}) {
    const auto at = line.find(separator);
    if (at == std::string_view::npos) continue;
    return {strip_quotes(line.substr(0, at)), strip_quotes(line.substr(at + separator.size()))};
  }
  return {strip_quotes(line), {}};
}

// The stored keys of a map in lower case: a new entry's clash is one lookup, so a
// file of tens of thousands of lines takes a fraction of a second instead of
// comparing every line with every stored entry.
std::unordered_set<std::string> lower_keys(const base::Json& map) {
  std::unordered_set<std::string> keys;
  if (!map.is_object()) return keys;
  for (const auto& [key, value] : map.items()) keys.insert(base::to_lower(key));
  return keys;
}

// Appends an entry whose key is new (no stored key has its lower case).
void append_new(base::Json& map, const std::string& key, const std::string& text) {
  if (!map.is_object()) map = base::Json::object();
  map.emplace(key, text);
}

// The editor's rules for a new dictionary entry, on one record.
class DictionaryImport {
 public:
  explicit DictionaryImport(config::Config& config) : config_(config), phrases_(lower_keys(config.replacements)) {
    for (const auto& w : config.words) words_.insert(base::to_lower(w));
  }

  base::Result<void> add(std::string_view line) {
    const auto split = split_dictionary_line(line);
    const auto from = base::trim(split.left);
    const auto to = base::trim(split.right);
    if (from.empty()) return base::fail("Type a word first.");
    if (!to.empty()) {
      if (!phrases_.insert(base::to_lower(from)).second) return base::fail("That phrase already has a replacement.");
      append_new(config_.replacements, from, to);
      return {};
    }
    if (!words_.insert(base::to_lower(from)).second) return base::fail("That word is already in your dictionary.");
    config_.words.push_back(from);
    return {};
  }

 private:
  config::Config& config_;
  std::unordered_set<std::string> words_;
  std::unordered_set<std::string> phrases_;
};

// The editor's rules for a new snippet, on one record.
class SnippetImport {
 public:
  explicit SnippetImport(config::Config& config) : config_(config), cues_(lower_keys(config.snippets)) {}

  base::Result<void> add(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return base::fail("no tab");
    const auto cue = base::trim(line.substr(0, tab));
    const auto text = base::trim(line.substr(tab + 1));
    if (cue.empty() || text.empty()) return base::fail("Fill in both Say and Type.");
    if (!cues_.insert(base::to_lower(cue)).second) return base::fail("You already have a snippet with that name.");
    append_new(config_.snippets, cue, text);
    return {};
  }

 private:
  config::Config& config_;
  std::unordered_set<std::string> cues_;
};

// Each try of the settings change starts a fresh importer on the record it reads.
template <typename Import>
base::Result<base::Json> import_lines(std::string_view text) {
  if (text.size() > kMaxImportBytes) return base::fail("That file is too big. Import files up to 1 MiB.");
  const auto lines = entry_lines(text);
  int added = 0;
  int skipped = 0;
  const auto saved = TRY(config::update_config_checked([&](config::Config& config) -> base::Result<void> {
    added = 0;
    skipped = 0;
    Import import(config);
    for (const auto& line : lines) {
      if (import.add(line)) {
        ++added;
      } else {
        ++skipped;
      }
    }
    return {};
  }));
  auto view = lexicon_view(saved);
  view["added"] = added;
  view["skipped"] = skipped;
  return view;
}

}  // namespace

base::Result<base::Json> dict_import(std::string_view text) { return import_lines<DictionaryImport>(text); }

base::Result<base::Json> snip_import(std::string_view text) { return import_lines<SnippetImport>(text); }

}  // namespace lexicon
