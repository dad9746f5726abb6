#include "text/text.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unicode.h"
#include "text/regex.h"

namespace text {

namespace {

// Patterns fixed in the source always compile.

Regex must_compile(std::string_view pattern) { return Regex::compile(pattern).value(); }

const Regex& white_runs() {
  static const Regex r = must_compile(R"(\s+)");
  return r;
}
const Regex& not_word_or_space() {
  static const Regex r = must_compile(R"([^\w\s])");
  return r;
}
const Regex& dictation_tags() {
  static const Regex r = must_compile(R"(</?dictation>)");
  return r;
}
const Regex& long_digit_runs() {
  static const Regex r = must_compile(R"(\d{5,})");
  return r;
}

constexpr std::string_view kLinkPattern = R"(https?://\S+|www\.\S+)";
// An address's name part starts where the last search ended or after a space or "@": the
// same matches as without that anchor, but a long run with no "@" is walked once, not
// once from each of its characters.
constexpr std::string_view kEmailPattern = R"((?:\G|(?<![^\s@]))[^\s@]+@[^\s@]+\.[a-z]{2,})";

struct Rule {
  Regex pattern;
  icu::UnicodeString folded_key;  // cheap pre-check before the regex runs
  icu::UnicodeString value;
};

// The copy of the source object is what rules_for compares to tell whether the compiled rules
// still apply.
struct CompiledRules {
  base::Json source;
  std::vector<Rule> rules;
};

std::shared_ptr<const CompiledRules> compile_rules(const base::Json& replacements) {
  auto compiled = std::make_shared<CompiledRules>();
  compiled->source = replacements;
  if (!replacements.is_object()) return compiled;
  for (const auto& [key, value] : replacements.items()) {
    if (!value.is_string() || key.empty()) continue;
    auto pattern = Regex::compile("\\b" + escape_regex(key) + "\\b", /*ignore_case=*/true);
    // A key that does not compile is dropped alone; the other rules still work.
    if (!pattern) continue;
    auto folded = to_icu(key);
    // Must be folded the same way as the text in apply_replacements, or the pre-check would skip
    // rules that do match.
    folded.foldCase();
    compiled->rules.push_back(Rule{std::move(*pattern), std::move(folded), to_icu(value.get<std::string>())});
  }
  return compiled;
}

// The rules are rebuilt only when the settings' object changes.
std::shared_ptr<const CompiledRules> rules_for(const base::Json& replacements) {
  static std::mutex mu;
  static std::shared_ptr<const CompiledRules> cached;
  {
    std::lock_guard lock(mu);
    if (cached && cached->source == replacements) return cached;
  }
  // Compiling happens outside the lock, so two threads may build the same rules at once; either
  // result is valid and the last one stored stays cached. The shared pointer keeps a set alive for
  // its caller after the cache has moved on.
  auto fresh = compile_rules(replacements);
  std::lock_guard lock(mu);
  cached = fresh;
  return fresh;
}

// Every "[...]" removed, as the pattern \[[^\]]*\] would, in one pass: once a "[" has no
// "]" after it, no later one has either.
icu::UnicodeString without_bracketed_tags(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  int32_t copied = 0;
  for (int32_t open = text.indexOf(u'['); open >= 0; open = text.indexOf(u'[', copied)) {
    const int32_t close = text.indexOf(u']', open + 1);
    if (close < 0) break;
    out.append(text, copied, open - copied);
    copied = close + 1;
  }
  if (copied == 0) return text;
  out.append(text, copied, text.length() - copied);
  return out;
}

// Substring search that stays linear for any pair of texts.
bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), std::boyer_moore_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

std::string ascii_digits(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

}  // namespace

std::string normalize_transcript(std::string_view transcript) {
  auto u = to_icu(transcript);
  u = without_bracketed_tags(u);
  u = white_runs().replace_all(u, icu::UnicodeString(u' '));
  return base::trim(from_icu(u));
}

std::string snippet_key(std::string_view said) {
  // Punctuation is dropped, not turned into a space, so "Sign-off!" gives "signoff". Trimming
  // comes after it, since "hello !" leaves a blank at the end.
  return base::to_lower(base::trim(not_word_or_space().replace_all(said, "")));
}

std::optional<std::string> match_snippet(const base::Json& snippets, std::string_view said) {
  if (!snippets.is_object()) return std::nullopt;
  const auto key = snippet_key(said);
  for (const auto& [cue, value] : snippets.items()) {
    if (base::to_lower(cue) != key) continue;
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::string apply_replacements(std::string_view text, const base::Json& replacements) {
  const auto compiled = rules_for(replacements);
  auto current = to_icu(text);
  auto folded = current;
  folded.foldCase();
  for (const auto& rule : compiled->rules) {
    if (folded.indexOf(rule.folded_key) < 0) continue;
    auto next = rule.pattern.replace_all(current, rule.value);
    if (next == current) continue;
    current = std::move(next);
    // The next rule has to search the changed text. With "foo" to "bar" followed by "bar" to
    // "baz", the text "foo" ends as "baz".
    folded = current;
    folded.foldCase();
  }
  return from_icu(current);
}

std::string strip_dictation_tags(std::string_view answer) { return dictation_tags().replace_all(answer, ""); }

bool has_new_match(std::string_view answer, std::string_view said, std::string_view pattern) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) return false;
  for (auto found : compiled->find_all(answer)) {
    while (!found.empty() && std::string_view(".,;:!?)").find(found.back()) != std::string_view::npos) {
      found.pop_back();
    }
    if (!contains(said, found)) return true;
  }
  return false;
}

bool answer_drifted(std::string_view said, std::string_view answer) {
  if (base::scalar_count(answer) > 2 * base::scalar_count(said) + 20) return true;
  const auto said_lower = base::to_lower(said);
  const auto answer_lower = base::to_lower(answer);
  if (has_new_match(answer_lower, said_lower, kLinkPattern)) return true;
  if (has_new_match(answer_lower, said_lower, kEmailPattern)) return true;
  const auto said_digits = ascii_digits(said);
  for (const auto& run : long_digit_runs().find_all(answer)) {
    if (!contains(said_digits, run)) return true;
  }
  return false;
}

}  // namespace text
