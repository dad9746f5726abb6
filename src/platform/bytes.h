/*
 * Copies a text's chars into bytes, zeros included, adding no terminator.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace platform
