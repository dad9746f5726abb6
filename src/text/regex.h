#pragma once
// A compiled ICU regular expression with Unicode classes, shared by value.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "base/result.h"

namespace text {

icu::UnicodeString to_icu(std::string_view utf8);
std::string from_icu(const icu::UnicodeString& text);

class Regex {
 public:
  [[nodiscard]] static base::Result<Regex> compile(std::string_view pattern, bool ignore_case = false);

  // Every match from the left, as UTF-8 texts.
  std::vector<std::string> find_all(std::string_view text) const;
  bool matches_anywhere(const icu::UnicodeString& text) const;
  // The pattern must cover the whole text: unlike "$" in a find, a line break
  // at the end is not skipped over.
  bool matches_whole(std::string_view text) const;
  // Every match replaced by `literal`, which is inserted as it is ("$1" stays "$1").
  icu::UnicodeString replace_all(const icu::UnicodeString& text, const icu::UnicodeString& literal) const;
  std::string replace_all(std::string_view text, std::string_view literal) const;

 private:
  explicit Regex(std::shared_ptr<const icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
  // Patterns are immutable; matchers are made per call, so one Regex serves many threads.
  std::shared_ptr<const icu::RegexPattern> pattern_;
};

// Escapes every ASCII punctuation character so the text matches literally.
std::string escape_regex(std::string_view literal);

}  // namespace text
