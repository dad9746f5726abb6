/*
 * Keeps a queue of posted key and button events, so that an event coming back can be matched to
 * its post and given that post's user data. The queue fills only while a listener is registered;
 * one mutex guards both queue and count.
 */
#include "platform/linux/own_posts.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  OwnPost post;
  Clock::time_point at;
};

std::mutex posts_mutex;
int listeners = 0;
std::deque<Entry>& posts() {
  static std::deque<Entry> list;
  return list;
}

// A posted event comes back within milliseconds; older entries were lost
// (posted while no tap ran).
void drop_old(std::deque<Entry>& list) {
  auto now = Clock::now();
  while (!list.empty() && now - list.front().at > std::chrono::seconds(2)) list.pop_front();
}

}  // namespace

void note_own_post(const OwnPost& post) {
  std::lock_guard lock(posts_mutex);
  if (listeners == 0) return;
  auto& list = posts();
  drop_old(list);
  list.push_back({post, Clock::now()});
}

void own_post_listener(bool on) {
  std::lock_guard lock(posts_mutex);
  listeners += on ? 1 : -1;
  // Leftover entries would otherwise match events that a later listener sees.
  if (listeners == 0) posts().clear();
}

std::optional<std::int64_t> take_own_post(unsigned int code, bool button, bool down) {
  std::lock_guard lock(posts_mutex);
  auto& list = posts();
  drop_old(list);
  // The search starts at the oldest entry, so identical posts are given back in posting order,
  // each once.
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
    return e.post.code == code && e.post.button == button && e.post.down == down;
  });
  if (it == list.end()) return std::nullopt;
  auto user_data = it->post.user_data;
  list.erase(it);
  return user_data;
}

}  // namespace platform::linux_desktop
