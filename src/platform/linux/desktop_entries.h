#pragma once
// The names the desktop shows for its applications, from their desktop entries.

#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_desktop {

// The entry's Name for an application that Orvel knows by `key` (lower case):
// the entry's file name, its StartupWMClass, or the program its Exec runs.
// None where no entry names it. The entries are read again at most every 30 s.
std::optional<std::string> desktop_entry_name(std::string_view key);

}  // namespace platform::linux_desktop
