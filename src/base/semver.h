#pragma once
// Semantic Versioning 2.0.0: parsing and precedence. Shared by the release
// manifest's check and the updater, which sit in different layers.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers, empty for a release
  std::string build;             // kept as written; no part in precedence
};

// "1.2.3", "1.0.0-alpha.1+sha.5114f85". No "v", no leading zeros, three parts.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata ignored; a pre-release sorts before its release;
// numeric identifiers compare as numbers and before alphanumeric ones.
std::strong_ordering semver_compare(const SemVer& a, const SemVer& b);

}  // namespace base
