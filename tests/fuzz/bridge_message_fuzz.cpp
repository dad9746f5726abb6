// libFuzzer target: any bytes as a page's message to the bridge. The reader
// must not crash or throw, and an invoke it accepts has an object for its args.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webshell/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = webshell::read_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (msg && msg->kind == "invoke" && !msg->fault && !msg->args.is_object()) __builtin_trap();
  return 0;
}
