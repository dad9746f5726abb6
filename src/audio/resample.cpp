/*
 * Converts mono float audio to the target rate with soxr and packs it as 16-bit samples.
 * resample_to_16k handles a finished recording in one go: full chunks, a zero-padded last chunk,
 * then a drain. capture_feed_stream does the work piecemeal for a live capture, with StreamFeed
 * holding what is left over between calls. Both go through Resampler::process, which takes exactly
 * kResampleChunk frames per call.
 */
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "audio/audio.h"

namespace audio {
namespace {

// Rates outside this range are not audio a microphone or a WAV file sensibly
// carries; refusing them keeps a hostile header from asking for a huge output.
constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 384000;

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

}  // namespace

struct Resampler::Impl {
  std::unique_ptr<struct soxr, SoxrDeleter> handle;
  double ratio = 1;
  std::vector<float> scratch;
};

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted after Impl is complete, as destroying a unique_ptr needs the full type.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

base::Result<Resampler> Resampler::create(std::uint32_t input_rate) {
  if (input_rate < kMinRate || input_rate > kMaxRate) {
    return base::fail("unsupported sample rate {} Hz", input_rate);
  }
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(input_rate, kTargetRate, 1, &error, &io, &quality, &runtime);
  if (error) {
    soxr_delete(s);
    return base::fail("resampler: {}", error);
  }
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(s);
  impl->ratio = static_cast<double>(kTargetRate) / input_rate;
  // Room for one chunk's output plus 64 spare samples: at a ratio of 1/3 that is a third of a
  // chunk, rounded up, plus 64. Should a call need more, the loop in process() goes round again.
  impl->scratch.resize(static_cast<std::size_t>(std::ceil(kResampleChunk * impl->ratio)) + 64);
  return Resampler(std::move(impl));
}

base::Result<std::vector<float>> Resampler::process(std::span<const float> chunk) {
  if (chunk.size() != kResampleChunk) {
    return base::fail("resampler: expected {} frames, got {}", kResampleChunk, chunk.size());
  }
  std::vector<float> out;
  out.reserve(impl_->scratch.size());
  std::size_t consumed = 0;
  // soxr may stop early when the output buffer fills; feed it until it took all.
  while (consumed < chunk.size()) {
    std::size_t in_done = 0, out_done = 0;
    soxr_error_t error = soxr_process(impl_->handle.get(), chunk.data() + consumed, chunk.size() - consumed,
                                      &in_done, impl_->scratch.data(), impl_->scratch.size(), &out_done);
    if (error) return base::fail("resampler: {}", error);
    consumed += in_done;
    out.insert(out.end(), impl_->scratch.begin(), impl_->scratch.begin() + static_cast<long>(out_done));
    // With neither input taken nor output made the loop would never end, so this counts as an
    // error.
    if (in_done == 0 && out_done == 0) return base::fail("resampler: no progress");
  }
  return out;
}

// Null input tells soxr that the input has ended. It then hands out the held-back tail, one
// scratch buffer at a time, until a call yields nothing. Call this after the last process().
base::Result<std::vector<float>> Resampler::drain() {
  std::vector<float> out;
  for (;;) {
    std::size_t out_done = 0;
    soxr_error_t error =
        soxr_process(impl_->handle.get(), nullptr, 0, nullptr, impl_->scratch.data(), impl_->scratch.size(), &out_done);
    if (error) return base::fail("resampler: {}", error);
    if (out_done == 0) return out;
    out.insert(out.end(), impl_->scratch.begin(), impl_->scratch.begin() + static_cast<long>(out_done));
  }
}

base::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  // Equal rates need no resampler, so this path also skips the range check in create().
  if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  auto resampler = TRY(Resampler::create(rate));
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * kTargetRate / rate) + 2 * kResampleChunk);
  std::size_t at = 0;
  for (; at + kResampleChunk <= samples.size(); at += kResampleChunk) {
    auto part = TRY(resampler.process(samples.subspan(at, kResampleChunk)));
    out.insert(out.end(), part.begin(), part.end());
  }
  // process() refuses a short chunk, so the remainder is padded with silence: 2.5 chunks of input
  // become three calls, the last one half zeros.
  if (at < samples.size()) {
    std::vector<float> last(kResampleChunk, 0.0f);
    std::copy(samples.begin() + static_cast<long>(at), samples.end(), last.begin());
    auto part = TRY(resampler.process(last));
    out.insert(out.end(), part.begin(), part.end());
  }
  // The samples soxr still holds belong to the chunks already given.
  auto tail = TRY(resampler.drain());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Scales by 32767 and cuts toward zero: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
// Input beyond that range is clamped first, as converting an out-of-range float would be
// undefined.
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float in = std::isnan(samples[i]) ? 0.0f : samples[i];  // a broken buffer must not trap
    float v = std::clamp(in, -1.0f, 1.0f) * 32767.0f;
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  return out;
}

base::Result<StreamFeed> make_stream_feed(std::uint32_t device_rate) {
  StreamFeed feed;
  if (device_rate != kTargetRate) feed.resampler = TRY(Resampler::create(device_rate));
  return feed;
}

// Returns the full chunks of kChunkSamples ready so far, possibly none, and leaves the rest in
// feed for the next call. Calls on one feed must come in audio order and not overlap, since the
// pending buffers and the resampler carry state and no lock is taken.
std::vector<AudioChunk> capture_feed_stream(StreamFeed& feed, std::span<const float> mono) {
  if (!feed.resampler) {
    feed.pending_output.insert(feed.pending_output.end(), mono.begin(), mono.end());
  } else {
    feed.pending_input.insert(feed.pending_input.end(), mono.begin(), mono.end());
    std::size_t at = 0;
    for (; at + kResampleChunk <= feed.pending_input.size(); at += kResampleChunk) {
      auto part = feed.resampler->process(std::span(feed.pending_input).subspan(at, kResampleChunk));
      if (part) feed.pending_output.insert(feed.pending_output.end(), part->begin(), part->end());
    }
    feed.pending_input.erase(feed.pending_input.begin(), feed.pending_input.begin() + static_cast<long>(at));
  }
  std::vector<AudioChunk> chunks;
  std::size_t at = 0;
  for (; at + kChunkSamples <= feed.pending_output.size(); at += kChunkSamples) {
    chunks.push_back(samples_to_i16(std::span(feed.pending_output).subspan(at, kChunkSamples)));
  }
  feed.pending_output.erase(feed.pending_output.begin(), feed.pending_output.begin() + static_cast<long>(at));
  return chunks;
}

}  // namespace audio
