// Loaded into a headless mutter by the Wayland tests (LD_PRELOAD) to give it a
// keyboard layout. Plain mutter starts with "us" and reads no layout from
// GSettings or the environment: its shell sets one through
// meta_backend_set_keymap, and this makes the same call once the backend exists.
//
//   ORVEL_MUTTER_XKB_LAYOUT=us ORVEL_MUTTER_XKB_VARIANT=dvorak LD_PRELOAD=.../libmutter_layout.so mutter ...

#include <glib.h>
#include <stdlib.h>

// libmutter's own, declared here so the tests need no mutter headers; weak, so
// a program without them still loads this.
__attribute__((weak)) void* meta_get_backend(void);
__attribute__((weak)) void meta_backend_set_keymap(void* backend, const char* layouts, const char* variants,
                                                   const char* options);

static gboolean set_layout(gpointer unused) {
  (void)unused;
  void* backend = meta_get_backend();
  if (!backend) return G_SOURCE_CONTINUE;
  const char* variant = getenv("ORVEL_MUTTER_XKB_VARIANT");
  meta_backend_set_keymap(backend, getenv("ORVEL_MUTTER_XKB_LAYOUT"), variant ? variant : "", "");
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) static void schedule(void) {
  // Only in mutter itself, not in the programs it starts.
  if (getenv("ORVEL_MUTTER_XKB_LAYOUT") && meta_get_backend && meta_backend_set_keymap) {
    g_timeout_add(10, set_layout, NULL);
  }
}
