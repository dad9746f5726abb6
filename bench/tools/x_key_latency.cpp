// What a key press costs an ordinary X client: a window of its own takes the
// focus, a second connection presses "a" through XTest (as xdotool does), and
// the time until the window's KeyPress arrives is taken for each press. Focus
// changes the window gets meanwhile (another client's grab) are counted.
// Usage: x_key_latency [PRESSES] [TIMEOUT_MS]; prints one line of figures, or
// "lost" when a press did not arrive within the time (exit status 2).

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for an event of the type on the window, counting focus changes; false at the deadline.
bool wait_for(Display* d, int type, Clock::time_point deadline, int& focus_changes) {
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == FocusOut || e.type == FocusIn) ++focus_changes;
      if (e.type == type) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int presses = argc > 1 ? std::atoi(argv[1]) : 200;
  int timeout_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
  Display* d = XOpenDisplay(nullptr);
  Display* poster = XOpenDisplay(nullptr);
  if (!d || !poster) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  XMapRaised(d, w);
  int ignored = 0;
  if (!wait_for(d, MapNotify, Clock::now() + std::chrono::seconds(5), ignored)) return 1;
  // The window manager settles the new window first (reparenting, its own focus).
  wait_for(d, LASTEvent, Clock::now() + std::chrono::milliseconds(500), ignored);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  wait_for(d, FocusIn, Clock::now() + std::chrono::seconds(2), ignored);
  KeyCode a = XKeysymToKeycode(poster, XK_a);
  std::vector<double> ms;
  int focus_changes = 0;
  for (int i = 0; i < presses; ++i) {
    auto t0 = Clock::now();
    XTestFakeKeyEvent(poster, a, True, 0);
    XFlush(poster);
    if (!wait_for(d, KeyPress, t0 + std::chrono::milliseconds(timeout_ms), focus_changes)) {
      XTestFakeKeyEvent(poster, a, False, 0);
      XFlush(poster);
      std::printf("lost: press %d did not arrive within %d ms\n", i + 1, timeout_ms);
      return 2;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    XTestFakeKeyEvent(poster, a, False, 0);
    XFlush(poster);
    wait_for(d, KeyRelease, Clock::now() + std::chrono::milliseconds(timeout_ms), focus_changes);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("presses %d  median %.3f ms  p90 %.3f ms  max %.3f ms  focus changes per press %.2f\n", presses, at(0.5),
              at(0.9), ms.back(), static_cast<double>(focus_changes) / presses);
  return 0;
}
