/*
 * Runs child programs straight from an argument list, either to their end with optional piped
 * input, captured output and a time limit, or detached in a session of their own. A full run goes
 * in a fixed order: pipes, spawn, closing the child's ends, feeding input, draining output, then
 * reaping. Failing to start comes back as an error, while a non-zero exit code is an ordinary
 * result.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace base {

namespace {

// Owns one descriptor and closes it on scope exit, so the early returns in run_program leak no
// pipe end. Do not copy it: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers borrow from argv's strings, so argv must outlive the result. The closing null marks
// the end of the list for the spawn call.
std::vector<char*> to_cargv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<ProcessOutput> run_program(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) return fail("no program given");
  Fd out_r, out_w, in_r, in_w;
  int p[2];
  if (opts.capture_stdout) {
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies made below do not
    // carry the flag. A child holding the write end of its own input would wait forever for its
    // end.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
  }
  if (opts.stdin_data) {
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    in_r.fd = p[0];
    in_w.fd = p[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  } else {
    // Without input the child reads end of file at once instead of sharing our standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  auto cargv = to_cargv(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail("{}: {}", argv[0], std::strerror(rc));
  // A pipe ends only when all its write ends are closed, so keeping ours would leave the read loop
  // below waiting after the child is gone.
  out_w.reset();
  in_r.reset();

  if (opts.stdin_data) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string& data = *opts.stdin_data;
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_w.fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing our end is what tells the child its input is complete.
    in_w.reset();
  }

  ProcessOutput result;
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  if (opts.capture_stdout) {
    char buf[4096];
    for (;;) {
      int wait_ms = -1;
      if (opts.timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd pfd{out_r.fd, POLLIN, 0};
      int pr = ::poll(&pfd, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) {
        timed_out = true;
        break;
      }
      ssize_t n = ::read(out_r.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file means the output was closed, not that the child has exited, so the wait below
      // is still needed.
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, opts.timeout && !timed_out ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return fail("{}: wait failed", argv[0]);
    if (timed_out) {
      ::kill(pid, SIGKILL);
      continue;
    }
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        ::kill(pid, SIGKILL);
        continue;
      }
      ::usleep(2000);
    }
  }
  // Tested only after the child is reaped; output gathered so far is dropped.
  if (timed_out) return fail("{}: timed out", argv[0]);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The new session detaches the child from our terminal, while output and error streams stay shared
// with us. Only a failed start is reported; the exit status is discarded.
Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program given");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto cargv = to_cargv(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("{}: {}", argv[0], std::strerror(rc));
  // Reap it in the background so no zombie stays while we run.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// A name with a slash is tested as a path and PATH is not searched.
bool program_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      // Directories often carry the execute bit too, so the entry must also be a regular file.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace base
