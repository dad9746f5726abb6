#pragma once
// The data folder and the log file "vesk.log" in it.

#include <filesystem>
#include <string_view>

namespace config {

// "VESK_DATA_DIR" when set (even empty), else the XDG data folder joined with
// "Orvel". Created (0700) when missing; a failure to create is left to the users.
std::filesystem::path data_dir();

// Appends "<unix seconds> <message>\n" to "vesk.log" in one write; never fails loudly.
void log_line(std::string_view message);

}  // namespace config
