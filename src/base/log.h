#pragma once
// The data folder and the log file "vesk.log" in it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// "VESK_DATA_DIR" when set (even empty: the working directory), else
// $XDG_DATA_HOME/Orvel or ~/.local/share/Orvel. Created with its parents when
// missing, the last level 0700; a failure to create is left to the users.
std::filesystem::path data_dir();

// Appends "<unix seconds> <message>\n" to "vesk.log" (0600) in one write; never fails loudly.
void log_line(std::string_view message);

// The line log_line writes for a time in seconds since 1970 (before it counts as 0).
std::string format_log_line(std::int64_t unix_secs, std::string_view message);

}  // namespace base
