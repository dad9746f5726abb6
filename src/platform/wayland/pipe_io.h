#pragma once
// The byte pipes of a selection transfer: another client may be slow or never
// answer, so every read and write has a bound, and a read has a size limit.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/pasteboard.h"

namespace platform::wayland {

inline constexpr std::chrono::milliseconds kTransferBound{1500};  // one answer of another client
inline constexpr std::size_t kReadLimit = std::size_t{64} << 20;

// Owns a file descriptor and closes it.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// Writes the bytes within the bound; false when the reader went away or took too long.
bool write_all(int fd, const Bytes& bytes);
// Reads to the end within the bound; none past the bound or the limit.
std::optional<Bytes> read_all(int fd);

// The bytes Orvel serves for a MIME type from its own items: the first item
// that holds it wins, and the concealed type answers "secret".
std::optional<Bytes> served_bytes(const std::vector<PasteboardItem>& items, std::string_view mime);
// The MIME types Orvel's items are offered under, each once.
std::vector<std::string> offered_mimes(const std::vector<PasteboardItem>& items);

}  // namespace platform::wayland
