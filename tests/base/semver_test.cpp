/*
 * Feeds version strings to parse_semver and checks either the order semver_compare gives the
 * results or the exact error text. A parse returns a value or an error, so each test asserts which
 * one it got before looking inside.
 */
#include <gtest/gtest.h>

#include "base/semver.h"

namespace base {
namespace {

TEST(SemVer, precedence_follows_semantic_versioning) {
  // Each is lower than the next.
  const char* ordered[] = {"0.9.9",        "1.0.0-0.3.7",  "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",
                           "1.0.1",        "1.1.0",        "2.0.0",            "10.0.0"};
  // Compares neighbours in both directions. Numeric identifiers compare as numbers, so beta.2
  // comes before beta.11, though as text it would come after.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(semver_compare(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(semver_compare(*b, *a), std::strong_ordering::greater);
  }
  auto built = parse_semver("1.0.0+build.5");
  auto plain = parse_semver("1.0.0");
  ASSERT_TRUE(built && plain);
  // Build metadata plays no part in the order, yet the parsed value keeps it.
  EXPECT_EQ(semver_compare(*built, *plain), std::strong_ordering::equal);
  EXPECT_EQ(built->build, "build.5");
}

TEST(SemVer, refuses_what_is_not_a_semantic_version) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"v1.0.0", "major version is not a number: \"v1\""},
      {"1.0", "expected major.minor.patch, found 2 parts"},
      {"1.0.0.0", "expected major.minor.patch, found 4 parts"},
      {"", "empty version"},
      {"01.0.0", "major version has a leading zero"},
      {"1.00.0", "minor version has a leading zero"},
      {"1.0.00", "patch version has a leading zero"},
      {"1.0.0-01", "pre-release identifier has a leading zero"},
      {"1.0.0-", "empty pre-release identifier"},
      {"1.0.0-a..b", "empty pre-release identifier"},
      {"1.0.0+", "empty build metadata identifier"},
      {"1.0.0-a_b", "invalid character in pre-release: \"_\""},
      {"1..0", "empty minor version"},
      {"1.0.-1", "empty patch version"},
      {"99999999999999999999.0.0", "major version is too large"},
      {" 1.0.0", "major version is not a number: \" 1\""},
  };
  // The messages also fix the order of the steps: "1.0.-1" is split at the hyphen first, which
  // leaves "1.0." and so an empty patch, not a negative one. The twenty-digit major exceeds 64
  // bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
  }
  // Leading zeros are fine in build metadata and in alphanumeric identifiers.
  EXPECT_TRUE(parse_semver("1.0.0-0a.1+001"));
  EXPECT_TRUE(parse_semver("0.0.0"));
}

}  // namespace
}  // namespace base
