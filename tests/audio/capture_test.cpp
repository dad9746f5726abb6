/*
 * Runs microphone capture against a simulated audio backend, so device choice, conversion,
 * metering and shutdown can be checked without hardware. The fixture installs a fresh backend and
 * data folder; a test then adds devices, opens a capture and pushes buffers in by hand. A buffer
 * is mixed to mono and metered, then feeds the recording and the chunk sender where the capture
 * has them. Taking the recorder stops the stream and returns the recording at 16 kHz. The
 * remembered absence and the microphone test switches are shared by the whole process, so they
 * have to be put back between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/audio.h"
#include "base/file.h"
#include "platform/sim/audio_sim.h"

namespace {

using namespace std::chrono_literals;
using platform::SampleType;
using platform::SimAudio;

// Each test gets a fresh simulated system, a scratch data folder for the log and a
// cleared remembered absence.
class Capture : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of parallel runs apart, so that no test
    // reads another's log.
    data_dir_ = std::filesystem::temp_directory_path() /
                ("orvel-audio-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(data_dir_);
    ::setenv("VESK_DATA_DIR", data_dir_.c_str(), 1);
    sim_ = std::make_shared<SimAudio>();
    platform::set_audio_backend(sim_);
    // This flag outlives a recorder and a backend, so a missing microphone in one test would
    // otherwise show up as a returned one in the next.
    audio::mic_was_missing().store(false);
  }
  void TearDown() override {
    platform::set_audio_backend(nullptr);
    std::filesystem::remove_all(data_dir_);
  }
  void add(std::string id, std::optional<std::string> name, platform::StreamFormat format = {48000, 1, SampleType::F32}) {
    sim_->add_device({.id = std::move(id), .name = std::move(name), .format = format});
  }
  std::string log_text() { return base::read_file(data_dir_ / "vesk.log").value_or(""); }

  std::filesystem::path data_dir_;
  std::shared_ptr<SimAudio> sim_;
};

// The one device with a running stream: the one the capture chose.
std::string chosen_device(SimAudio& sim) {
  // Only these four ids are looked at, in this order, so a device under another id is not found.
  // The answer is clear only while a single capture is open.
  for (auto* id : {"builtin", "usb1", "usb2", "dflt"}) {
    if (sim.running_streams(id) > 0) return id;
  }
  return "";
}

// Stops the capture and returns its whole recording at 16 kHz.
std::vector<std::int16_t> take(audio::Recorder recorder) {
  // recorder_take empties a slot, so the recorder is moved into one first. The muted list is
  // empty, so no unmute callback is needed.
  std::optional<audio::Recorder> slot(std::move(recorder));
  std::vector<std::string> muted;
  return audio::recorder_take(slot, muted, {});
}

TEST_F(Capture, ChoosesTheFirstDeviceContainingTheSettingCaseBlind) {
  add("builtin", "MacBook Pro Microphone");
  add("usb1", "USB Audio Device");
  add("usb2", "Second USB Audio Device");
  sim_->set_default("builtin");
  struct Row {
    const char* mic;
    const char* device;
  };
  // "usb" occurs in the names of both usb1 and usb2, and the device added first wins. The recorder
  // goes away at the end of each round, which leaves one running stream for chosen_device to find.
  for (const Row& row : {Row{"usb", "usb1"}, Row{"USB", "usb1"}, Row{"second usb", "usb2"},
                         Row{"", "builtin"}, Row{"macbook", "builtin"}}) {
    SCOPED_TRACE(row.mic);
    auto r = audio::capture_open(row.mic, std::nullopt, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(chosen_device(*sim_), row.device);
    EXPECT_EQ(r->note, audio::DeviceNote(audio::NoDeviceNote{}));
    EXPECT_EQ(r->sample_rate, 48000u);
  }
}

TEST_F(Capture, LeavesOutDevicesWithoutInputAndUnnamedOnesNeverMatch) {
  // This name contains the setting, but the device has no input. With the unnamed device out as
  // well, nothing matches and the default is opened.
  sim_->add_device({.id = "usb1", .name = "USB Speakers", .has_input = false});
  add("usb2", std::nullopt);
  add("dflt", "Built-in");
  sim_->set_default("dflt");
  auto r = audio::capture_open("usb", std::nullopt, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(chosen_device(*sim_), "dflt");
  // The note carries the wanted name and the one used instead, so a caller can tell the user about
  // the switch.
  EXPECT_EQ(r->note, audio::DeviceNote(audio::DeviceMissing{"usb", "Built-in"}));
  EXPECT_EQ(audio::input_device_names(), (std::vector<std::string>{"Built-in"}));
  EXPECT_EQ(audio::default_input_name(), "Built-in");
}

TEST_F(Capture, MissingThenBackThenNothingOnControllerOpenings) {
  add("dflt", "Microphone (Realtek Audio)");
  sim_->set_default("dflt");
  sim_->add_device({.id = "usb1", .name = "Headset (Jabra Evolve)"});
  // The device stays known to the simulation but is unplugged, so the setting finds no match until
  // it is plugged in again.
  sim_->unplug("usb1");

  auto missing = audio::capture_open("Headset (Jabra Evolve)", std::nullopt, true);
  ASSERT_TRUE(missing.has_value());
  // Both names are shortened to their display form: "Headset (Jabra Evolve)" becomes "Jabra
  // Evolve".
  EXPECT_EQ(missing->note, audio::DeviceNote(audio::DeviceMissing{"Jabra Evolve", "Realtek Audio"}));
  EXPECT_TRUE(audio::mic_was_missing().load());

  // An opening without "remember" neither clears nor sets the flag.
  auto probe = audio::capture_open_meter("Headset (Jabra Evolve)");
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(audio::mic_was_missing().load());

  sim_->plug("usb1");
  auto back = audio::capture_open("jabra", std::nullopt, true);
  ASSERT_TRUE(back.has_value());
  // The note needs the remembered absence and a match together. It carries the setting's text, and
  // the flag is cleared, so the next opening gives no note.
  EXPECT_EQ(back->note, audio::DeviceNote(audio::DeviceBack{"jabra"}));
  EXPECT_FALSE(audio::mic_was_missing().load());

  auto plain = audio::capture_open("jabra", std::nullopt, true);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->note, audio::DeviceNote(audio::NoDeviceNote{}));
}

TEST_F(Capture, EmptySettingClearsTheRememberedAbsence) {
  add("dflt", "Built-in");
  sim_->set_default("dflt");
  // An empty setting asks for the default device, so no chosen microphone can be missing and the
  // old absence no longer applies.
  audio::mic_was_missing().store(true);
  ASSERT_TRUE(audio::capture_open("", std::nullopt, true).has_value());
  EXPECT_FALSE(audio::mic_was_missing().load());
}

TEST_F(Capture, NoDeviceAtAllFailsButStillRemembers) {
  auto r = audio::capture_open("usb", std::nullopt, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No mic found");
  // The absence is stored even though the opening failed, so a later successful one can report the
  // device as back.
  EXPECT_TRUE(audio::mic_was_missing().load());

  // A failed listing is treated like an empty one: the caller sees the same message and not the
  // backend's text. The empty setting still clears the flag, although this opening fails too.
  sim_->set_list_error("listing refused");
  auto again = audio::capture_open("", std::nullopt, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No mic found");
  EXPECT_FALSE(audio::mic_was_missing().load());
  EXPECT_TRUE(audio::input_device_names().empty());
}

TEST_F(Capture, DeviceLayerFailuresComeBackAsTheirText) {
  sim_->add_device({.id = "fmt", .name = "Broken Format", .format_error = "format unreadable"});
  sim_->add_device({.id = "open", .name = "Busy Mic", .open_error = "device busy"});
  // The first two devices fail with the backend's own text. These two open a sample type the
  // converter does not take, and the message names that type.
  add("i32", "Wide Mic", {48000, 2, SampleType::I32});
  add("u8", "Old Mic", {8000, 1, SampleType::U8});
  struct Row {
    const char* mic;
    std::string error;
  };
  for (const Row& row : {Row{"broken", "format unreadable"}, Row{"busy", "device busy"},
                         Row{"wide", "unsupported mic format I32"}, Row{"old", "unsupported mic format U8"}}) {
    SCOPED_TRACE(row.mic);
    auto r = audio::capture_open(row.mic, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST_F(Capture, StereoBufferIsAveragedAndMetered) {
  add("dflt", "Built-in", {44100, 2, SampleType::F32});
  sim_->set_default("dflt");
  auto r = audio::capture_open("", std::nullopt, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sim_->deliver_f32("dflt", {0.5f, -0.5f, 1.0f, 1.0f}), 1u);
  EXPECT_EQ(r->recording->copy(), (std::vector<float>{0.0f, 1.0f}));
  ASSERT_TRUE(r->levels->newest().has_value());
  // The level is taken after the mix to mono: 0 and 1 give the root of (0 + 1) / 2, about 0.707.
  // The four raw samples would give about 0.79.
  EXPECT_FLOAT_EQ(*r->levels->newest(), std::sqrt(0.5f));
}

TEST_F(Capture, ConvertersPerSampleType) {
  struct Row {
    const char* name;
    SampleType type;
    std::vector<std::uint8_t> bytes;
    std::uint16_t channels;
    std::vector<float> mono;
  };
  // Copies the values as they lie in memory, which is how a device buffer hands them over.
  auto bytes_of = [](auto values) {
    std::vector<std::uint8_t> b(sizeof(values[0]) * values.size());
    std::memcpy(b.data(), values.data(), b.size());
    return b;
  };
  const Row rows[] = {
      {"i16", SampleType::I16, bytes_of(std::vector<std::int16_t>{16384, -32768}), 1, {0.5f, -1.0f}},
      {"u16", SampleType::U16, bytes_of(std::vector<std::uint16_t>{32768, 0, 65535}), 1, {0.0f, -1.0f, 32767.0f / 32768}},
      {"f32 three channels, short last group divides by three", SampleType::F32,
       bytes_of(std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f}), 3, {0.3f, 0.2f}},
      {"empty", SampleType::F32, {}, 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto span = std::as_bytes(std::span(row.bytes));
    // Signed samples are divided by 32768, so 16384 gives 0.5. Unsigned ones are first centred on
    // 32768, so 0 gives -1. In the three-channel row the last group holds only 0.6, and 0.6 / 3
    // gives 0.2.
    auto mono = audio::buffer_to_mono({row.type, span}, row.channels);
    ASSERT_EQ(mono.size(), row.mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], row.mono[i]);
  }
  // Without samples there is no mean to take, and the level is 0 rather than the result of
  // dividing by zero.
  EXPECT_EQ(audio::rms_level({}), 0.0f);
}

TEST_F(Capture, RingKeepsTheTwelveNewestLevels) {
  add("dflt", "Built-in", {16000, 1, SampleType::F32});
  sim_->set_default("dflt");
  auto r = audio::capture_open("", std::nullopt, false);
  ASSERT_TRUE(r.has_value());
  // A constant buffer has its own value as its level, and each buffer adds one level. Thirteen
  // buffers give 0.01 to 0.13, and the ring of twelve drops 0.01.
  for (int i = 1; i <= 13; ++i) sim_->deliver_f32("dflt", std::vector<float>(160, i / 100.0f));
  auto levels = r->levels->values();
  ASSERT_EQ(levels.size(), 12u);
  EXPECT_NEAR(levels.front(), 0.02f, 1e-6);
  EXPECT_NEAR(levels.back(), 0.13f, 1e-6);
}

TEST_F(Capture, MeterOnlyCaptureKeepsNoSamples) {
  add("dflt", "Built-in");
  sim_->set_default("dflt");
  auto r = audio::capture_open_meter("");
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 50; ++i) sim_->deliver_f32("dflt", std::vector<float>(480, 0.1f));
  // There is no recording object at all, so code that takes a recorder has to accept a null one.
  // The take below does and returns no samples.
  EXPECT_EQ(r->recording, nullptr);
  EXPECT_EQ(r->levels->values().size(), 12u);
  EXPECT_TRUE(take(std::move(*r)).empty());
}

TEST_F(Capture, SenderGetsHundredMillisecondChunksAndSurvivesRefusals) {
  add("dflt", "Built-in", {16000, 1, SampleType::I16});
  sim_->set_default("dflt");
  std::vector<audio::AudioChunk> got;
  int calls = 0;
  audio::ChunkSender sender = [&](audio::AudioChunk c) {
    ++calls;
    if (calls == 1) return false;  // the session is gone for the first one
    got.push_back(std::move(c));
    return true;
  };
  auto r = audio::capture_open("", sender, true);
  ASSERT_TRUE(r.has_value());
  // 3210 samples at 16 kHz make two chunks of 1600. The last 10 wait for more input and are not
  // sent.
  sim_->deliver_i16("dflt", std::vector<std::int16_t>(3200 + 10, 16384));
  EXPECT_EQ(calls, 2);
  // The refused first chunk is dropped and not offered again, and the sender stays in use for the
  // second.
  ASSERT_EQ(got.size(), 1u);
  // 16384 / 32768 is 0.5, and 0.5 * 32767 is 16383.5, which is cut down to 16383.
  EXPECT_EQ(got[0], audio::AudioChunk(1600, 16383));
  EXPECT_EQ(r->recording->size(), 3210u);  // recording goes on regardless
}

TEST_F(Capture, ChannelSenderCarriesChunksFromAResamplingDevice) {
  add("dflt", "Built-in", {48000, 2, SampleType::F32});
  sim_->set_default("dflt");
  auto [tx, rx] = base::channel<audio::AudioChunk>();
  auto r = audio::capture_open("", audio::chunk_sender(tx), true);
  ASSERT_TRUE(r.has_value());
  // 960 values are 480 stereo frames, or 10 ms at 48 kHz.
  for (int i = 0; i < 50; ++i) sim_->deliver_f32("dflt", std::vector<float>(960, 0.25f));  // 0.5 s
  int chunks = 0;
  while (auto c = rx.try_recv()) {
    EXPECT_EQ(c->size(), audio::kChunkSamples);
    ++chunks;
  }
  // Half a second is 8000 samples at 16 kHz, or five chunks at most. The resampler may still hold
  // back the tail, so four are accepted.
  EXPECT_GE(chunks, 4);
  EXPECT_LE(chunks, 5);
}

TEST_F(Capture, UnpluggedDeviceLogsAndStopsGrowing) {
  add("dflt", "Built-in");
  sim_->set_default("dflt");
  auto r = audio::capture_open("", std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  sim_->deliver_f32("dflt", std::vector<float>(480, 0.1f));
  sim_->unplug("dflt");
  // No stream takes the buffer any more, so the recording keeps the 480 samples it had before the
  // unplugging.
  EXPECT_EQ(sim_->deliver_f32("dflt", std::vector<float>(480, 0.1f)), 0u);
  EXPECT_EQ(r->recording->size(), 480u);
  EXPECT_NE(log_text().find(std::string("mic stream error: ") + std::string(platform::kDeviceGone)),
            std::string::npos);
  sim_->plug("dflt");
  EXPECT_EQ(sim_->running_streams("dflt"), 0u);  // the old stream does not come back
}

TEST_F(Capture, TakeStopsTheStreamAndResamplesTheWholeRecording) {
  add("dflt", "Built-in", {48000, 1, SampleType::F32});
  sim_->set_default("dflt");
  auto r = audio::capture_open("", std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 100; ++i) sim_->deliver_f32("dflt", std::vector<float>(480, 0.5f));  // 1 s
  std::optional<audio::Recorder> slot(std::move(*r));
  std::vector<std::string> muted{"system"};
  std::promise<void> unmuted;
  // The list is emptied before the call returns, but the unmute callback may run later on another
  // thread. That is why the test waits for a promise.
  auto samples = audio::recorder_take(slot, muted, [&] { unmuted.set_value(); });
  EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(muted.empty());
  EXPECT_EQ(unmuted.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 342.0);
  // A sample from the middle is clear of the resampler's edges. 0.5 * 32767 is about 16383.
  EXPECT_NEAR(samples[8000], 16383, 40);
  EXPECT_EQ(sim_->running_streams("dflt"), 0u);
}

TEST_F(Capture, TakeOfAnEmptySlotStillReleasesTheMute) {
  std::optional<audio::Recorder> slot;
  std::vector<std::string> muted{"system"};
  std::promise<void> unmuted;
  // With no recorder there is nothing to return, but the system would stay muted if the call
  // stopped there.
  EXPECT_TRUE(audio::recorder_take(slot, muted, [&] { unmuted.set_value(); }).empty());
  EXPECT_TRUE(muted.empty());
  EXPECT_EQ(unmuted.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(Capture, ReleaseMuteQueuesNothingForAnEmptyList) {
  std::vector<std::string> muted;
  std::atomic<int> runs{0};
  // An empty list means nothing was muted, so the callback must not be queued.
  audio::release_mute(muted, [&] { ++runs; });
  // A job queued after it runs after it: once the marker ran, nothing else came.
  std::promise<void> marker;
  std::vector<std::string> one{"system"};
  audio::release_mute(one, [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Capture, DroppingTheRecorderWaitsForARunningCallback) {
  add("dflt", "Built-in", {16000, 1, SampleType::F32});
  sim_->set_default("dflt");
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> in_callback{false};
  // The sender stops in the middle of the callback until the test lets it go, which makes the
  // overlap with the drop certain.
  audio::ChunkSender sender = [&, release_f](audio::AudioChunk) {
    in_callback = true;
    entered.set_value();
    release_f.wait();
    in_callback = false;
    return true;
  };
  auto r = audio::capture_open("", sender, false);
  ASSERT_TRUE(r.has_value());
  // 1600 samples at 16 kHz fill exactly one chunk, so the sender runs once. A second call would
  // set the entered promise again and throw.
  std::jthread io([&] { sim_->deliver_f32("dflt", std::vector<float>(1600, 0.1f)); });
  entered.get_future().wait();
  std::atomic<bool> dropped{false};
  std::jthread owner([&] {
    // Resetting the stream has to block while the callback runs. If it returned early, the
    // callback could go on using a sender and a recording that are already destroyed.
    r->stream.reset();
    dropped = true;
    EXPECT_FALSE(in_callback.load());  // stop returned only after the callback did
  });
  // The pause gives a reset that does not wait the time to show itself. A slow machine cannot make
  // the next check fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped.load());
  // This has to come before the join, since the owner thread cannot finish until the callback
  // does.
  release.set_value();
  owner.join();
  EXPECT_TRUE(dropped.load());
}

TEST_F(Capture, ScriptedWavDevicePlaysIntoTheRecording) {
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 22050; ++i) stereo.push_back(8000), stereo.push_back(8000);  // 0.5 s at 44.1 kHz
  // wav_encode gets only samples and a rate and writes a header for one channel. The bytes patched
  // below turn it into stereo: 44100 * 2 channels * 2 bytes is 176400, or 0x02b110, stored low
  // byte first.
  auto wav = audio::wav_encode(stereo, 44100);
  wav[22] = 2;                            // two channels
  wav[28] = 0x10, wav[29] = 0xb1, wav[30] = 0x02;  // byte rate 176400
  add("dflt", "Built-in");
  sim_->set_default("dflt");
  ASSERT_TRUE(sim_->load_wav("dflt", std::as_bytes(std::span(wav))).has_value());
  auto r = audio::capture_open("", std::nullopt, false);
  ASSERT_TRUE(r.has_value());
  // The device was added with 48 kHz, and loading the file replaced that with the file's own rate.
  EXPECT_EQ(r->sample_rate, 44100u);
  // The file plays in the background, so taking the recorder earlier would cut the recording
  // short.
  ASSERT_TRUE(sim_->wait_scripts_done("dflt", 10s));
  auto samples = take(std::move(*r));
  // Half a second is 8000 samples at 16 kHz. The tolerance is 1024 input samples converted to that
  // rate, about 372, plus 2.
  EXPECT_NEAR(static_cast<double>(samples.size()), 8000.0, 1024.0 * 16000 / 44100 + 2);
  EXPECT_NEAR(samples[4000], 8000 * 32767 / 32768, 30);
}

TEST(DeviceNames, DisplayNames) {
  struct Row {
    const char* name;
    const char* display;
  };
  // After a general word such as Microphone, Line In or Headset, in either case, the text in the
  // brackets is the name. Otherwise the part before the bracket is kept, as for "Studio Mic (2)"
  // and for the empty brackets of "Input ()". Closing brackets are stripped from the end as a run,
  // so "Jabra (Wired))" loses both.
  const Row rows[] = {
      {"Microphone (USB Audio)", "USB Audio"},
      {"Studio Mic (2)", "Studio Mic"},
      {"Line In (Focusrite 2i2))", "Focusrite 2i2"},
      {"Input ()", "Input"},
      {"  Desk Mic  ", "Desk Mic"},
      {"HEADSET (Jabra (Wired))", "Jabra (Wired"},
      {"Mic (Blue Yeti)", "Blue Yeti"},
      {"Built-in Audio (analog) ", "Built-in Audio"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(audio::mic_display_name(row.name), row.display);
  }
}

TEST(DeviceNames, PlainSubstringMatch) {
  EXPECT_TRUE(audio::name_contains("usb audio", "usb"));
  EXPECT_TRUE(audio::name_contains("anything", ""));
  // The match itself respects case, so capture_open has to bring the setting and the name to one
  // case before it gets here. An empty text is contained in any name.
  EXPECT_FALSE(audio::name_contains("usb audio", "USB"));
  EXPECT_FALSE(audio::name_contains("", "a"));
}

TEST(Meter, LevelScaleIsClampedAtFullScale) {
  struct Row {
    float rms;
    std::uint32_t level;
  };
  // The rows fit 2500 times the square root of the level: 0.01 gives 250 and 0.0625 gives 625. At
  // 0.16 the result reaches 1000, and louder input stays there.
  for (const Row& row : {Row{0.0f, 0}, Row{0.0625f, 625}, Row{0.16f, 1000}, Row{0.5f, 1000}, Row{0.01f, 250}}) {
    SCOPED_TRACE(row.rms);
    EXPECT_EQ(audio::meter_level_1000(row.rms), row.level);
  }
}

TEST_F(Capture, LevelThreadPublishesUntilItsGenerationEnds) {
  add("dflt", "Built-in", {16000, 1, SampleType::F32});
  sim_->set_default("dflt");
  audio::mic_test_on().store(true);
  // fetch_add returns the old number, so 1 is added to get the generation this thread belongs to.
  // The thread runs for as long as the shared counter still holds it.
  std::uint32_t generation = audio::mic_test_generation().fetch_add(1) + 1;
  audio::mic_level().store(0);
  std::jthread level([generation] { audio::mic_level_thread("", generation); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sim_->running_streams("dflt") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The wait above matters because a buffer delivered before the stream runs reaches nobody, and
  // the level would stay at 0.
  sim_->deliver_f32("dflt", std::vector<float>(160, 0.0625f));  // rms 0.0625 -> 625
  while (audio::mic_level().load() != 625 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(audio::mic_level().load(), 625u);
  // Raising the counter is the only stop signal here, as the on switch stays true until after the
  // join.
  audio::mic_test_generation().fetch_add(1);  // the next switch stops this thread
  level.join();
  EXPECT_EQ(sim_->running_streams("dflt"), 0u);  // the microphone is released
  EXPECT_EQ(audio::mic_level().load(), 625u);    // the last value stays
  // The switch is shared by the process, so it is put back for the tests that follow.
  audio::mic_test_on().store(false);
}

TEST_F(Capture, LevelThreadWithoutMicrophoneReportsNone) {
  audio::mic_test_on().store(true);
  // This runs on the test's own thread. With no device to open, the call stores the "none" value
  // and returns by itself, so the generation need not be raised.
  audio::mic_level_thread("", audio::mic_test_generation().load());
  EXPECT_EQ(audio::mic_level().load(), audio::kMicLevelNone);
  audio::mic_test_on().store(false);
}

}  // namespace
