#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace base {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("{}: {}", path.string(), std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail("{}: {}", path.string(), std::strerror(err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cleanup(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("{}: {}", path.string(), std::strerror(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("{}: {}", path.string(), std::strerror(e));
  }
  return {};
}

Result<void> make_private_dir(const std::filesystem::path& path, unsigned mode) {
  std::error_code ec;
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail("{}: {}", path.string(), std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("{}: not a folder", path.string());
  return {};
}

std::filesystem::path xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / home_relative;
}

}  // namespace base
