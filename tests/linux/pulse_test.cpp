// The output's mute and cue playback on a private PulseAudio server.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/linux/pulse.h"
#include "x_session.h"

namespace {

using namespace linux_test;
using platform::linux_desktop::parse_wav;
using platform::linux_desktop::PulseSound;
using platform::linux_desktop::PulseVolume;

// Low byte first, as WAV stores its numbers: 16000, which is 0x3E80, goes out as 80 3E. The masks
// drop whatever lies above 16 bits.
void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8 & 0xFF);
}
// The low half goes first, so the four bytes stay little-endian: 32000 becomes 00 7D 00 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Copies exactly four characters and no terminating zero, so a tag must have at least four.
void put_tag(std::vector<std::uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A mono 16-bit WAV of a 440 Hz tone, with an odd-sized chunk before the data
// when asked.
std::vector<std::uint8_t> tone_wav(double seconds, bool extra_chunk = false) {
  const std::uint32_t rate = 16000;
  std::vector<std::uint8_t> samples;
  // The count is cut to a whole number: 0.01 s gives 160 samples, the 320 bytes the first test
  // expects.
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(seconds * rate); ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // A negative sample keeps its two's complement bits through the cast: -2 goes out as FE FF.
    put16(samples, static_cast<std::uint16_t>(v));
  }
  std::vector<std::uint8_t> b;
  put_tag(b, "RIFF");
  put32(b, 0);
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);
  put16(b, 1);
  put32(b, rate);
  // Bytes per second: 16000 samples of one channel at two bytes make 32000.
  put32(b, rate * 2);
  put16(b, 2);
  put16(b, 16);
  if (extra_chunk) {
    put_tag(b, "LIST");
    // The size counts the three real bytes but not the pad. A reader that moves on by 3 instead of
    // 4 lands on the pad byte and misses the data tag.
    put32(b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});  // odd size, one pad byte
  }
  put_tag(b, "data");
  put32(b, static_cast<std::uint32_t>(samples.size()));
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

TEST(WavImage, FormatAndSamplesAreFound) {
  auto plain = parse_wav(tone_wav(0.01));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->format, 1);
  EXPECT_EQ(plain->channels, 1);
  EXPECT_EQ(plain->rate, 16000u);
  EXPECT_EQ(plain->bits, 16);
  EXPECT_EQ(plain->samples.size(), 320u);
  auto padded = parse_wav(tone_wav(0.01, true));
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(padded->samples.size(), 320u);

  // The RIFF header takes 12 bytes and the fmt chunk 8 + 16, so a cut at 36 ends right before the
  // data tag.
  auto whole = tone_wav(0.01);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } rows[] = {
      {"empty", {}, "not a WAV file"},
      {"no data chunk", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 36), "no data chunk"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_wav(row.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), row.error);
  }
}

// One server serves the whole suite and is held in static members; SetUp puts back the one piece
// of server state the tests change, the mute.
class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_program("pulseaudio") || !have_program("pactl")) return;
    dir_ = std::filesystem::temp_directory_path() / ("orvel-pulse-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    std::string socket = (dir_ / "run" / "native").string();
    // With -n the server loads no default script, so it has just the two modules named here: the
    // socket in the private folder and a sink that needs no sound card.
    server_ = new Child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--disallow-exit", "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                         "-L", "module-null-sink sink_name=orvel_out"},
                        {{"HOME", (dir_ / "home").string()},
                         {"XDG_CONFIG_HOME", (dir_ / "home").string()},
                         {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                         {"PULSE_RUNTIME_PATH", (dir_ / "run").string()},
                         // Off the shared session bus: one server there owns the sound server's name.
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
    // Set in this process, so the pactl runs and the code under test reach the private server and
    // not the desktop's own.
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The process exists before its socket answers, so readiness is a pactl call that succeeds.
    up_ = eventually([] { return run({"pactl", "info"}).status == 0; }, std::chrono::seconds(30));
  }
  static void TearDownTestSuite() {
    // Deleting the Child stops the server before its folder is removed.
    delete server_;
    server_ = nullptr;
    unsetenv("PULSE_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void SetUp() override {
    if (!have_program("pulseaudio")) GTEST_SKIP() << "pulseaudio missing";
    ASSERT_TRUE(up_) << "the sound server did not start";
    ASSERT_EQ(run({"pactl", "set-sink-mute", "orvel_out", "0"}).status, 0);
  }
  // Asks the server through pactl, independently of PulseVolume. A run that fails has empty output
  // and reads as not muted.
  static bool muted() { return run({"pactl", "get-sink-mute", "orvel_out"}).out.find("yes") != std::string::npos; }

  static inline std::filesystem::path dir_;
  static inline Child* server_ = nullptr;
  static inline bool up_ = false;
};

TEST_F(PulseTest, MutesOnlyAnAudibleOutputAndUnmutesWhatItMuted) {
  PulseVolume volume;
  EXPECT_TRUE(volume.mute_if_audible());
  EXPECT_TRUE(muted());
  EXPECT_FALSE(volume.mute_if_audible());  // muted already
  volume.unmute();
  EXPECT_FALSE(muted());
}

TEST_F(PulseTest, PlaysTheWholeSoundBeforeReturning) {
  PulseSound sound;
  auto start = std::chrono::steady_clock::now();
  sound.play_wav(tone_wav(0.4));
  // The tone lasts 400 ms, so a call that only queued it would return far too early; the 100 ms of
  // slack allows for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // A sound that cannot be decoded is silent and returns.
  std::vector<std::uint8_t> garbage = {'R', 'I', 'F', 'F', 1, 2, 3};
  // There is nothing to compare here: the test passes by getting past this call.
  sound.play_wav(garbage);
}

}  // namespace
