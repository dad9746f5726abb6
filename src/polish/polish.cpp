#include "polish/polish.h"

namespace polish {

std::mutex& polish_state_mutex() {
  static std::mutex m;
  return m;
}

PolishState& polish_state_unlocked() {
  static PolishState p;
  return p;
}

}  // namespace polish
