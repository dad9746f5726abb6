#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace base {

namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    // U8_NEXT moves i forward even over ill-formed bytes, so the loop ends on any input.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    ++n;
  }
  return n;
}

std::string decimal_digits_to_ascii(std::string_view s) {
  std::string out;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Only whole steps move i, so the cut falls between sequences; an n past the end returns the whole
// text.
std::string first_scalars(std::string_view s, std::size_t n) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  for (std::size_t taken = 0; i < len && taken < n; ++taken) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
  }
  return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

std::string capitalise_first(std::string_view s) {
  std::string head = first_scalars(s, 1);
  // The rest starts at the original character's byte length, not at that of its upper-case form:
  // "ßa" gives "SSa".
  return to_upper(head) + std::string(s.substr(head.size()));
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

namespace {

// Byte offset of the first character that is not White_Space.
int32_t leading_space_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // Ill-formed bytes are not white space, so trimming stops at them.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    start = next;
  }
  return start;
}

}  // namespace

std::string trim_start(std::string_view s) {
  return std::string(s.substr(static_cast<std::size_t>(leading_space_end(s))));
}

// Walks back from the end, but not past the leading space already found, so a text of white space
// alone becomes empty.
std::string trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t start = leading_space_end(s);
  int32_t end = static_cast<int32_t>(s.size());
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string to_lower(std::string_view s) {
  auto u = from_utf8(s);
  // The root locale keeps results independent of the user's settings: "I" becomes "i" even under a
  // Turkish locale.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view s) {
  auto u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::u16string utf8_to_utf16(std::string_view s) {
  auto u = from_utf8(s);
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    // U16_NEXT joins a proper pair into one code point, so a surrogate seen here is unpaired and
    // has no UTF-8 form.
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    char buf[4];
    int32_t n = 0;
    [[maybe_unused]] UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// For "a😀b", four units, [0, 2) cuts the pair and gives "a" plus U+FFFD. An empty or reversed
// range gives an empty text.
std::string utf16_slice(std::u16string_view s, std::size_t begin, std::size_t end) {
  if (end > s.size()) end = s.size();
  if (begin >= end) return {};
  return utf16_to_utf8(s.substr(begin, end - begin));
}

// Characters beyond the basic plane count twice: "😀" is 2 here but 1 in scalar_count.
std::size_t utf16_length(std::string_view s) { return static_cast<std::size_t>(from_utf8(s).length()); }

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  // Valid text comes back byte for byte, without the round trip through UTF-16.
  if (is_valid_utf8(s)) return std::string(s);
  return to_utf8(from_utf8(s));
}

}  // namespace base
