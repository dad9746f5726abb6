#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"

namespace base {

std::filesystem::path data_dir() {
  std::filesystem::path dir;
  if (const char* forced = std::getenv("VESK_DATA_DIR")) {
    dir = forced;
  } else {
    dir = base::xdg_base_dir("XDG_DATA_HOME", ".local/share") / "Orvel";
  }
  // "a/b/" names the folder "a/b": create that one with the private mode.
  std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
  }
  return dir;
}

std::string format_log_line(std::int64_t unix_secs, std::string_view message) {
  return fmt::format("{} {}\n", unix_secs < 0 ? 0 : unix_secs, message);
}

void log_line(std::string_view message) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  auto path = data_dir() / "vesk.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line so lines from many threads never interleave.
  std::string line = format_log_line(secs, message);
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace base
