#pragma once
// Reopen: a second start of the program tells the running one, through a
// socket beside the instance lock, to bring its hub up. The running one holds
// the lock and listens; the second start writes one fixed word and leaves.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace orvel {

inline constexpr std::string_view kReopenWord = "reopen";

// "instance" + tag + ".sock", with the lock file's rule for the tag.
[[nodiscard]] base::Result<std::string> socket_file_name(std::string_view tag);

// The lock holder's end: a 0600 socket; a stale socket file left by a killed
// run is replaced. A connection from another user, or one that sends anything
// but the word within a short time, changes nothing.
class ReopenListener {
 public:
  ReopenListener();
  ReopenListener(ReopenListener&&) noexcept;
  ReopenListener& operator=(ReopenListener&&) noexcept;
  ~ReopenListener();  // stops the thread and removes the socket file

  // Binds and listens; accepting starts with start().
  [[nodiscard]] static base::Result<ReopenListener> bind(const std::filesystem::path& path);
  // Calls on_reopen on the listener's thread for each exact word.
  void start(std::function<void()> on_reopen);
  // Ends the thread and removes the socket file.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::jthread thread_;
};

// The second start's end: writes the word if the socket takes it at once.
// Never waits for the running process; false when nothing was delivered.
bool send_reopen(const std::filesystem::path& path);

}  // namespace orvel
