// Restarts itself through the updater's real install and exec, then reports
// whether the instance lock is free in the new program.
//   orvel-restart-probe first DIR   (DIR/orvel is a copy of this program)
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "main/lock.h"
#include "webshell/updater_install.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string stage = argv[1];
  const std::filesystem::path dir = argv[2];
  auto lock = orvel::try_lock_file(dir / "instance.lock");
  if (stage == "second") {
    std::printf("second: lock %s\n", lock.outcome == orvel::LockOutcome::Held ? "free" : "busy");
    return 0;
  }
  if (lock.outcome != orvel::LockOutcome::Held) return 3;
  auto self = base::read_file("/proc/self/exe");
  if (!self) return 4;
  const auto program = dir / "orvel";
  auto installed = webshell::install_program(
      program, std::span(reinterpret_cast<const std::uint8_t*>(self->data()), self->size()));
  if (!installed) {
    std::printf("install failed: %s\n", installed.error().c_str());
    return 5;
  }
  std::fflush(stdout);
  auto restarted = webshell::restart_program(program, {program.string(), "second", dir.string()}, {});
  std::printf("restart failed: %s\n", restarted.error().c_str());
  return 6;
}
