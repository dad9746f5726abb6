#pragma once
// The polish box's shared state: the selection the Polish action hands to the box.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace polish {

// The longest selection handed to the box, in characters.
inline constexpr std::size_t max_selection_chars = 8000;

struct PolishState {
  std::string selected;
  std::string app;
  std::string title;
  std::optional<std::string> pending;  // not yet taken by the page
  std::int64_t pid = 0;
  bool demo = false;
};
std::mutex& polish_state_mutex();
PolishState& polish_state_unlocked();  // take polish_state_mutex() first

}  // namespace polish
