// libFuzzer target: the release manifest's check on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/manifest.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = update::validate_manifest_text(std::string_view(reinterpret_cast<const char*>(data), size),
                                                orvel::app_manifest().updater.pubkey);
  (void)checked;
  return 0;
}
