#pragma once
// A PulseAudio threaded main loop with its context, freed in the order the
// library needs: stop the loop, drop the context, then free the loop.

#include <pulse/pulseaudio.h>

namespace platform {

class PulseLoop {
 protected:
  PulseLoop() : loop_(pa_threaded_mainloop_new()) {}
  ~PulseLoop() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace platform
