#pragma once
// Whole-file reads and crash-safe writes.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Reads a file that comes from outside: only a regular file of at most max_bytes,
// never waiting on a FIFO or a device. A symbolic link is refused unless
// follow_links; the errors name the path and the fault.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                    bool follow_links = false);
inline constexpr std::size_t kSettingsFileBytes = std::size_t{16} << 20;
// Writes to a unique temporary file beside the target, flushes it to disk, then
// renames it over the target: readers see the old or the new file, never a mix.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                        unsigned mode = 0600);
// The one rule for the data folder's own files (settings, log, history, instance
// lock): a path that names no link (or nothing yet) is used as it is; a link the
// person owns, through links the person owns, to a regular file the person owns
// (or to a name still free) gives that file, so writes land there and the link
// stays; anything else is refused with the reason.
[[nodiscard]] Result<std::filesystem::path> data_file_path(const std::filesystem::path& path);
// Creates the folder and missing parents; the last level gets the given mode.
[[nodiscard]] Result<void> make_private_dir(const std::filesystem::path& path, unsigned mode = 0700);
// Takes group and other permissions off an existing folder (0700), without
// following a symbolic link; a missing folder or a failure is left alone.
void tighten_folder(const std::filesystem::path& path);
// Takes group and other permissions off the person's own regular file, without
// following a link; true when it did.
bool tighten_file(const std::filesystem::path& path);
// Takes group and other permissions off the named files in the folder where they
// are the person's own regular files (an older build left some 0644); links,
// anything else and other users' files are left alone. The folder may be the
// person's home (VESK_DATA_DIR), so only names the caller knows are touched.
// Answers how many were tightened.
std::size_t tighten_files_in(const std::filesystem::path& folder, std::span<const std::string_view> names);

// The XDG base folder in the variable (e.g. "XDG_CONFIG_HOME") when it is an
// absolute path; otherwise $HOME/home_relative (e.g. ".config"). A relative value
// is invalid under the base directory rules and ignored.
std::filesystem::path xdg_base_dir(const char* variable, std::string_view home_relative);

}  // namespace base
