#pragma once
// Unicode helpers on ICU: counts, trimming, casing, UTF-16 conversion and cuts.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Number of Unicode scalar values (invalid bytes count as one U+FFFD each).
std::size_t scalar_count(std::string_view utf8);
// The first n scalar values, counted as scalar_count counts them; never cuts a
// sequence in two.
std::string first_scalars(std::string_view utf8, std::size_t n);
// Strips leading and trailing White_Space characters.
std::string trim(std::string_view utf8);
// Strips leading White_Space characters only.
std::string trim_start(std::string_view utf8);
bool is_white_space(char32_t c);
// Full (not simple) case mapping, locale-neutral.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Every decimal digit of any script ("\u0662") written as its ASCII digit; the rest kept.
std::string decimal_digits_to_ascii(std::string_view utf8);
// The first scalar value upper-cased (full mapping), the rest as it is.
std::string capitalise_first(std::string_view utf8);

std::u16string utf8_to_utf16(std::string_view utf8);
// Unpaired surrogate halves become U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);
// Units [begin, end) clamped to the text; a cut through a pair leaves U+FFFD.
std::string utf16_slice(std::u16string_view utf16, std::size_t begin, std::size_t end);
std::size_t utf16_length(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace base
