#pragma once
// Reopen: a second start of the program tells the running one, through a
// socket beside the instance lock, to bring its hub up or (from the desktop's
// hands-free shortcut) to start or end a hands-free dictation. The running one
// holds the lock and listens; the second start writes one fixed word and leaves.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace orvel {

// What a second start asks, each as its fixed word on the socket.
enum class ReopenMessage { Reopen, HandsFree };
inline constexpr std::string_view kReopenWord = "reopen";
inline constexpr std::string_view kHandsFreeWord = "hotkey hands-free";
std::string_view reopen_word(ReopenMessage message);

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
  // Calls on_message on the listener's thread for each exact word.
  void start(std::function<void(ReopenMessage)> on_message);
  // Ends the thread and removes the socket file.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::jthread thread_;
};

// The second start's end: writes the word if the socket takes it at once.
// Never waits for the running process. NobodyListens: no socket, or none bound;
// Busy: a listener is there but its queue is full or the word did not go out whole.
enum class SendOutcome { Delivered, NobodyListens, Busy };
SendOutcome send_word(const std::filesystem::path& path, ReopenMessage message);
// True when the word was delivered.
bool send_message(const std::filesystem::path& path, ReopenMessage message);
inline bool send_reopen(const std::filesystem::path& path) { return send_message(path, ReopenMessage::Reopen); }

// "--hotkey ACTION": hands the action to the running Orvel of this data folder
// and tag. Answers the exit status: 0 once delivered, 1 when no Orvel runs or the
// running one did not take it (each said apart), 2 for an action it does not know;
// the reason goes to the standard error stream.
int send_hotkey(std::string_view action);

}  // namespace orvel
