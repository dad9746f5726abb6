/*
 * Replaces the program's file on disk and starts the new one in place of this process. Installing
 * checks the ELF header, writes the bytes to a temporary file in the program's folder, then moves
 * names around with link and rename. Restarting calls execv or the caller's hook, and on failure
 * after an install it moves the previous file back. The two steps are tied together by the name
 * previous_of gives.
 */
#include "webshell/updater_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"

namespace webshell {
namespace {

namespace fs = std::filesystem;

// Reads errno as it is now, so call it before anything else can change it.
std::string errno_text() { return std::strerror(errno); }

// Appends to the full name and keeps the extension: "tool.bin" becomes "tool.bin.previous".
fs::path previous_of(const fs::path& program) { return fs::path(program.string() + ".previous"); }

// Unlinks the path when it goes out of scope, unless released.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// write may take fewer bytes than offered, so the loop goes on from `done`. An interrupted call is
// repeated.
base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("{}", errno_text());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<void> write_new_program(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses a name that already exists. Mode 0600 keeps the half-written file closed to
  // other users until fchmod opens it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("{}", errno_text());
  auto written = write_all(fd, bytes);
  // The data is flushed before the caller renames the file, so the program's name does not come to
  // point at unwritten contents.
  if (written && ::fsync(fd) != 0) written = base::fail("{}", errno_text());
  if (written && ::fchmod(fd, 0755) != 0) written = base::fail("{}", errno_text());
  // close runs whatever happened before, but its error is reported only when there is no earlier
  // one.
  if (::close(fd) != 0 && written) written = base::fail("{}", errno_text());
  return written;
}

// A name beside the program that nobody else uses: the folder is shared.
fs::path temporary_beside(const fs::path& program, std::string_view what) {
  // The process id separates processes and the counter separates calls. For "/opt/tool" in process
  // 42 the first name is "/opt/.tool.new-42-1". Staying in the same folder lets link and rename
  // work within one file system.
  static std::atomic<unsigned> counter{0};
  return program.parent_path() /
         fmt::format(".{}.{}-{}-{}", program.filename().string(), what, ::getpid(), ++counter);
}

// Flushes the folder so the renames in it reach the disk. This is best effort: failures are not
// reported.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_x86_64_executable(std::span<const std::uint8_t> bytes) {
  constexpr std::uint8_t kMagic[] = {0x7f, 'E', 'L', 'F'};
  // 64 bytes is the size of a 64-bit ELF header, and the check keeps the reads up to byte 19 in
  // bounds.
  if (bytes.size() < 64 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  if (bytes[4] != 2 || bytes[5] != 1) return false;  // 64-bit, little-endian
  // The low byte comes first: bytes 03 00 give 3, a position-independent executable.
  const unsigned type = bytes[16] | (bytes[17] << 8);
  const unsigned machine = bytes[18] | (bytes[19] << 8);
  constexpr unsigned kExec = 2, kDyn = 3, kX86_64 = 62;
  return (type == kExec || type == kDyn) && machine == kX86_64;
}

base::Result<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("cannot find the running program: {}", ec.message());
  return self;
}

// Arguments are separated by NUL and empty ones are kept: "a\0\0b\0" gives "a", "" and "b". An
// unreadable file gives an empty list, which restart_program replaces with the program's path.
std::vector<std::string> running_arguments() {
  auto text = base::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t nul = text->find('\0', start);
    if (nul == std::string::npos) nul = text->size();
    args.push_back(text->substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

base::Result<void> install_program(const fs::path& program, std::span<const std::uint8_t> bytes) {
  if (!is_x86_64_executable(bytes)) return base::fail("the installer is not an x86-64 program");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return base::fail("{}: {}", program.string(), errno_text());
  const fs::path folder = program.parent_path();

  TempFile fresh{temporary_beside(program, "new")};
  if (auto w = write_new_program(fresh.path, bytes); !w)
    return base::fail("cannot write a new program in {}: {}", folder.string(), w.error());

  // A second name for the running program keeps it whatever happens next.
  TempFile kept{temporary_beside(program, "old")};
  if (::link(program.c_str(), kept.path.c_str()) != 0)
    return base::fail("cannot keep {}: {}", program.string(), errno_text());

  // rename swaps the file in one step, so the program's name does not go missing. The old file
  // lives on under the `kept` name.
  if (::rename(fresh.path.c_str(), program.c_str()) != 0)
    return base::fail("cannot replace {}: {}", program.string(), errno_text());
  // The temporary name is gone now, and clearing the path stops the destructor from unlinking it.
  fresh.path.clear();

  const fs::path previous = previous_of(program);
  if (::rename(kept.path.c_str(), previous.c_str()) != 0) {
    // Saved first because the rename below may overwrite errno.
    const std::string why = errno_text();
    // Put the old program back under its own name.
    if (::rename(kept.path.c_str(), program.c_str()) == 0) kept.path.clear();
    sync_folder(folder);
    return base::fail("cannot keep {}: {}", previous.string(), why);
  }
  kept.path.clear();
  sync_folder(folder);
  return {};
}

base::Result<void> restart_program(const fs::path& program, const std::vector<std::string>& argv, const ExecFn& exec,
                                   bool installed) {
  // A copy is needed because execv takes non-const pointers. It must outlive cargv, which points
  // into its strings.
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program.string()} : argv;
  int rc = 0;
  int err = 0;
  if (exec) {
    rc = exec(program.string(), args);
    err = errno;
  } else {
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // execv returns only when it fails, so the lines after it are the failure path.
    rc = ::execv(program.c_str(), cargv.data());
    err = errno;
  }
  if (rc == 0 && exec) return {};  // a test's hook that "started" it
  const fs::path previous = previous_of(program);
  // Without `installed` a ".previous" file may stem from an earlier install, so it is left alone.
  if (installed && ::access(previous.c_str(), F_OK) == 0 && ::rename(previous.c_str(), program.c_str()) == 0)
    sync_folder(program.parent_path());
  // A hook can fail without setting errno. ENOEXEC then keeps the message from naming success as
  // the reason.
  return base::fail("cannot start {}: {}", program.string(), std::strerror(err ? err : ENOEXEC));
}

}  // namespace webshell
