/*
 * Wraps ICU regular expressions behind UTF-8 strings. Text becomes UTF-16 on the way in and UTF-8
 * again on the way out; the compiled pattern is shared, while each search builds its own matcher,
 * which holds the position. Only compile reports a problem: a search that ICU breaks off ends with
 * what it had found so far.
 */
#include "text/regex.h"

#include <cctype>

namespace text {

icu::UnicodeString to_icu(std::string_view utf8) {
  // Malformed bytes become U+FFFD, so a round trip need not give back the same bytes.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

base::Result<Regex> Regex::compile(std::string_view pattern, bool ignore_case) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  const uint32_t flags = ignore_case ? UREGEX_CASE_INSENSITIVE : 0;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(to_icu(pattern), flags, parse_error, status));
  if (U_FAILURE(status) || !compiled) return base::fail("bad pattern: {}", u_errorName(status));
  return Regex(std::shared_ptr<const icu::RegexPattern>(std::move(compiled)));
}

std::vector<std::string> Regex::find_all(std::string_view text) const {
  std::vector<std::string> found;
  // The matcher refers to this string instead of copying it, so it has to be a local that outlives
  // the matcher.
  const auto input = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return found;
  while (m->find(status) && U_SUCCESS(status)) {
    found.push_back(from_icu(m->group(status)));
  }
  return found;
}

bool Regex::matches_anywhere(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
  if (U_FAILURE(status)) return false;
  return m->find(status) && U_SUCCESS(status);
}

bool Regex::matches_whole(std::string_view text) const {
  const auto input = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool whole = m->matches(status);
  return whole && U_SUCCESS(status);
}

icu::UnicodeString Regex::replace_all(const icu::UnicodeString& text, const icu::UnicodeString& literal) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out;
  int32_t copied = 0;
  bool matched = false;
  // Builds the result by hand so that "$" and backslashes in the literal keep no special meaning.
  // For "a-b-c" with "-" replaced by "+", copied goes 0, 2, 4, and the tail "c" is added after the
  // loop. Offsets count UTF-16 units.
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t start = m->start(status);
    out.append(text, copied, start - copied);
    out.append(literal);
    copied = m->end(status);
    matched = true;
  }
  if (!matched) return text;
  out.append(text, copied, text.length() - copied);
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view literal) const {
  return from_icu(replace_all(to_icu(text), to_icu(literal)));
}

std::string escape_regex(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are parts of multi-byte characters, which a backslash would split.
    // Letters and digits stay bare because a backslash would give them a meaning, as in \b or \d.
    // "c++" becomes "c\+\+".
    if (byte < 0x80 && std::ispunct(byte)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace text
