#pragma once
// The small GTK entry window of tests/support/tools, started as a child.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "x_session.h"

namespace linux_test {

struct EntryWindow {
  std::string title;
  std::filesystem::path out;
  Child child;

  // Reads what the entry holds now.
  std::string text() const {
    std::ifstream file(out, std::ios::binary);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
  }
};

// The tools are built next to the test programs.
inline std::string tool_path(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

inline EntryWindow start_entry_window(const std::string& title, std::vector<std::string> extra = {}) {
  EntryWindow w;
  w.title = title;
  w.out = std::filesystem::temp_directory_path() / ("orvel-entry-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(std::hash<std::string>{}(title)));
  std::filesystem::remove(w.out);
  std::vector<std::string> argv = {tool_path("linux_entry"), "--title", title, "--out", w.out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The tool is a plain GTK program; leak reports of the toolkit are not ours.
  w.child = Child(argv, {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "0"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  return w;
}

}  // namespace linux_test
