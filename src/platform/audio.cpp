/*
 * Keeps the process's one audio backend and answers the names and byte widths of sample types. The
 * first request builds the backend for the selected desktop, unless set_audio_backend came
 * earlier, and later requests share it.
 */
#include "platform/audio.h"

#include "platform/sim/audio_sim.h"
#include "platform/backend.h"

namespace platform {
namespace {

// The simulated desktop's one microphone, silent until a test scripts it.
std::shared_ptr<AudioBackend> default_sim() {
  auto sim = std::make_shared<SimAudio>();
  sim->add_device({.id = "sim-mic", .name = "Sim Microphone"});
  sim->set_default("sim-mic");
  return sim;
}

std::shared_ptr<AudioBackend> make_backend(Backend backend) {
  // Linux and Wayland both get PulseAudio, as the choice of display server makes no difference
  // here.
  return backend == Backend::Sim ? default_sim() : make_pulse_audio();
}

ServiceSlot<AudioBackend>& backend_slot() {
  // A function-local static is made on first use, so callers do not depend on the order of static
  // initialisation.
  static ServiceSlot<AudioBackend> slot(&make_backend);
  return slot;
}

}  // namespace

std::string_view sample_type_name(SampleType type) {
  switch (type) {
    case SampleType::I8: return "I8";
    case SampleType::I16: return "I16";
    case SampleType::I32: return "I32";
    case SampleType::I64: return "I64";
    case SampleType::U8: return "U8";
    case SampleType::U16: return "U16";
    case SampleType::U32: return "U32";
    case SampleType::U64: return "U64";
    case SampleType::F32: return "F32";
    case SampleType::F64: return "F64";
  }
  return "?";
}

std::size_t sample_type_bytes(SampleType type) {
  switch (type) {
    case SampleType::I8:
    case SampleType::U8: return 1;
    case SampleType::I16:
    case SampleType::U16: return 2;
    case SampleType::I32:
    case SampleType::U32:
    case SampleType::F32: return 4;
    case SampleType::I64:
    case SampleType::U64:
    case SampleType::F64: return 8;
  }
  // Reached only by a value outside the enum. It must not be 0, because InputBuffer::sample_count
  // divides by it; for I16, 480 bytes make 240 samples.
  return 1;
}

std::shared_ptr<AudioBackend> shared_audio_backend() { return backend_slot().get(); }

AudioBackend& audio_backend() {
  // The slot keeps the backend alive; tests replace it only between cases.
  return *shared_audio_backend();
}

void set_audio_backend(std::shared_ptr<AudioBackend> backend) { backend_slot().set(std::move(backend)); }

}  // namespace platform
