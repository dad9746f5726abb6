// libFuzzer target: any bytes through the settings reader. It must not crash,
// and a record it reads must survive the save layout and read back equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

// The credential store is not part of the reader: the key stays in the record.
namespace config {
std::string load_vesk_key() { return ""; }
bool store_vesk_key(std::string_view) { return false; }
}  // namespace config

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = config::parse_config(text);
  if (!read) return 0;
  std::string saved = config::write_pretty_json(config::config_to_json(*read, true));
  auto again = config::parse_config(saved);
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
