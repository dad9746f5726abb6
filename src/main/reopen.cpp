#include "main/reopen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "main/lock.h"
#include "platform/desktop_keys.h"

namespace orvel {

namespace {

// How long one connection may take to send the word and close.
constexpr auto kReadWindow = std::chrono::milliseconds(500);
// Connections are read side by side: idle ones wait out their window without
// holding up the rest, and past this many the oldest gives way to the newest.
constexpr std::size_t kMaxOpen = 64;
constexpr int kListenQueue = 128;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One accepted connection while its word comes in.
struct Pending {
  Fd conn;
  std::string got;
  std::chrono::steady_clock::time_point until;
};

enum class ReadStep { More, Done, Refused };

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The test is >= to leave room for the closing zero that the copy below includes: on Linux
  // sun_path has 108 bytes, so 107 characters fit and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) return base::fail("the socket path {} is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Asks the kernel who connected, so the peer cannot claim another user. A failed query counts as a
// different user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

base::Result<std::string> socket_file_name(std::string_view tag) {
  // Swaps the ending, so socket and lock share one tag rule: "instance.lock" becomes
  // "instance.sock". It relies on lock_file_name ending its names in ".lock", as the cut is by
  // length alone.
  auto lock = TRY(lock_file_name(tag));
  return lock.substr(0, lock.size() - std::string_view(".lock").size()) + ".sock";
}

struct ReopenListener::State {
  std::filesystem::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written by stop(), so a waiting poll returns
  // Device and inode of the socket file as bound, by which the destructor tells its own file from
  // a newer one at the same path.
  dev_t dev = 0;
  ino_t ino = 0;

  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
    // Only our own socket: a later holder may have bound a new one meanwhile.
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  // Looks without waiting and leaves the byte in the pipe, so once stop has written it, later
  // polls see it too.
  bool stopping() const {
    pollfd p{wake[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Takes what the connection has now: More to wait for, Done once the peer closed
  // (`got` then holds all it sent), Refused for an error or more than any word.
  static ReadStep read_some(Pending& p) {
    constexpr std::size_t longest = std::max(kReopenWord.size(), kHandsFreeWord.size());
    for (;;) {
      char buf[64];
      ssize_t r = ::recv(p.conn.fd, buf, sizeof(buf), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStep::More : ReadStep::Refused;
      if (r == 0) return ReadStep::Done;
      p.got.append(buf, static_cast<std::size_t>(r));
      if (p.got.size() > longest) return ReadStep::Refused;
    }
  }

  static std::optional<ReopenMessage> word_of(const std::string& got) {
    for (auto message : {ReopenMessage::Reopen, ReopenMessage::HandsFree}) {
      if (got == reopen_word(message)) return message;
    }
    return std::nullopt;
  }

  // The word usually came with the connection: it is read at once.
  void accept_all(std::vector<Pending>& open, std::vector<ReopenMessage>& heard) const {
    for (;;) {
      Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: the queue is empty; anything else: try again on the next wake
      }
      if (!same_user(conn.fd)) continue;
      Pending p{std::move(conn), {}, std::chrono::steady_clock::now() + kReadWindow};
      switch (read_some(p)) {
        case ReadStep::Done:
          if (auto message = word_of(p.got)) heard.push_back(*message);
          continue;
        case ReadStep::Refused: continue;
        case ReadStep::More: break;
      }
      if (open.size() >= kMaxOpen) open.erase(open.begin());
      open.push_back(std::move(p));
    }
  }

  void serve(const std::stop_token& stop, const std::function<void(ReopenMessage)>& on_message) const {
    std::vector<Pending> open;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.assign({{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}});
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& p : open) {
        fds.push_back({p.conn.fd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.until - now).count();
        left = std::max<decltype(left)>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;

      const auto later = std::chrono::steady_clock::now();
      std::vector<ReopenMessage> heard;
      std::vector<Pending> still;
      for (std::size_t i = 0; i < open.size(); ++i) {
        ReadStep step = fds[i + 2].revents ? read_some(open[i]) : ReadStep::More;
        if (step == ReadStep::Done) {
          if (auto message = word_of(open[i].got)) heard.push_back(*message);
          continue;
        }
        if (step == ReadStep::More && later < open[i].until) still.push_back(std::move(open[i]));
      }
      open = std::move(still);
      if (fds[0].revents & POLLIN) accept_all(open, heard);
      for (auto message : heard) {
        if (!stopping()) on_message(message);
      }
    }
  }
};

ReopenListener::ReopenListener() = default;

ReopenListener::ReopenListener(ReopenListener&& o) noexcept
    : state_(std::move(o.state_)), thread_(std::move(o.thread_)) {}

ReopenListener& ReopenListener::operator=(ReopenListener&& o) noexcept {
  if (this != &o) {
    // Ends the own thread first. Replacing state_ while it still ran would free the State under
    // it.
    stop();
    state_ = std::move(o.state_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

ReopenListener::~ReopenListener() { stop(); }

base::Result<ReopenListener> ReopenListener::bind(const std::filesystem::path& path) {
  auto addr = TRY(socket_address(path));
  auto state = std::make_unique<State>();
  // A socket file left by a killed run; the caller holds the lock, so nobody listens on it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::fail("{} is not a socket", path.string());
    if (::unlink(path.c_str()) != 0) return base::fail("cannot remove {}: {}", path.string(), std::strerror(errno));
  }
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listen_fd < 0) return base::fail("socket: {}", std::strerror(errno));
  if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::fail("bind {}: {}", path.string(), std::strerror(errno));
  }
  state->path = path;
  if (::lstat(path.c_str(), &st) == 0) {
    state->dev = st.st_dev;
    state->ino = st.st_ino;
  }
  // The folder is 0700 already; the socket itself is the person's alone too.
  if (::chmod(path.c_str(), 0600) != 0) return base::fail("chmod {}: {}", path.string(), std::strerror(errno));
  if (::listen(state->listen_fd, kListenQueue) != 0) return base::fail("listen: {}", std::strerror(errno));
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail("pipe: {}", std::strerror(errno));
  ReopenListener listener;
  listener.state_ = std::move(state);
  return listener;
}

// Does nothing on an empty listener or when the thread already runs. The thread may keep a plain
// pointer because stop joins it before state_ is released.
void ReopenListener::start(std::function<void(ReopenMessage)> on_message) {
  if (!state_ || thread_.joinable()) return;
  const State* state = state_.get();
  thread_ = std::jthread([state, fn = std::move(on_message)](std::stop_token stop) { state->serve(stop, fn); });
}

void ReopenListener::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The stop request alone would not end a poll that waits without limit; this byte does. A
    // second stop finds no thread and no state and does nothing.
    char byte = 1;
    (void)!::write(state_->wake[1], &byte, 1);
    thread_.join();
  }
  state_.reset();
}

std::string_view reopen_word(ReopenMessage message) {
  return message == ReopenMessage::HandsFree ? kHandsFreeWord : kReopenWord;
}

SendOutcome send_word(const std::filesystem::path& path, ReopenMessage message) {
  const std::string_view word = reopen_word(message);
  auto addr = socket_address(path);
  if (!addr) return SendOutcome::NobodyListens;
  // Non-blocking throughout: a full queue of a hung first start fails the
  // connect at once instead of waiting for it.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return SendOutcome::Busy;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return errno == EAGAIN ? SendOutcome::Busy : SendOutcome::NobodyListens;
  }
  ssize_t sent = ::send(fd.fd, word.data(), word.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(word.size()) ? SendOutcome::Delivered : SendOutcome::Busy;
}

bool send_message(const std::filesystem::path& path, ReopenMessage message) {
  return send_word(path, message) == SendOutcome::Delivered;
}

int send_hotkey(std::string_view action) {
  if (action != "hands-free") {
    std::fprintf(stderr, "orvel: --hotkey takes hands-free, not %s\n", std::string(action).c_str());
    return 2;
  }
  const char* tag = std::getenv("VESK_INSTANCE_TAG");
  auto name = socket_file_name(tag ? tag : "");
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().c_str());
    return 2;
  }
  // The folder is only looked in: a shortcut pressed with no Orvel running makes none.
  switch (send_word(base::data_dir_path() / *name, ReopenMessage::HandsFree)) {
    case SendOutcome::Delivered: return 0;
    case SendOutcome::NobodyListens:
      std::fputs("orvel: Orvel is not running. Start Orvel, then use the hands-free shortcut again.\n", stderr);
      // The desktop runs its shortcut's command with no terminal: its note is what the person sees.
      (void)platform::send_desktop_notification("Orvel is not running",
                                                "Start Orvel, then use the hands-free shortcut again.");
      return 1;
    case SendOutcome::Busy: break;
  }
  std::fputs("orvel: Orvel is running but did not take the shortcut. Use it again in a moment.\n", stderr);
  (void)platform::send_desktop_notification("Orvel did not take the shortcut", "Use it again in a moment.");
  return 1;
}

}  // namespace orvel
