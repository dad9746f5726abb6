/*
 * Checks WAV writing, WAV reading and the two-note chime on files held in memory. Encoder and
 * chime output is read back at fixed offsets, with a 44-byte header and 16-bit samples after it.
 * Decoder input is mostly assembled chunk by chunk, so that sizes, order and padding can be wrong
 * on purpose. Decoded 16 kHz files are compared sample for sample, and the resampled one by length
 * and level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/audio.h"

namespace {

using audio::WavBytes;

// Bytes are little-endian. The top byte is made unsigned before its shift, because 0x80 or more
// shifted by 24 would reach the sign bit of an int. The caller must make sure that four bytes
// exist at the offset.
std::uint32_t u32_at(const WavBytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t i16_at(const WavBytes& b, std::size_t at) { return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8)); }

// Builds a RIFF/WAVE file from raw chunks, so each case shows its own layout.
struct Riff {
  // The explicit length of 12 is needed because the zero bytes would otherwise end the view after
  // "RIFF". The size field stays zero in these files, so the ones that decode show that the reader
  // does not depend on it.
  static constexpr std::string_view kHead{"RIFF\0\0\0\0WAVE", 12};
  WavBytes bytes = WavBytes(kHead.begin(), kHead.end());
  // A declared size replaces only the number in the header, not the body, and also suppresses the
  // pad byte. A 4-byte body can thus claim 4000 bytes. Returning the object lets calls be chained
  // in file order.
  Riff& chunk(std::string_view id, const WavBytes& body, std::optional<std::uint32_t> declared = {}) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    put32(declared.value_or(static_cast<std::uint32_t>(body.size())));
    bytes.insert(bytes.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets, and the pad byte is not counted in the chunk's size.
    if (body.size() % 2 == 1 && !declared) bytes.push_back(0);
    return *this;
  }
  Riff& fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    WavBytes body;
    auto p16 = [&](std::uint16_t v) { body.push_back(v & 0xff), body.push_back(v >> 8); };
    auto p32 = [&](std::uint32_t v) { p16(v & 0xffff), p16(v >> 16); };
    // The 16-byte body holds format 1 (PCM), channels, rate, bytes per second, bytes per frame and
    // bits. The products are not checked, so zero channels or a huge rate still produce a header
    // to test with.
    p16(1), p16(channels), p32(rate), p32(rate * channels * bits / 8), p16(channels * bits / 8), p16(bits);
    return chunk("fmt ", body);
  }
  void put32(std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) bytes.push_back((v >> s) & 0xff);
  }
};

// Each sample is written low byte first, so -2 becomes FE FF.
WavBytes pcm(std::initializer_list<std::int16_t> samples) {
  WavBytes out;
  for (std::int16_t s : samples) out.push_back(s & 0xff), out.push_back(static_cast<std::uint16_t>(s) >> 8);
  return out;
}

TEST(WavEncode, HeaderFieldsForEmptyAndOneSecond) {
  struct Row {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t size;
    std::uint32_t chunk_size, byte_rate, data_size;
  };
  // In the last row 3 samples make 6 data bytes: the file is 44 + 6 = 50 bytes, the RIFF size
  // leaves out the first 8 and is 42, and the byte rate is 22050 * 2 = 44100.
  for (const Row& row : {Row{0, 16000, 44, 36, 32000, 0}, Row{16000, 16000, 32044, 32036, 32000, 32000},
                         Row{3, 22050, 50, 42, 44100, 6}}) {
    SCOPED_TRACE(row.samples);
    std::vector<std::int16_t> samples(row.samples, 7);
    auto wav = audio::wav_encode(samples, row.rate);
    ASSERT_EQ(wav.size(), row.size);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), row.chunk_size);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    // Two neighbouring 16-bit fields are read as one 32-bit number, with the first field in the
    // low half.
    EXPECT_EQ(u32_at(wav, 20), 1u | (1u << 16));  // PCM, mono
    EXPECT_EQ(u32_at(wav, 24), row.rate);
    EXPECT_EQ(u32_at(wav, 28), row.byte_rate);
    EXPECT_EQ(u32_at(wav, 32), 2u | (16u << 16));  // block align, bits
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), row.data_size);
  }
}

TEST(WavEncode, SamplesAreLittleEndianInOrder) {
  std::vector<std::int16_t> samples{1, -2, 32767, -32768};
  auto wav = audio::wav_encode(samples, 16000);
  // The encoder stores samples unchanged, even at both ends of the range. Rescaling happens only
  // when decoding.
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(i16_at(wav, 44 + 2 * i), samples[i]);
}

TEST(Chime, TwoHannShapedNotesAtAQuarterOfFullScale) {
  auto wav = audio::chime_wav(660.0f, 880.0f);
  // 6216 is the 44-byte header plus 3086 samples of 2 bytes, that is, two notes of 1543 samples,
  // about 70 ms each at 22050 Hz.
  ASSERT_EQ(wav.size(), 6216u);
  EXPECT_EQ(u32_at(wav, 24), 22050u);
  int peak = 0;
  for (std::size_t i = 0; i < 3086; ++i) peak = std::max(peak, std::abs(static_cast<int>(i16_at(wav, 44 + 2 * i))));
  EXPECT_LE(peak, 8191);
  EXPECT_GT(peak, 8000);
  // These are the first and last samples of each note. The envelope is zero there, so the notes
  // start, join and end without a click.
  for (std::size_t k : {0u, 1542u, 1543u, 3085u}) EXPECT_EQ(i16_at(wav, 44 + 2 * k), 0) << k;
}

// Values where 32-bit float arithmetic and double precision give different samples.
TEST(Chime, SamplesFollowSinglePrecisionArithmetic) {
  // The index counts samples across both notes, so 1543 + 221 is sample 221 of the second note. It
  // has the same value, -1404, as sample 221 of a chime that starts with 880 Hz: a note does not
  // depend on its position.
  struct Row {
    float first, second;
    std::size_t index;
    std::int16_t value;
  };
  const Row rows[] = {
      {660, 880, 261, -1947}, {660, 880, 417, 531},  {660, 880, 786, -1358},       {660, 880, 816, 3711},
      {660, 880, 100, -14},   {660, 880, 771, 3835}, {660, 880, 1543 + 221, -1404}, {660, 880, 1543 + 404, 3081},
      {880, 660, 221, -1404}, {880, 660, 439, -629}, {880, 660, 1543 + 261, -1947}, {880, 660, 771, -8126},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.first << "/" << row.second << " #" << row.index);
    auto wav = audio::chime_wav(row.first, row.second);
    EXPECT_EQ(i16_at(wav, 44 + 2 * row.index), row.value);
  }
}

TEST(WavDecode, RefusesWhatItCannotRead) {
  auto stereo_float = Riff().fmt(2, 48000, 32).chunk("data", WavBytes(16, 0)).bytes;
  auto no_fmt = Riff().chunk("data", pcm({1, 2})).bytes;
  auto zero_channels = Riff().fmt(0, 16000, 16).chunk("data", pcm({1, 2})).bytes;
  // Fourteen bytes are too few for the 16 that PCM needs. The expected error reports 0 bits and 0
  // channels, which shows that no fields are taken from a short body; read as they stand, the
  // bytes would give 257 channels.
  auto short_fmt = Riff().chunk("fmt ", WavBytes(14, 1)).chunk("data", pcm({1, 2})).bytes;
  // The odd LIST body gets a pad byte, so the search has to end cleanly at the end of the file.
  auto no_data = Riff().fmt(1, 16000, 16).chunk("LIST", WavBytes(5, 'x')).bytes;
  auto bad_wave = Riff().fmt(1, 16000, 16).chunk("data", pcm({1})).bytes;
  bad_wave[8] = 'X';
  // A chunk size near 4 GiB must not wrap the offset back into the file.
  auto huge_skip = Riff().fmt(1, 16000, 16).chunk("junk", pcm({1, 2}), 0xFFFFFFFFu).chunk("data", pcm({5})).bytes;
  struct Row {
    const char* name;
    WavBytes bytes;
    std::string error;
  };
  const Row rows[] = {
      {"empty", {}, "not a WAV file"},
      {"eleven bytes", WavBytes(Riff::kHead.begin(), Riff::kHead.end() - 1), "not a WAV file"},
      {"not WAVE", bad_wave, "not a WAV file"},
      {"no data chunk", no_data, "no data chunk"},
      {"huge chunk size", huge_skip, "no data chunk"},
      {"data before fmt", no_fmt, "need 16-bit PCM WAV (got 0-bit, 0 ch)"},
      {"fmt body too short", short_fmt, "need 16-bit PCM WAV (got 0-bit, 0 ch)"},
      {"zero channels", zero_channels, "need 16-bit PCM WAV (got 16-bit, 0 ch)"},
      {"stereo float", stereo_float, "need 16-bit PCM WAV (got 32-bit, 2 ch)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = audio::wav_decode_16k(row.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), row.error);
  }
}

TEST(WavDecode, RefusesRatesNoResamplerShouldTake) {
  // The files are otherwise valid 16-bit mono, which leaves the rate as the only reason to refuse.
  // The largest 32-bit value also shows that the field is not narrowed before the check.
  for (std::uint32_t rate : {0u, 999u, 384001u, 4294967295u}) {
    SCOPED_TRACE(rate);
    auto got = audio::wav_decode_16k(Riff().fmt(1, rate, 16).chunk("data", pcm({1, 2, 3})).bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("sample rate"), std::string::npos) << got.error();
  }
}

TEST(WavDecode, ReadsSixteenKilohertzFilesSampleForSample) {
  struct Row {
    const char* name;
    WavBytes bytes;
    std::vector<std::int16_t> samples;
  };
  // The LIST body is 7 bytes plus one pad byte. Skipping only 7 would read the next chunk header
  // one byte early and miss the data. The sample comes back as 1000 * 32767 / 32768 = 999.97, cut
  // to 999.
  auto list_between = Riff().fmt(1, 16000, 16).chunk("LIST", WavBytes(7, 'z')).chunk("data", pcm({1000})).bytes;
  auto overlong = Riff().fmt(1, 16000, 16).chunk("data", pcm({1000, -1000}), 4000).bytes;
  // Five samples make two stereo frames and a half. The pairs average to 0 and 2000, the latter
  // rescaled to 1999, and the lone 500 is dropped.
  auto stereo_half_frame = Riff().fmt(2, 16000, 16).chunk("data", pcm({1000, -1000, 2000, 2000, 500})).bytes;
  const Row rows[] = {
      {"rescaled by 32767/32768", Riff().fmt(1, 16000, 16).chunk("data", pcm({1000, -32768, 32767, 0, -1})).bytes,
       {999, -32767, 32766, 0, 0}},
      {"odd LIST chunk skipped with its pad byte", list_between, {999}},
      {"data size past the end of the file", overlong, {999, -999}},
      {"stereo mixed, trailing half frame dropped", stereo_half_frame, {0, 1999}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = audio::wav_decode_16k(row.bytes);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, row.samples);
  }
}

TEST(WavDecode, ResamplesOtherRatesToSixteenKilohertz) {
  // One second of a 440 Hz tone at 44.1 kHz in stereo.
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 44100; ++i) {
    auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    // Both channels carry the same value, so mixing to mono keeps the amplitude at 16000.
    frames.push_back(s), frames.push_back(s);
  }
  // The samples are copied in host byte order, which matches the WAV layout on a little-endian
  // machine.
  WavBytes body(reinterpret_cast<const std::uint8_t*>(frames.data()),
                reinterpret_cast<const std::uint8_t*>(frames.data() + frames.size()));
  auto got = audio::wav_decode_16k(Riff().fmt(2, 44100, 16).chunk("data", body).bytes);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_NEAR(static_cast<double>(got->size()), 16000.0, 1024.0 * 16000 / 44100 + 2);
  double sum = 0;
  // The ends are left out to avoid resampler start-up and padding. The expected RMS is about
  // 11314.
  for (std::size_t i = 1000; i < 15000; ++i) sum += double((*got)[i]) * (*got)[i];
  EXPECT_NEAR(std::sqrt(sum / 14000), 16000 / std::sqrt(2.0), 300);
}

TEST(WavDecode, EncodedFileComesBackRescaled) {
  std::vector<std::int16_t> samples{100, -100, 20000};
  auto got = audio::wav_decode_16k(audio::wav_encode(samples, 16000));
  ASSERT_TRUE(got.has_value());
  // A round trip is not exact: the encoder keeps values, then the decoder scales by 32767/32768
  // and truncates, so each of these samples moves one step toward zero.
  EXPECT_EQ(*got, (std::vector<std::int16_t>{99, -99, 19999}));
}

}  // namespace
