// libFuzzer target: any bytes through the WAV reader, which must neither crash
// nor allocate without bound.

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto samples = audio::wav_decode_16k(std::span<const std::uint8_t>(data, size));
  // The output is bounded by the input: at most 16 samples per input frame (from
  // 1 kHz up), the frames rounded up to a whole resampler chunk.
  if (samples && samples->size() > 16 * (size / 2 + audio::kResampleChunk) + 64) __builtin_trap();
  return 0;
}
