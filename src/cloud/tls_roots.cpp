/*
 * Picks the PEM roots; when the override file cannot be read, the call fails instead of using the
 * built-in list.
 */
#include "cloud/tls_roots.h"

#include <cstdlib>

#include "base/file.h"
#include "ca_roots.h"

namespace cloud {

base::Result<std::string> trusted_roots_pem() {
  const char* file = std::getenv("VESK_CA_FILE");
  if (!file || !*file) return std::string(kBuiltInRootsPem);
  auto pem = base::read_file(file);
  if (!pem) return base::fail("VESK_CA_FILE: {}", pem.error());
  return pem;
}

}  // namespace cloud
