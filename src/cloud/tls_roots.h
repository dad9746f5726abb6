#pragma once
// The certificates every TLS connection of the process trusts.

#include <string>

#include "base/result.h"

namespace cloud {

// The PEM bundle named by "VESK_CA_FILE" when it is set and not empty, else the
// built-in root list. Read at every call so tests can point it at their own CA.
[[nodiscard]] base::Result<std::string> trusted_roots_pem();

}  // namespace cloud
