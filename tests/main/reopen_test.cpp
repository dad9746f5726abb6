// The reopen socket beside the instance lock: the file, the word, what is
// refused, a listener that does not accept, and stopping.
#include "main/reopen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A null name marks a refused tag, so has_value() has to agree with it in both directions.
TEST(SocketFileName, follows_the_lock_file_rule_for_the_tag) {
  struct Case {
    const char* tag;
    const char* name;  // null: refused
  } cases[] = {{"", "instance.sock"}, {"b", "instanceb.sock"}, {"a/b", nullptr}, {"..", nullptr}, {"a\\b", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto name = orvel::socket_file_name(c.tag);
    ASSERT_EQ(name.has_value(), c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(*name, c.name);
    }
  }
}

// A raw client: connects, writes the bytes, closes (or keeps the connection open).
int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is left over, so the path stays terminated even when
  // strncpy cuts it.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Messages arrive on the listener's thread, so the counters are touched under the mutex and the
// tests wait on the condition variable instead of sleeping.
class Reopen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-reopen-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir / "instance.sock";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The callback holds a pointer to the fixture. The tests keep the listener in a local, which
  // ends before the fixture does.
  orvel::ReopenListener listening() {
    auto bound = orvel::ReopenListener::bind(path);
    EXPECT_TRUE(bound) << bound.error();
    if (!bound) return {};
    bound->start([this](orvel::ReopenMessage m) { note(m); });
    return std::move(*bound);
  }
  void note(orvel::ReopenMessage m) {
    std::lock_guard lock(mutex);
    ++(m == orvel::ReopenMessage::Reopen ? reopens : hands_free);
    cv.notify_all();
  }
  bool wait_reopens(int n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex);
    // The condition is checked before the first wait, so a message that came earlier is not
    // missed.
    return cv.wait_for(lock, within, [&] { return reopens >= n; });
  }
  bool wait_hands_free(int n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, within, [&] { return hands_free >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return reopens;
  }

  fs::path dir, path;
  std::mutex mutex;
  std::condition_variable cv;
  int reopens = 0;
  int hands_free = 0;
};

TEST_F(Reopen, the_word_reopens_and_the_socket_is_the_persons_alone) {
  auto listener = listening();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket on Linux needs write permission on its file, so mode 0600 keeps
  // other users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(orvel::send_reopen(path));
  EXPECT_TRUE(wait_reopens(1));
  // The second send shows that the listener goes on accepting after a message.
  EXPECT_TRUE(orvel::send_reopen(path));
  EXPECT_TRUE(wait_reopens(2));
}

TEST_F(Reopen, anything_but_the_word_changes_nothing_and_the_listener_goes_on) {
  auto listener = listening();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"a prefix", "reope"},
      {"more", "reopenx"},
      {"another case", "REOPEN"},
      {"a newline", "reopen\n"},
      {"binary", std::string("\0reopen", 7)},
      {"long", std::string(5000, 'r')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    if (!c.bytes.empty()) {
      ASSERT_GT(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), 0);
    }
    ::close(fd);
  }
  // A client that connects and sends nothing, never closing, is dropped after a while.
  int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(orvel::send_reopen(path));
  EXPECT_TRUE(wait_reopens(1));
  EXPECT_EQ(count(), 1) << "only the real word reopened";
  ::close(silent);
}

TEST_F(Reopen, the_hotkey_mode_hands_its_word_to_the_running_one_or_says_none_runs) {
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("VESK_INSTANCE_TAG");
  // The status tells the cases apart: 0 for a delivered word, 1 when nobody listens, 2 for a mode
  // or a tag that is refused.
  EXPECT_EQ(orvel::send_hotkey("hands-free"), 1) << "nobody listens yet";
  auto listener = listening();
  EXPECT_EQ(orvel::send_hotkey("hold"), 2);
  // Fewer connections than the listen queue holds, so the last send never finds it full.
  for (std::string bytes : {"hotkey hands-fre", "hotkey hands-free\n"}) {
    // The first text lacks the last letter and the second has a newline too many; neither may
    // count as the word.
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    ::close(fd);
  }
  EXPECT_EQ(orvel::send_hotkey("hands-free"), 0);
  EXPECT_TRUE(wait_hands_free(1));
  EXPECT_EQ(orvel::send_hotkey("hands-free"), 0);
  EXPECT_TRUE(wait_hands_free(2));
  EXPECT_EQ(count(), 0) << "the hands-free word never reopens the hub";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(hands_free, 2) << "a part of the word, or more, is nothing";
  }
  ::setenv("VESK_INSTANCE_TAG", "/bad", 1);
  // The listener still runs, so the 2 comes from the tag, which cannot be turned into a socket
  // name.
  EXPECT_EQ(orvel::send_hotkey("hands-free"), 2);
  ::unsetenv("VESK_INSTANCE_TAG");
  ::unsetenv("VESK_DATA_DIR");
}

TEST_F(Reopen, a_stale_socket_is_replaced_and_another_file_is_left_alone) {
  {
    // A socket file from a killed run: bound, never removed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Closing a bound Unix socket leaves its file behind, which is just what a killed run leaves.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  EXPECT_FALSE(orvel::send_reopen(path)) << "nobody listens on a stale socket";
  {
    auto listener = listening();
    EXPECT_TRUE(orvel::send_reopen(path));
    EXPECT_TRUE(wait_reopens(1));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "stopping removes the socket file";
  EXPECT_FALSE(orvel::send_reopen(path));

  ASSERT_TRUE(base::atomic_write(path, "not a socket"));
  // Only a leftover socket may be replaced; the read after this shows that the other file kept its
  // content.
  EXPECT_FALSE(orvel::ReopenListener::bind(path));
  EXPECT_EQ(base::read_file(path).value(), "not a socket");
}

TEST_F(Reopen, a_listener_that_does_not_accept_never_holds_the_sender_and_catches_up_later) {
  auto bound = orvel::ReopenListener::bind(path);
  ASSERT_TRUE(bound) << bound.error();
  // Not started: like a first start that hangs. Every send returns at once;
  // once the queue is full they fail instead of waiting.
  int delivered = 0, refused = 0;
  for (int i = 0; i < 400; ++i) (orvel::send_reopen(path) ? delivered : refused)++;
  EXPECT_GT(delivered, 0);
  EXPECT_GT(refused, 0);
  bound->start([this](orvel::ReopenMessage m) { note(m); });
  EXPECT_TRUE(wait_reopens(delivered));
}

// Local programs that connect and say nothing, or connect over and over, keep
// nobody else's word from being heard, and the sender says what happened.
TEST_F(Reopen, idle_and_flooding_clients_never_keep_a_word_from_being_answered) {
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("VESK_INSTANCE_TAG");
  auto listener = listening();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {  // more than are read side by side
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(orvel::send_hotkey("hands-free"), 0);
  EXPECT_TRUE(wait_hands_free(1, 300ms)) << "answered before the idle ones' windows end";
  EXPECT_TRUE(orvel::send_reopen(path));
  EXPECT_TRUE(wait_reopens(1, 300ms));

  std::atomic<bool> flooding{true};
  std::jthread flood([&] {  // ten times the rate that once blocked every press
    while (flooding) {
      int fd = connect_to(path);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int press = 2; press <= 6; ++press) {
    EXPECT_EQ(orvel::send_word(path, orvel::ReopenMessage::HandsFree), orvel::SendOutcome::Delivered);
    EXPECT_TRUE(wait_hands_free(press, 1s)) << press;
  }
  flooding = false;
  flood.join();
  for (int fd : idle) ::close(fd);
  ::unsetenv("VESK_DATA_DIR");
}

TEST_F(Reopen, a_full_queue_is_told_apart_from_no_listener) {
  auto bound = orvel::ReopenListener::bind(path);
  ASSERT_TRUE(bound) << bound.error();
  orvel::SendOutcome last = orvel::SendOutcome::Delivered;
  for (int i = 0; i < 400 && last == orvel::SendOutcome::Delivered; ++i) {
    last = orvel::send_word(path, orvel::ReopenMessage::Reopen);
  }
  EXPECT_EQ(last, orvel::SendOutcome::Busy) << "a listener that does not accept is busy, not gone";
  bound->stop();
  EXPECT_EQ(orvel::send_word(path, orvel::ReopenMessage::Reopen), orvel::SendOutcome::NobodyListens);
}

TEST_F(Reopen, stop_ends_the_thread_while_a_silent_client_holds_a_connection) {
  auto listener = listening();
  int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(50ms);  // the listener is inside the read of that connection
  listener.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The silent connection was cut off by the stop and must not pass for a message.
  EXPECT_EQ(count(), 0);
  ::close(silent);
}

TEST_F(Reopen, a_path_too_long_for_a_socket_is_refused_on_both_ends) {
  // A socket address on Linux has room for 108 bytes of path, and the folder name alone takes 120.
  fs::path deep = dir / std::string(120, 'd') / "instance.sock";
  EXPECT_FALSE(orvel::ReopenListener::bind(deep));
  EXPECT_FALSE(orvel::send_reopen(deep));
}

}  // namespace
