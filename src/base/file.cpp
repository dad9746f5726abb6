#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace base {

namespace {

// Reads an open file to its end and closes it; more than max_bytes fails, since
// the file can grow while it is read.
Result<std::string> read_to_end(int fd, const std::filesystem::path& path, std::string out, std::size_t max_bytes) {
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
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail("{}: larger than {} bytes", path.string(), max_bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  // SIZE_MAX switches the limit off, since no string can grow past it.
  return read_to_end(fd, path, {}, SIZE_MAX);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, bool follow_links) {
  // Non-blocking so that opening a FIFO returns at once; the type check follows.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP) return fail("{}: is a symbolic link", path.string());
    return fail("{}: {}", path.string(), std::strerror(errno));
  }
  struct stat st {};
  // The check uses the open descriptor, not the path, so the file tested is the file read even if
  // the path is replaced meanwhile. If fstat fails, the zeroed st is no folder either and the
  // general message is given.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // The system's own words for a folder, as a plain read would give them.
    if (S_ISDIR(st.st_mode)) return fail("{}: {}", path.string(), std::strerror(EISDIR));
    return fail("{}: not a regular file", path.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("{}: larger than {} bytes", path.string(), max_bytes);
  }
  std::string out;
  // The size test above bounds this allocation by max_bytes.
  out.reserve(static_cast<std::size_t>(st.st_size));
  return read_to_end(fd, path, std::move(out), max_bytes);
}

Result<std::filesystem::path> data_file_path(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 8;
  std::filesystem::path current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // nothing yet, or a link of the person's to a free name
      return fail("{}: {}", path.string(), std::strerror(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (hops == 0) return current;  // not a link: each user checks the kind as it always has
      if (!S_ISREG(st.st_mode)) return fail("{}: a link to something that is not a regular file", path.string());
      if (st.st_uid != ::geteuid()) return fail("{}: a link to another user's file", path.string());
      return current;
    }
    if (st.st_uid != ::geteuid()) return fail("{}: a link another user made", path.string());
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return fail("{}: {}", path.string(), ec.message());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return fail("{}: more than {} links in a row", path.string(), kMaxLinks);
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // mkostemp fills in the X's in place, so tmpl then holds the real name that unlink and rename
  // need.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  // Taking the error as an argument captures errno before close() and unlink() can change it. It
  // closes fd, so the steps after the close below unlink by themselves.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail("{}: {}", path.string(), std::strerror(err));
  };
  // Sets the exact mode whatever the umask, before any content is written.
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write may be partial: if 4 of 10 bytes are taken, the next call sends the other 6. A
    // return of 0 becomes EIO, so the loop cannot spin.
    if (n <= 0) return cleanup(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the target name on an
  // incomplete file.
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
  // EEXIST also covers a plain file of that name, so the type is checked here. stat follows links,
  // so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("{}: not a folder", path.string());
  return {};
}

namespace {

// Takes group and other permissions off what the path names, without following
// a link, when it is of the type and the person's own; true when it did.
bool tighten(const char* path, int open_flags, mode_t type) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | open_flags);
  if (fd < 0) return false;
  struct stat st {};
  bool tightened = ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
                   (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) == 0;
  ::close(fd);
  return tightened;
}

}  // namespace

void tighten_folder(const std::filesystem::path& path) {
  (void)tighten(path.empty() ? "." : path.c_str(), O_DIRECTORY, S_IFDIR);
}

// No wait on a pipe someone left there.
bool tighten_file(const std::filesystem::path& path) { return tighten(path.c_str(), O_NONBLOCK, S_IFREG); }

std::size_t tighten_files_in(const std::filesystem::path& folder, std::span<const std::string_view> names) {
  std::size_t tightened = 0;
  for (std::string_view name : names) tightened += tighten_file(folder / name) ? 1 : 0;
  return tightened;
}

std::filesystem::path xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / home_relative;
}

}  // namespace base
