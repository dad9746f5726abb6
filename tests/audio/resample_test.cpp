/*
 * Feeds generated samples through 16-bit conversion, one-shot resampling and the streaming feed,
 * all aimed at 16 kHz. Resampled tones are judged by length, RMS level and zero crossings, while
 * input already at 16 kHz is compared exactly because no resampler touches it. The streaming tests
 * reuse one feed across calls: input too short for a resampler chunk and output too short for an
 * output chunk stay in it until later buffers complete them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio.h"

namespace {

// The phase starts at zero, and the default amplitude of 0.5 gives an RMS of about 0.354, the
// figure the level checks build on.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return out;
}

// An empty span gives 0 instead of dividing zero by zero.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

TEST(SamplesToI16, ClampsScalesAndTruncatesTowardZero) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // Input is clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5, so
  // 16383, and -0.00004 gives -1.31, so -1. Hence -7 ends at -32767 and -32768 is not reached.
  const Row rows[] = {{1.5f, 32767},   {1.0f, 32767},     {-1.0f, -32767}, {-7.0f, -32767}, {0.99999f, 32766},
                      {0.5f, 16383},   {-0.5f, -16383},   {0.0f, 0},       {1e-6f, 0},      {-0.00004f, -1},
                      {NAN, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::vector<float> in{row.in};
    auto got = audio::samples_to_i16(in);
    ASSERT_EQ(got.size(), 1u);
    if (std::isnan(row.in)) continue;  // only: no crash, no trap
    EXPECT_EQ(got[0], row.out);
  }
}

TEST(ResampleTo16k, SixteenKilohertzIsACopy) {
  std::vector<float> in{0.25f, -0.5f, 1.0f};
  auto got = audio::resample_to_16k(in, 16000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, in);
}

TEST(ResampleTo16k, ShortLastChunkIsZeroPadded) {
  // 1500 frames are one whole chunk and one of 476 frames padded to 1024, so the
  // output is as long as that of two whole chunks.
  auto padded = audio::resample_to_16k(sine(440, 48000, 1500), 48000);
  auto two_chunks = audio::resample_to_16k(sine(440, 48000, 2048), 48000);
  auto one_chunk = audio::resample_to_16k(sine(440, 48000, 1024), 48000);
  ASSERT_TRUE(padded && two_chunks && one_chunk);
  EXPECT_EQ(padded->size(), two_chunks->size());
  // 48 kHz to 16 kHz is three to one, so 2048 frames give about 683 samples.
  EXPECT_NEAR(static_cast<double>(two_chunks->size()), 2048.0 / 3, 1.0);
  EXPECT_NEAR(static_cast<double>(one_chunk->size()), 1024.0 / 3, 1.0);
  // The padding is silence: the tail after the real 500 output samples is quiet.
  EXPECT_LT(rms(std::span(*padded).subspan(520)), 0.01);
}

TEST(ResampleTo16k, KeepsLevelAndPitch) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    auto got = audio::resample_to_16k(sine(1000, rate, rate), rate);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The length may be off by one input chunk of 1024 frames, expressed in output samples, plus
    // 2. That is 2050 samples at 8 kHz but only about 173 at 96 kHz.
    EXPECT_NEAR(static_cast<double>(got->size()), 16000.0, 1024.0 * 16000 / rate + 2);
    // The middle 12000 samples leave out the resampler's start-up and the zero-padded end, which
    // would both pull the level down.
    auto middle = std::span(*got).subspan(2000, 12000);
    EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.01);
    // A sine changes sign twice per cycle, so 1000 Hz over 0.75 s gives 1500 crossings. A wrong
    // ratio would shift this count even if the level were right.
    int crossings = 0;
    for (std::size_t i = 1; i < middle.size(); ++i) crossings += (middle[i - 1] < 0) != (middle[i] < 0);
    EXPECT_NEAR(crossings, 2 * 1000 * 12000 / 16000, 4);  // 1 kHz still
  }
}

TEST(ResampleTo16k, RefusesUnusableRates) {
  for (std::uint32_t rate : {0u, 1u, 500u, 1'000'000u}) {
    SCOPED_TRACE(rate);
    // The samples are the same for each rate, so the refusal can only come from the rate.
    auto got = audio::resample_to_16k(sine(100, 48000, 100), rate);
    EXPECT_FALSE(got.has_value());
  }
}

TEST(ResampleTo16k, EmptyInputGivesNothing) {
  // No input is a success with no output. It is neither an error nor padded up to a chunk of
  // silence.
  auto got = audio::resample_to_16k({}, 48000);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(CaptureFeedStream, AtSixteenKilohertzChunksAreCutStraight) {
  auto feed = audio::make_stream_feed(16000);
  ASSERT_TRUE(feed.has_value());
  EXPECT_FALSE(feed->resampler.has_value());
  // Together the buffers hold 3300 samples, which is two chunks of 1600 and 100 left over. The
  // first 1000 alone fill no chunk, so chunk 0 spans both buffers and its value changes at index
  // 1000, from 16383 to -8191 (-0.25 * 32767, truncated).
  std::vector<float> first(1000, 0.5f), second(2300, -0.25f);
  EXPECT_TRUE(audio::capture_feed_stream(*feed, first).empty());
  auto chunks = audio::capture_feed_stream(*feed, second);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), audio::kChunkSamples);
  EXPECT_EQ(chunks[0][0], 16383);
  EXPECT_EQ(chunks[0][999], 16383);
  EXPECT_EQ(chunks[0][1000], -8191);
  EXPECT_EQ(chunks[1][1599], -8191);
  EXPECT_EQ(feed->pending_output.size(), 100u);  // leftovers wait for the next buffer
}

TEST(CaptureFeedStream, FortyEightKilohertzGivesExactHundredMillisecondChunks) {
  auto feed = audio::make_stream_feed(48000);
  ASSERT_TRUE(feed.has_value());
  ASSERT_TRUE(feed->resampler.has_value());
  auto tone = sine(440, 48000, 48000 * 3);
  std::size_t chunks = 0;
  std::vector<std::int16_t> out;
  // The tone is 144000 frames, exactly 300 buffers of 480, so the last subspan does not run past
  // the end.
  for (std::size_t at = 0; at < tone.size(); at += 480) {  // 10 ms buffers
    for (auto& c : audio::capture_feed_stream(*feed, std::span(tone).subspan(at, 480))) {
      ASSERT_EQ(c.size(), audio::kChunkSamples);
      out.insert(out.end(), c.begin(), c.end());
      ++chunks;
    }
  }
  // 3 s at 16 kHz, less what is still pending (under one resampler chunk and one
  // output chunk) and the resampler's delay.
  EXPECT_GE(chunks, 28u);
  // 144000 frames become at most 48000 samples, which is 30 chunks of 1600.
  EXPECT_LE(chunks, 30u);
  EXPECT_LT(feed->pending_input.size(), audio::kResampleChunk);
  EXPECT_LT(feed->pending_output.size(), audio::kChunkSamples);
  double sum = 0;
  // The first quarter second is left out so that the resampler's start-up does not lower the
  // level. The expected RMS is about 11585.
  for (std::size_t i = 4000; i < out.size(); ++i) sum += double(out[i]) * out[i];
  EXPECT_NEAR(std::sqrt(sum / (out.size() - 4000)), 0.5 * 32767 / std::sqrt(2.0), 300);
}

// A bad rate is refused when the feed is built, before any samples are handed over.
TEST(CaptureFeedStream, UnusableRateCannotBuildAFeed) { EXPECT_FALSE(audio::make_stream_feed(0).has_value()); }

}  // namespace
