// The Import buttons: one entry per line of a text, through the editor's rules.
#include <functional>
#include <string>
#include <string_view>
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

using LineSave = std::function<base::Result<void>(config::Config&, std::string_view line)>;

base::Result<base::Json> import_lines(std::string_view text, const LineSave& save_line) {
  const auto lines = entry_lines(text);
  int added = 0;
  int skipped = 0;
  const auto saved = TRY(config::update_config_checked([&](config::Config& config) -> base::Result<void> {
    added = 0;
    skipped = 0;
    for (const auto& line : lines) {
      if (save_line(config, line)) {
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

base::Result<base::Json> dict_import(std::string_view text) {
  return import_lines(text, [](config::Config& config, std::string_view line) {
    const auto split = split_dictionary_line(line);
    return dict_entry_save(config, std::nullopt, split.left, split.right);
  });
}

base::Result<base::Json> snip_import(std::string_view text) {
  return import_lines(text, [](config::Config& config, std::string_view line) -> base::Result<void> {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return base::fail("no tab");
    return snippet_save(config, std::nullopt, line.substr(0, tab), line.substr(tab + 1));
  });
}

}  // namespace lexicon
