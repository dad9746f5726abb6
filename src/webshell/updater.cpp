#include "webshell/updater.h"

namespace webshell {

// Interim until the real updater lands behind this interface.
base::Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings&) {
  return base::fail("the updater is not built yet");
}

}  // namespace webshell
