// libFuzzer target: the release manifest's check on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

namespace {

// A minisign public key, so that signatures get as far as the key id check.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjNDNDVBMEQwMzM3OEVCMwpSV1N6ampjRERWckVZeE9VeGtUUW0rckpuQnd2U2E4"
    "TzZsWHdFZUFWMTVDNHNxdjcxajl6QmNVYQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = update::validate_manifest_text(std::string_view(reinterpret_cast<const char*>(data), size), kKey);
  (void)checked;
  return 0;
}
