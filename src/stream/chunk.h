#pragma once
// The audio unit of a live stream session.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stream {

inline constexpr std::size_t kChunkSamples = 1600;  // 100 ms at 16 kHz
inline constexpr unsigned kStreamRate = 16000;

// One 100 ms piece of the dictation: kChunkSamples signed 16-bit mono samples
// at 16 kHz, sent by the capture on StreamSession::audio.
using AudioChunk = std::vector<std::int16_t>;

// The whole dictation at 16 kHz, signed 16-bit mono, handed over at key-up.
using Recording = std::vector<std::int16_t>;

}  // namespace stream
