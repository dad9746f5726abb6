#pragma once
// The single-instance lock: an exclusive flock on "instance{tag}.lock" in the
// data folder, held by an open file until the process ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel {

// "instance" + tag + ".lock"; a tag holding "/", "\" or ".." is refused, so
// the tag can never name a file outside the data folder.
[[nodiscard]] base::Result<std::string> lock_file_name(std::string_view tag);

enum class LockOutcome {
  Held,      // this process holds it
  Busy,      // another process holds it
  Unusable,  // the file cannot be opened or locked: go on without a lock
  Refused,   // a link the data files' rule refuses (`reason`): the start ends as with Busy
};

// An open lock file; closing it releases the lock. The descriptor is
// close-on-exec so that child programs never inherit the lock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct LockAttempt {
  LockOutcome outcome = LockOutcome::Unusable;
  LockFile file;       // open only when Held
  std::string reason;  // with Refused
};

// Opens (creating 0600, never truncating) and locks without waiting.
LockAttempt try_lock_file(const std::filesystem::path& path);

// The process's lock in the data folder with "VESK_INSTANCE_TAG". True when the
// start may go on (held, or unusable); false when another process holds it or
// the tag is refused (the refusal is written to the standard error stream).
// The holder listens on the reopen socket beside the lock; a start that finds
// the lock held asks the holder, through that socket, to show its hub.
bool instance_lock();

}  // namespace orvel
