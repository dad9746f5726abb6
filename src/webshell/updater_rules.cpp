/*
 * Checks a release's date, installer address and signature details as text and ids, with no
 * network access and no state kept between calls. The three public functions stand alone:
 * is_real_date answers yes or no, while the two checks return an error naming the rule that
 * failed. The file-local helpers read fixed-width digits and classify path segments and characters
 * for them. Checking the signature's cryptography is left to minisign::verify.
 */
#include "webshell/updater_rules.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/unicode.h"

namespace webshell {
namespace {

// Reads `count` digits at `at` of the ASCII form; none when one is not a digit.
std::optional<int> number_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The month must be 1 to 12, since it indexes the table; is_real_date tests the month earlier in
// the same condition. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// "." or "..", each dot written as it is or as "%2e" in either case.
bool is_dot_segment(std::string_view segment) {
  int dots = 0;
  for (std::size_t i = 0; i < segment.size(); ++i, ++dots) {
    if (segment[i] == '.') continue;
    if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      // Together with the loop's own step this passes three characters as one dot, so "%2e."
      // counts two.
      i += 2;
      continue;
    }
    return false;
  }
  return dots == 1 || dots == 2;
}

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The second byte decides: C2 85 is a control character, C2 A0 (a no-break space) passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

bool is_real_date(std::string_view date) {
  // "YYYY-MM-DDTHH:MM:SS", a fraction, then "Z" or "+HH:MM".
  const std::string text = base::decimal_digits_to_ascii(date);
  auto year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
  auto hour = number_at(text, 11, 2), minute = number_at(text, 14, 2), second = number_at(text, 17, 2);
  // Twenty characters guarantee that text[19], the one after the seconds, can be read below.
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return false;
  }
  // When the text ends here the zone is empty, and the size test below refuses it.
  std::string_view zone = std::string_view(text).substr(at);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  auto zone_hour = number_at(zone, 1, 2), zone_minute = number_at(zone, 4, 2);
  return zone_hour && zone_minute && *zone_hour <= 23 && *zone_minute <= 59;
}

base::Result<void> check_installer_url(std::string_view url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return base::fail("the installer URL must be {}...", prefix);
  if (has_control_character(url)) return base::fail("the installer URL holds a control character");
  // The path is what a server may resolve; a query or fragment is not.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // Past the scheme, the first slash ends the host, so neither the "//" nor the host is taken for
  // a segment.
  path.remove_prefix(path.find("://") + 3);
  std::size_t start = path.find('/');
  while (start != std::string_view::npos) {
    const std::size_t end = path.find('/', start + 1);
    const std::string_view segment =
        path.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    if (is_dot_segment(segment)) return base::fail("the installer URL holds a dot segment");
    start = end;
  }
  return {};
}

base::Result<void> check_signature_binding(const minisign::Signature& sig, const minisign::KeyId& key,
                                           std::string_view version) {
  if (sig.key_id != key) return base::fail("the signature was made with another key");
  auto signed_for = TRY(minisign::signed_version(sig));
  // The versions must match character by character: "1.2.0" and "v1.2.0" differ.
  if (signed_for != version) return base::fail("the signature is for version {}, not {}", signed_for, version);
  return {};
}

}  // namespace webshell
