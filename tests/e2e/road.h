/*
 * Road prepares its surroundings in a fixed order: environment and config, then desktop and
 * microphone, and the threads last, so they start with everything in place. Key events go through
 * deliver() to the tap, whose hook state holds a sender to the controller's channel; the
 * controller's effects show up in the desktop, the bar and the log, which the helpers poll.
 * PhaseLog samples the bar on its own thread, and wait_settled() reads those samples. Bar, hook
 * state, taps and environment variables belong to the process, so only one Road may live at a
 * time.
 */
#pragma once
// One dictation on the simulated desktop: a text editor in front, a microphone
// that plays speech made by espeak-ng, the fake relay, the controller thread
// and the event tap, all started here and stopped by the destructor.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/file.h"
#include "base/process.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/controller.h"
#include "platform/audio.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/event_tap_sim.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "support/fake_relay.h"

namespace road {

using namespace std::chrono_literals;

inline constexpr const char* kMic = "mic";

inline std::vector<std::uint8_t> plain_text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline platform::PasteboardItem text_item(std::string_view text) {
  return {{{std::string(platform::kPlainTextType), plain_text_bytes(text)}}};
}

// Speech made at run time: espeak-ng writes a 22050 Hz mono 16-bit WAV.
inline base::Result<std::string> speech_wav(const std::filesystem::path& dir, const std::string& words) {
  auto path = dir / "speech.wav";
  auto run = TRY(base::run_program({"espeak-ng", "-w", path.string(), words}, {.timeout = 20s}));
  // A program that ran but failed is reported as an error here, before its output file is read;
  // TRY has already returned if it could not be run.
  if (run.exit_code != 0) return base::fail("espeak-ng ended with {}", run.exit_code);
  return base::read_file(path);
}

// Records every phase kind the bar passes through.
class PhaseLog {
 public:
  // Polls the bar on a thread of its own. A phase shorter than the gap between two samples can go
  // unrecorded.
  PhaseLog() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The bar's lock lasts only for this statement, so it is never held together with mutex_.
        auto kind = bar::bar_state_lock()->phase.kind;
        {
          std::lock_guard lock(mutex_);
          // Stores changes only: samples Idle, Idle, Listening, Listening become Idle, Listening.
          if (kinds_.empty() || kinds_.back() != kind) kinds_.push_back(kind);
        }
        std::this_thread::sleep_for(200us);
      }
    });
    while (kinds().empty()) std::this_thread::yield();
  }
  std::vector<bar::PhaseKind> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bar::PhaseKind> kinds_;
  // Declared last so that it is destroyed first: its destructor stops and joins the thread while
  // the mutex and the list still exist.
  std::jthread thread_;
};

struct Options {
  std::string words = "hello world";
  // Changes the config after the relay address is set and before it is saved; an empty function is
  // skipped.
  std::function<void(config::Config&)> settings;
};

class Road {
 public:
  explicit Road(Options options = {}) {
    // The process id keeps parallel test programs apart, the counter keeps the Roads of one
    // program apart.
    dir_ = std::filesystem::temp_directory_path() / ("orvel-road-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    ::setenv("VESK_PLATFORM", "sim", 1);
    relay_env_.emplace(relay);
    // The cleaned text is fixed, whatever the transcript says, so tests can compare against it
    // literally.
    relay.set_llm_handler("tidy", [](const support::HttpExchange&, const base::Json&) {
      return support::HttpAnswer::json({{"text", "Hello, world."}});
    });
    relay.set_transcript("hello world");

    config::Config cfg = config::default_config();
    cfg.relay_url = relay.base_url();
    if (options.settings) options.settings(cfg);
    (void)config::save_config(cfg);
    config::store_vesk_key("road-key");

    desktop = platform::install_sim_desktop();
    editor = desktop->add_app("textedit", "Notes");
    other = desktop->add_app("safari", "News");
    desktop->set_frontmost(editor);
    // 11 is the length of "Dear team: " and 0 the length of the selection: a caret at the end,
    // with nothing to overwrite.
    desktop->set_focused_field(editor, platform::SimField{.text = "Dear team: ", .selection = platform::AxRange{11, 0}});
    desktop->set_focused_field(other, platform::SimField{.text = "", .selection = platform::AxRange{0, 0}});
    desktop->set_pasteboard_items({text_item("old clipboard")});

    mic = std::make_shared<platform::SimAudio>();
    mic->add_device({.id = kMic, .name = "Road Mic"});
    mic->set_default(kMic);
    platform::set_audio_backend(mic);
    // A failure here does not stop the constructor; speech_ok stays false, and tests that need
    // speech assert it first.
    if (auto wav = speech_wav(dir_, options.words)) {
      speech_ok = mic->load_wav(kMic, std::as_bytes(std::span(*wav))).has_value();
    }

    platform::sim::reset_event_taps();
    hotkeys::keys_on().store(true);
    bar::bar_set_phase(bar::BarPhase::idle());
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    // A second sender for the tests, beside the one moved into the hook state. The controller's
    // loop cannot end while either exists.
    sender = tx;
    hotkeys::fill_hook_state(std::move(tx), hotkeys::chords_from_config(cfg));
    controller_ = std::jthread([rx = std::move(rx)]() mutable { orvel::dictation_loop(std::move(rx)); });
    tap_ = std::jthread([](std::stop_token stop) { hotkeys::event_tap_thread(stop, base::system_clock()); });
    // Waits for the tap thread to enable its tap, so the first key press is not sent too early. It
    // gives up without an error after 10000 sleeps of 1 ms, at least 10 seconds.
    for (int i = 0; i < 10000 && !platform::sim::tap_enabled(); ++i) std::this_thread::sleep_for(1ms);
  }

  ~Road() {
    // Printed first, because the log file goes away with the directory at the end.
    if (std::getenv("ROAD_KEEP_LOG")) std::fprintf(stderr, "%s\n", log_text().c_str());
    // Assigning an empty jthread requests a stop and joins, so the tap feeds no more actions into
    // the channel after this.
    tap_ = {};
    // The controller ends once every sender is gone and its queue is empty.
    hotkeys::clear_hook_state();
    sender = {};
    // The controller takes no stop token, so this only joins; it would hang if a sender were still
    // alive.
    controller_ = {};
    // A cancelled stream session may still be closing its socket to the relay.
    EXPECT_TRUE(base::wait_background_idle(20s));
    // So do jobs the dictation queued (the unmute), before the desktop goes.
    auto [done_tx, done_rx] = base::channel<int>();
    // A marker job: once its value arrives, the jobs queued before it have run, provided that they
    // run in order.
    runtime::submit_job([done_tx] { done_tx.send(1); });
    EXPECT_EQ(done_rx.recv_for(20s).status, base::RecvStatus::Value);
    platform::set_audio_backend(nullptr);
    relay_env_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::optional<platform::TapVerdict> deliver(const platform::TapEvent& e) {
    return platform::sim::deliver_event(e);
  }
  // Control, Option, then Space: the default hold-to-talk chord "ctrl+alt+space".
  std::optional<platform::TapVerdict> press_chord() {
    // Each modifier event carries the full set of modifiers then down: Control, then Control with
    // Alternate. The verdict returned is the one for Space, which completes the chord.
    deliver(platform::sim::flags_event(platform::Key::Control, platform::KeyFlags::Control));
    deliver(platform::sim::flags_event(platform::Key::Option, platform::KeyFlags::Control | platform::KeyFlags::Alternate));
    return deliver(platform::sim::key_event(platform::Key::Space, true));
  }
  std::optional<platform::TapVerdict> release_chord() {
    // Space goes up first and its verdict is kept; the modifiers follow in reverse order until no
    // flag is left.
    auto v = deliver(platform::sim::key_event(platform::Key::Space, false));
    deliver(platform::sim::flags_event(platform::Key::Option, platform::KeyFlags::Control));
    deliver(platform::sim::flags_event(platform::Key::Control, platform::KeyFlags::NoFlags));
    return v;
  }
  // Once the microphone is open (the bar listens), until the speech has played.
  bool wait_speech_played() {
    if (!wait_for([&] { return phase().kind == bar::PhaseKind::Listening; })) return false;
    return mic->wait_scripts_done(kMic, 20s);
  }

  // An application without a focused field gives an empty string, the same as an empty field.
  std::string field_text(std::int64_t pid) const {
    auto f = desktop->focused_field(pid);
    return f ? f->text : "";
  }
  // Calls the condition again and again on the caller's thread, so it should have no side effects.
  // The last call after the deadline still counts a condition that came true during the final
  // sleep.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // Until the bar has been Thinking and then settled (Idle or Error).
  bool wait_settled(const PhaseLog& phases) const {
    return wait_for([&] {
      auto k = phases.kinds();
      // Idle alone is not enough, since the bar is idle before the press too. Idle, Listening,
      // Thinking is still unsettled; one more Idle or Error makes it true.
      bool thought = std::find(k.begin(), k.end(), bar::PhaseKind::Thinking) != k.end();
      return thought && (k.back() == bar::PhaseKind::Idle || k.back() == bar::PhaseKind::Error);
    });
  }
  bar::BarPhase phase() const { return bar::bar_state_lock()->phase; }
  // A log that cannot be read counts as empty, so polling for a line can begin before the file
  // exists.
  std::string log_text() const { return base::read_file(dir_ / "vesk.log").value_or(""); }
  const std::filesystem::path& dir() const { return dir_; }

  support::FakeRelay relay;
  std::shared_ptr<platform::SimDesktop> desktop;
  std::shared_ptr<platform::SimAudio> mic;
  std::int64_t editor = 0;
  std::int64_t other = 0;
  bool speech_ok = false;
  runtime::HotkeySender sender;

 private:
  // A static inside the function gives the header one shared counter without a separate definition
  // in a source file.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::optional<support::ScopedRelayEnv> relay_env_;
  std::jthread controller_;
  std::jthread tap_;
};

}  // namespace road
