// libFuzzer target: any bytes as a page's message (or list of messages) to the bridge. The reader
// must not crash or throw, and an invoke it accepts has an object for its args.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webshell/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = webshell::read_bridge_messages(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  for (const auto& msg : *read) {
    if (msg.kind == "invoke" && !msg.fault && !msg.args.is_object()) __builtin_trap();
  }
  return 0;
}
