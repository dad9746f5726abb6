#pragma once
// The key and button events Orvel posts, remembered until the event tap sees
// them come back from the XTest device, so that it can mark them as Orvel's
// own (X11 events carry no user data of their own).

#include <cstdint>
#include <optional>

namespace platform::linux_desktop {

struct OwnPost {
  unsigned int code = 0;  // X11 key code, or button number
  bool button = false;
  bool down = false;
  std::int64_t user_data = 0;
};

// Posts are remembered only while a tap runs to see them come back: one posted
// with no tap would otherwise mark someone else's press later.
void note_own_post(const OwnPost& post);
// Each tap counts itself in while it exists; the last one out forgets the posts.
void own_post_listener(bool on);
// The user data of the matching post, removed from the list; none when Orvel
// posted no such event lately (someone else's XTest client did).
std::optional<std::int64_t> take_own_post(unsigned int code, bool button, bool down);

}  // namespace platform::linux_desktop
