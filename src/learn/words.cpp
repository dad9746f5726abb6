// The word helpers, the candidate table and its walk, and the edited region.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/unicode.h"
#include "learn/learn.h"

namespace learn {

namespace {

static_assert(std::ranges::none_of(stop_words, [](std::string_view w) { return w.empty(); }));

// One scalar value and its byte span; an invalid byte reads as U+FFFD.
struct Scalar {
  char32_t c;
  std::size_t begin;
  std::size_t end;
};

std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// Apostrophes and the scripts whose words are not split by spaces.
bool is_refused_char(char32_t c) {
  return c == U'\'' || c == U'\u2019' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool starts_upper(std::string_view word) {
  auto chars = scalars(word);
  return !chars.empty() && is_upper(chars.front().c);
}

std::vector<std::string> capped_words(std::string_view text) {
  auto words = split_learn_words(text);
  if (words.size() > kMaxLearnWords) words.resize(kMaxLearnWords);
  return words;
}

std::vector<std::string> replacement_targets(const base::Json& replacements) {
  std::vector<std::string> out;
  if (!replacements.is_object()) return out;
  for (const auto& [key, value] : replacements.items()) {
    if (auto target = replacement_target(value)) out.push_back(std::move(*target));
  }
  return out;
}

// The longest-common-subsequence table, filled from the end; cells saturate.
class LcsTable {
 public:
  LcsTable(const std::vector<std::string>& a, const std::vector<std::string>& b)
      : rows_(a.size() + 1), cols_(b.size() + 1), cells_(rows_ * cols_, 0) {
    for (std::size_t i = a.size(); i-- > 0;) {
      for (std::size_t j = b.size(); j-- > 0;) {
        std::uint16_t v = 0;
        if (a[i] == b[j]) {
          std::uint16_t next = at(i + 1, j + 1);
          v = next == std::numeric_limits<std::uint16_t>::max() ? next : static_cast<std::uint16_t>(next + 1);
        } else {
          v = std::max(at(i + 1, j), at(i, j + 1));
        }
        cells_[i * cols_ + j] = v;
      }
    }
  }
  std::uint16_t at(std::size_t i, std::size_t j) const { return cells_[i * cols_ + j]; }

 private:
  std::size_t rows_, cols_;
  std::vector<std::uint16_t> cells_;
};

std::vector<std::string> lowered(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(base::to_lower(w));
  return out;
}

}  // namespace

std::vector<std::string> split_learn_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t piece = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (piece == std::string_view::npos) return;
    std::string word = trim_word_ends(text.substr(piece, end - piece));
    if (!word.empty()) out.push_back(std::move(word));
    piece = std::string_view::npos;
  };
  for (const auto& s : scalars(text)) {
    if (base::is_white_space(s.c)) {
      flush(s.begin);
    } else if (piece == std::string_view::npos) {
      piece = s.begin;
    }
  }
  flush(text.size());
  return out;
}

std::string trim_word_ends(std::string_view word) {
  auto chars = scalars(word);
  auto first = std::find_if(chars.begin(), chars.end(), [](const Scalar& s) { return is_alphanumeric(s.c); });
  if (first == chars.end()) return {};
  auto last = std::find_if(chars.rbegin(), chars.rend(), [](const Scalar& s) { return is_alphanumeric(s.c); });
  return base::sanitize_utf8(word.substr(first->begin, last->end - first->begin));
}

bool words_equal_ci(std::string_view a, std::string_view b) { return base::to_lower(a) == base::to_lower(b); }

std::string first_20_chars(std::string_view text) {
  auto chars = scalars(text);
  if (chars.size() <= kAnchorChars) return std::string(text);
  return std::string(text.substr(0, chars[kAnchorChars].begin));
}

std::string last_20_chars(std::string_view text) {
  auto chars = scalars(text);
  if (chars.size() <= kAnchorChars) return std::string(text);
  return std::string(text.substr(chars[chars.size() - kAnchorChars].begin));
}

bool contains_ci(std::string_view word, const std::vector<std::string>& first,
                 const std::vector<std::string>& second) {
  std::string lower = base::to_lower(word);
  auto same = [&](const std::string& entry) { return base::to_lower(entry) == lower; };
  return std::ranges::any_of(first, same) || std::ranges::any_of(second, same);
}

std::optional<std::string> replacement_target(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_stop_word(std::string_view lower) { return std::ranges::find(stop_words, lower) != stop_words.end(); }

bool consider_candidate(const EditRun& run, const std::vector<std::string>& words,
                        const std::vector<std::string>& targets, std::vector<std::string>& found) {
  if (run.deleted != 1 || run.inserted != 1) return false;
  const std::string& word = run.last_inserted;
  auto chars = scalars(word);
  if (chars.size() < 2) return false;
  if (std::ranges::none_of(chars, [](const Scalar& s) { return is_alphabetic(s.c); })) return false;
  if (std::ranges::any_of(chars, [](const Scalar& s) { return is_refused_char(s.c); })) return false;
  std::string lower = base::to_lower(word);
  if (is_stop_word(lower)) return false;
  if (contains_ci(word, words, targets)) return false;
  if (std::ranges::any_of(found, [&](const std::string& f) { return base::to_lower(f) == lower; })) return false;
  found.push_back(word);
  return true;
}

std::vector<std::string> learn_candidates(std::string_view pasted, std::string_view edited,
                                          const std::vector<std::string>& words, const base::Json& replacements) {
  std::vector<std::string> a = capped_words(pasted);
  std::vector<std::string> b = capped_words(edited);
  std::vector<std::string> la = lowered(a), lb = lowered(b);
  LcsTable table(la, lb);
  std::vector<std::string> targets = replacement_targets(replacements);

  std::vector<std::string> found;
  EditRun run;
  auto close_run = [&] {
    consider_candidate(run, words, targets, found);
    run = EditRun{};
  };
  std::size_t i = 0, j = 0;
  for (;;) {
    bool a_left = i < a.size(), b_left = j < b.size();
    if (!a_left && !b_left) {
      close_run();
      break;
    }
    if (a_left && b_left && la[i] == lb[j]) {
      close_run();
      ++i;
      ++j;
    } else if (!b_left || (a_left && table.at(i + 1, j) >= table.at(i, j + 1))) {
      // A tie counts as a deletion. Checking a_left keeps the walk inside the table.
      ++run.deleted;
      ++i;
    } else {
      ++run.inserted;
      run.last_inserted = b[j];
      ++j;
    }
  }
  std::stable_partition(found.begin(), found.end(), [](const std::string& w) { return starts_upper(w); });
  if (found.size() > kMaxCandidates) found.resize(kMaxCandidates);
  return found;
}

std::optional<std::string> edited_region(std::string_view field, std::string_view pasted,
                                         const std::optional<FieldAround>& around) {
  auto region = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (around) {
      std::size_t start = 0, end = field.size();
      bool found = true;
      if (!around->first.empty()) {
        std::string anchor = last_20_chars(around->first);
        std::size_t at = field.find(anchor);
        if (at == std::string_view::npos) found = false;
        else start = at + anchor.size();
      }
      if (found && !around->second.empty()) {
        std::size_t at = field.find(first_20_chars(around->second), start);
        if (at == std::string_view::npos) found = false;
        else end = at;
      }
      if (found) return std::pair{start, end};
    }
    std::size_t start = field.find(first_20_chars(pasted));
    std::string tail = last_20_chars(pasted);
    std::size_t tail_at = field.rfind(tail);
    if (start == std::string_view::npos || tail_at == std::string_view::npos) return std::nullopt;
    std::size_t end = tail_at + tail.size();
    if (end < start) return std::nullopt;
    return std::pair{start, end};
  }();
  if (!region) return std::nullopt;
  std::string text(field.substr(region->first, region->second - region->first));
  if (text == pasted) return std::nullopt;
  return text;
}

}  // namespace learn
