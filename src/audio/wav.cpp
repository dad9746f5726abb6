/*
 * Writes and reads 16-bit PCM WAV data and synthesises a two-note chime. Encoding puts a fixed
 * 44-byte header before the mono samples. Decoding walks the chunks, remembers the format from
 * "fmt " and, at the first "data" chunk, mixes the frames to mono, resamples them and converts
 * them back to 16 bits, so the format chunk has to come before the data.
 */
#include <cmath>
#include <algorithm>

#include "audio/audio.h"

namespace audio {
namespace {

using Bytes = std::span<const std::uint8_t>;

void put_tag(WavBytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }
void put_u16(WavBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(WavBytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}
// Does not check bounds: the caller must make sure that at + tag.size() bytes are present.
bool has_tag(Bytes b, std::size_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<long>(at));
}
std::uint16_t get_u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t get_u32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(get_u16(b, at)) | (static_cast<std::uint32_t>(get_u16(b, at + 2)) << 16);
}

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

base::Result<std::vector<std::int16_t>> decode_data(Bytes body, const WavFormat& fmt) {
  if (fmt.channels == 0 || fmt.bits != 16) {
    return base::fail("need 16-bit PCM WAV (got {}-bit, {} ch)", fmt.bits, fmt.channels);
  }
  std::uint64_t frame_bytes = 2ull * fmt.channels;
  // Cuts off an incomplete last frame: with 2 channels a frame is 4 bytes, so a 10-byte body keeps
  // 10 / 4 * 4 = 8.
  std::uint64_t whole = body.size() / frame_bytes * frame_bytes;
  auto mono = mix_to_mono(body.first(whole), fmt.channels);
  auto resampled = TRY(resample_to_16k(mono, fmt.rate));
  return samples_to_i16(resampled);
}

}  // namespace

WavBytes wav_encode(std::span<const std::int16_t> samples, std::uint32_t rate) {
  auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  WavBytes out;
  out.reserve(44 + samples.size() * 2);
  put_tag(out, "RIFF");
  // The RIFF size leaves out the first 8 bytes, so the 44 header bytes count as 36.
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVEfmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, rate);
  put_u32(out, rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_size);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

std::vector<float> mix_to_mono(Bytes frames, std::uint16_t channels) {
  if (channels == 0) return {};
  std::size_t count = frames.size() / (2u * channels);
  std::vector<float> mono(count);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      auto s = static_cast<std::int16_t>(get_u16(frames, (i * channels + c) * 2));
      sum += static_cast<float>(s) / 32768.0f;
    }
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

base::Result<std::vector<std::int16_t>> wav_decode_16k(std::string_view bytes) {
  return wav_decode_16k(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::vector<std::int16_t>> wav_decode_16k(Bytes bytes) {
  if (bytes.size() < 12 || !has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE")) {
    return base::fail("not a WAV file");
  }
  WavFormat fmt;
  // 64-bit offsets: a chunk size near 4 GiB must not wrap around.
  std::uint64_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = get_u32(bytes, at + 4);
    std::uint64_t body_at = at + 8;
    // A chunk may claim more than the input holds, so the body is cut to the bytes present and a
    // shortened recording still decodes.
    std::uint64_t body_len = std::min<std::uint64_t>(size, bytes.size() - body_at);
    Bytes body = bytes.subspan(body_at, body_len);
    if (has_tag(bytes, at, "fmt ") && body.size() >= 16) {
      fmt.channels = get_u16(body, 2);
      fmt.rate = get_u32(body, 4);
      fmt.bits = get_u16(body, 14);
    } else if (has_tag(bytes, at, "data")) {
      return decode_data(body, fmt);
    }
    // Chunks start on even offsets, so an odd size skips one pad byte: size 5 moves on by 8 + 5 +
    // 1 = 14.
    at = body_at + size + (size & 1);
  }
  return base::fail("no data chunk");
}

WavBytes chime_wav(float first_hz, float second_hz) {
  constexpr int kNote = 1543;
  constexpr float kTwoPi = 6.2831855f;
  std::vector<std::int16_t> samples;
  samples.reserve(2 * kNote);
  for (float f : {first_hz, second_hz}) {
    for (int k = 0; k < kNote; ++k) {
      float kf = static_cast<float>(k);
      float envelope = 0.5f - 0.5f * std::cos(kTwoPi * kf / 1542.0f);
      float value = std::sin((kf / 22050.0f) * (kTwoPi * f)) * envelope * 0.25f * 32767.0f;
      value = std::clamp(value, -32768.0f, 32767.0f);
      samples.push_back(static_cast<std::int16_t>(value));
    }
  }
  return wav_encode(samples, 22050);
}

}  // namespace audio
