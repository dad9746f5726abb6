#pragma once
// The source tree the tests read their fixtures from: ORVEL_SOURCE_DIR when it
// is set (ctest sets it), else the tree this test program was built from, so a
// test program also runs by hand.

#include <cstdlib>
#include <filesystem>

namespace support {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("ORVEL_SOURCE_DIR"); dir && *dir) return dir;
  return ORVEL_TEST_SOURCE_DIR;
}

}  // namespace support
