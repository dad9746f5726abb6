/*
 * Moves selection bytes through pipes under a deadline, and works out which MIME types a set of
 * items can be offered under and which bytes answer a request for one. Both lookups go through
 * targets_for_type, so a name that offered_mimes lists is one that served_bytes finds in the same
 * items.
 */
#include "platform/wayland/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/clipboard.h"

namespace platform::wayland {

using linux_desktop::targets_for_type;

Fd::~Fd() {
  if (fd >= 0) close(fd);
}

bool write_all(int fd, const Bytes& bytes) {
  // Non-blocking, so a full pipe gives EAGAIN instead of holding the thread in write past the
  // deadline; poll then waits at most 100 ms before the clock is read again.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + kTransferBound;
  while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return done == bytes.size();
}

std::optional<Bytes> read_all(int fd) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + kTransferBound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left decides. A writer
    // that hangs up also ends the poll, and read then returns 0.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    unsigned char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    out.insert(out.end(), buffer, buffer + n);
    // Checked after the append, so exactly 64 MiB still passes and the buffer can exceed that by
    // at most one read before it is dropped.
    if (out.size() > kReadLimit) return std::nullopt;
  }
}

std::optional<Bytes> served_bytes(const std::vector<PasteboardItem>& items, std::string_view mime) {
  for (const auto& item : items) {
    for (const auto& [type, bytes] : item.types) {
      auto targets = targets_for_type(type);
      if (std::find(targets.begin(), targets.end(), mime) == targets.end()) continue;
      // Clipboard managers look for a value on the password hint, not its presence.
      if (type == kConcealedType) return Bytes{'s', 'e', 'c', 'r', 'e', 't'};
      return bytes;
    }
  }
  return std::nullopt;
}

std::vector<std::string> offered_mimes(const std::vector<PasteboardItem>& items) {
  std::vector<std::string> offered;
  for (const auto& item : items) {
    for (const auto& [type, bytes] : item.types) {
      for (auto& mime : targets_for_type(type)) {
        if (std::find(offered.begin(), offered.end(), mime) == offered.end()) offered.push_back(std::move(mime));
      }
    }
  }
  return offered;
}

}  // namespace platform::wayland
