#pragma once
// This platform's install: the installer is the program itself, one x86-64
// executable, swapped in beside the running one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "webshell/updater.h"

namespace webshell {

// An ELF file for x86-64 that can be run (a plain or position-independent executable).
bool is_x86_64_executable(std::span<const std::uint8_t> bytes);

// The running program's file (/proc/self/exe).
[[nodiscard]] base::Result<std::filesystem::path> running_program();
// This process's arguments as it was started (/proc/self/cmdline).
std::vector<std::string> running_arguments();

// Writes the bytes to a private temporary file in the program's folder, flushes
// it, makes it 0755, keeps the current program as "<name>.previous" and renames
// the new one over it. Any failure puts the old program back as it was.
[[nodiscard]] base::Result<void> install_program(const std::filesystem::path& program,
                                                 std::span<const std::uint8_t> bytes);

// Starts `program` in place of this process. When that fails after an install
// (`installed`), the previous program is put back; the error is returned.
[[nodiscard]] base::Result<void> restart_program(const std::filesystem::path& program,
                                                 const std::vector<std::string>& argv, const ExecFn& exec,
                                                 bool installed = true);

}  // namespace webshell
