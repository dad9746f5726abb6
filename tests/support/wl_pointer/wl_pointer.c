// Another program's pointer on a wlroots desktop, for the bar's tests: a
// virtual pointer that runs the steps given on the command line.
//
//   wl_pointer WIDTH HEIGHT STEP...   with STEP one of  move:X,Y  click  wait:MS
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;

// Runs once per global the compositor announces, while main waits in its first roundtrip. The
// first seat is kept and later ones are ignored.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    // Binding above the announced version is a protocol error, so an offer of 1 binds 1 and an
    // offer of 3 binds 2.
    manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, version < 2 ? version : 2);
  }
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

// Event times matter only relative to each other, so wrapping at 32 bits, after about 49 days, is
// acceptable.
static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// Split because nanosleep rejects a nanosecond part of a whole second or more: 1500 becomes 1 s
// and 500000000 ns.
static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: wl_pointer WIDTH HEIGHT STEP...\n");
    return 2;
  }
  unsigned width = (unsigned)atoi(argv[1]), height = (unsigned)atoi(argv[2]);
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wl_pointer: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  // Returns once the announced globals have passed through the listener, so manager can be tested
  // right after.
  wl_display_roundtrip(display);
  if (!manager) {
    fprintf(stderr, "wl_pointer: the compositor has no virtual pointers\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  wl_display_roundtrip(display);
  // Clients learn of the new pointer before it moves.
  pause_ms(300);
  for (int i = 3; i < argc; ++i) {
    unsigned x = 0, y = 0;
    long ms = 0;
    // Both numbers must parse for a match. The position is relative to WIDTH and HEIGHT: with 200
    // 100, move:50,25 lands a quarter of the way across and down.
    if (sscanf(argv[i], "move:%u,%u", &x, &y) == 2) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (strcmp(argv[i], "click") == 0) {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
      zwlr_virtual_pointer_v1_frame(pointer);
      // Sends the press before the pause; left in the client's buffer, it would go out together
      // with the release.
      wl_display_flush(display);
      pause_ms(60);
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (sscanf(argv[i], "wait:%ld", &ms) == 1) {
      wl_display_flush(display);
      pause_ms(ms);
    } else {
      fprintf(stderr, "wl_pointer: unknown step %s\n", argv[i]);
      return 2;
    }
    // The compositor has handled this step before the next one starts.
    wl_display_roundtrip(display);
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  // Makes sure the destroy request is handled before the connection closes.
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
