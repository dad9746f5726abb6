#include "main/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "hotkeys/hotkeys.h"
#include "main/reopen.h"
#include "runtime/jobs.h"
#include "webshell/app.h"

namespace orvel {

base::Result<std::string> lock_file_name(std::string_view tag) {
  if (tag.find('/') != std::string_view::npos || tag.find('\\') != std::string_view::npos ||
      tag.find("..") != std::string_view::npos) {
    return base::fail("VESK_INSTANCE_TAG must not hold a path separator or \"..\"");
  }
  // An empty tag gives "instance.lock" and the tag "dev" gives "instancedev.lock", so differently
  // tagged instances do not block each other.
  return fmt::format("instance{}.lock", tag);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, which gives up its lock; the source is then set
    // to -1 so that only one object closes the new one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockAttempt try_lock_file(const std::filesystem::path& named) {
  // A lock not taken would let two runs share one data folder: a refused link ends the start.
  auto path = base::data_file_path(named);
  if (!path) return {LockOutcome::Refused, {}, std::move(path.error())};
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  LockFile file(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {LockOutcome::Busy, {}};
    return {};
  }
  return {LockOutcome::Held, std::move(file)};
}

namespace {

// The lock holder's reopen socket; it lives as long as the lock.
void listen_for_reopen(const std::filesystem::path& path) {
  static std::optional<ReopenListener> listener;
  auto bound = ReopenListener::bind(path);
  if (!bound) {
    base::log_line(fmt::format("reopen: {}", bound.error()));
    return;
  }
  listener.emplace(std::move(*bound));
  // Before the setup step publishes the handle a reopen finds nothing to show.
  listener->start([](ReopenMessage message) {
    if (message == ReopenMessage::HandsFree) {
      auto sent = hotkeys::toggle_hands_free();
      base::log_line(fmt::format("hands-free shortcut: {}",
                                 sent ? runtime::hotkey_action_name(*sent) : "ignored, the hot keys are not on"));
      return;
    }
    if (const auto* app = runtime::shared_app_handle().get(); app && *app) {
      (*app)->post_run_event({webshell::RunEventKind::Reopen});
    }
  });
}

}  // namespace

bool instance_lock() {
  static std::optional<LockFile> held;
  const char* tag = std::getenv("VESK_INSTANCE_TAG");
  auto name = lock_file_name(tag ? tag : "");
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().c_str());
    return false;
  }
  auto socket = socket_file_name(tag ? tag : "");
  // data_dir() creates the folder; a failure there shows as an unusable file.
  const auto folder = base::data_dir();
  auto attempt = try_lock_file(folder / *name);
  if (attempt.outcome == LockOutcome::Busy) {
    // The running one brings its hub up; this start still ends quietly.
    if (socket && !send_reopen(folder / *socket)) {
      base::log_line("reopen: the running Orvel did not take the word; its hub stays as it is");
      std::fputs("orvel: Orvel is running but did not take the request to show its window.\n", stderr);
    }
    return false;
  }
  if (attempt.outcome == LockOutcome::Refused) {
    base::log_line(fmt::format("instance lock refused: {}", attempt.reason));
    std::fprintf(stderr, "orvel: the instance lock cannot be taken: %s\n", base::log_message(attempt.reason).c_str());
    return false;
  }
  if (attempt.outcome == LockOutcome::Held) {
    held.emplace(std::move(attempt.file));
    if (socket) listen_for_reopen(folder / *socket);
  }
  return true;
}

}  // namespace orvel
