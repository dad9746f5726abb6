/*
 * Holds one connection to the Wayland compositor and the thread that serves it. connect() gathers
 * the advertised globals before it returns, so global() and bind() can be used at once. Until
 * start(), a caller drives events on its own thread with pump_until(); afterwards loop()
 * dispatches them, and other threads hand work to it through run(). The task queue and the dead
 * flag share one mutex, and an eventfd wakes the loop out of its poll.
 */
#include "platform/wayland/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/log.h"

namespace platform::wayland {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  // This is the map connect() registered with the listener. It is keyed by interface, so a second
  // global of the same interface replaces the first.
  auto* globals = static_cast<std::map<std::string, Global, std::less<>>*>(data);
  (*globals)[interface] = Global{name, interface, version};
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

base::Result<std::set<std::string, std::less<>>> list_globals() {
  auto client = TRY(Client::connect());
  std::set<std::string, std::less<>> out;
  for (const auto& [name, global] : client->globals()) out.insert(name);
  return out;
}

base::Result<std::unique_ptr<Client>> Client::connect() {
  std::unique_ptr<Client> c(new Client());
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_) return base::fail("no Wayland compositor answers on WAYLAND_DISPLAY");
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &registry_listener, &c->globals_);
  // The roundtrip blocks until the compositor has answered the registry request, which is what
  // fills globals_.
  if (wl_display_roundtrip(c->display_) < 0) return base::fail("the Wayland compositor closed the connection");
  c->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return base::fail("eventfd failed");
  return c;
}

Client::~Client() {
  // The thread must be joined before the display goes, since loop() uses it. The stop request
  // alone would not end a poll without timeout, hence the eventfd write.
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

const Global* Client::global(std::string_view interface) const {
  auto it = globals_.find(interface);
  return it == globals_.end() ? nullptr : &it->second;
}

void* Client::bind(const Global& g, const void* interface, std::uint32_t max_version) {
  // Binds the lower of both versions: an offer of 7 with a max_version of 4 binds 4.
  return wl_registry_bind(registry_, g.name, static_cast<const wl_interface*>(interface),
                          std::min(g.version, max_version));
}

void Client::start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

bool Client::alive() const {
  std::lock_guard lock(mutex_);
  return !dead_;
}

// True only when the task finished within the bound. A timeout does not withdraw the task: it may
// still run later, so what it captures must outlive this call. Called from the loop's own thread,
// it would wait out the bound.
bool Client::run(std::function<void()> task, std::chrono::milliseconds bound) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  // Shared with the queued task, which may finish after this call has returned.
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    tasks_.push_back([task = std::move(task), done] {
      task();
      std::lock_guard l(done->mutex);
      done->finished = true;
      done->cv.notify_all();
    });
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock l(done->mutex);
  return done->cv.wait_for(l, bound, [&] { return done->finished; });
}

void Client::run_tasks() {
  // One read resets the eventfd's counter, however many writes added to it, so the whole queue is
  // drained below.
  std::uint64_t count = 0;
  (void)!read(wake_fd_, &count, sizeof count);
  for (;;) {
    std::function<void()> task;
    {
      // The lock ends before the task runs, so a task may call alive().
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
    if (done()) break;
    wl_display_flush(display_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Nonzero means events are already queued; they must be dispatched before a read can be
    // prepared.
    if (wl_display_prepare_read(display_) != 0) continue;
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    // With a bound of 500 ms and 120 spent, this waits at most 380.
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      if (wl_display_read_events(display_) < 0) return false;
    } else {
      wl_display_cancel_read(display_);
    }
  }
  return true;
}

void Client::loop(std::stop_token stop) {
  int fd = wl_display_get_fd(display_);
  while (!stop.stop_requested()) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) break;
    }
    wl_display_flush(display_);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      wl_display_read_events(display_);
    } else {
      // A prepared read must be either performed or cancelled, also when only the eventfd woke the
      // poll.
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
      base::log_line(fmt::format("desktop: the Wayland connection ended (error {})", wl_display_get_error(display_)));
      std::lock_guard lock(mutex_);
      dead_ = true;
      tasks_.clear();
      return;
    }
    if (fds[1].revents & POLLIN) run_tasks();
  }
}

}  // namespace platform::wayland
