#include <cstdio>

#include "config/log.h"

int main(int, char**) {
  config::log_line("Orvel starting");
  std::puts("Orvel");
  return 0;
}
