/*
 * Parses version texts into their parts and orders two parsed versions. Parsing peels the text
 * from the right, build metadata first, then the pre-release, and what remains must be three
 * numbers. The comparison relies on the parser having refused leading zeros, so a SemVer filled by
 * hand must keep that rule.
 */
#include "base/semver.h"

#include <fmt/format.h>

#include <charconv>

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Emptiness, stray characters and leading zeros are refused before conversion: "0" passes, "01"
// does not.
Result<std::uint64_t> numeric_part(std::string_view part, std::string_view name) {
  if (part.empty()) return fail("empty {} version", name);
  if (!all_digits(part)) return fail("{} version is not a number: \"{}\"", name, part);
  if (part.size() > 1 && part[0] == '0') return fail("{} version has a leading zero", name);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only digits get this far, so what fails here is overflow, such as 18446744073709551616.
  if (ec != std::errc() || end != part.data() + part.size()) return fail("{} version is too large", name);
  return value;
}

// Empty pieces are kept so callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty piece. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// With numeric_rule "01" is refused but "0a" passes, being no number. Build metadata skips that
// rule, so "001" is fine there.
Result<void> check_identifiers(std::string_view s, std::string_view name, bool numeric_rule) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return fail("empty {} identifier", name);
    for (char c : id)
      if (!is_ident_char(c)) return fail("invalid character in {}: \"{}\"", name, c);
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("{} identifier has a leading zero", name);
  }
  return {};
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty version");
  std::string_view rest = text;
  std::string_view build, pre;
  // The plus is cut first because build metadata may hold dashes: "1.0.0+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (auto ok = check_identifiers(build, "build metadata", false); !ok) return std::unexpected(ok.error());
  }
  // Only the first dash separates, so "1.0.0-x-y" has the pre-release "x-y". A bare "1.0.0-" fails
  // on its empty identifier.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(pre, "pre-release", true); !ok) return std::unexpected(ok.error());
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3) return fail("expected major.minor.patch, found {} part{}", parts.size(), parts.size() == 1 ? "" : "s");
  SemVer v;
  v.major = TRY(numeric_part(parts[0], "major"));
  v.minor = TRY(numeric_part(parts[1], "minor"));
  v.patch = TRY(numeric_part(parts[2], "patch"));
  if (!pre.empty())
    for (auto id : split_dots(pre)) v.pre.emplace_back(id);
  v.build = std::string(build);
  return v;
}

std::strong_ordering semver_compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // False orders before true, so the side with identifiers, the pre-release, comes out lower; two
  // releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // Same length here, so text order is number order; "9" against "10" was settled by length
      // above, with no conversion that could overflow.
      if (auto c = x <=> y; c != 0) return c;
      continue;
    }
    if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = x <=> y; c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" sorts before "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace base
