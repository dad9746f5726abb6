#include "main/controller.h"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "account/session.h"
#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "clipboard/clipboard.h"
#include "cloud/cloud.h"
#include "credentials/credentials.h"
#include "desktop/desktop.h"
#include "finish/finish.h"
#include "history/history.h"
#include "hotkeys/hotkeys.h"
#include "learn/learn.h"
#include "platform/event_tap.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"
#include "platform/terminals.h"
#include "platform/words.h"
#include "polish/polish.h"
#include "runtime/jobs.h"
#include "tidy/tidy.h"
#include "update/state.h"
#include "webshell/app.h"

namespace orvel {

namespace {

using namespace std::chrono_literals;
using base::Result;
using focus::FieldContext;

constexpr std::size_t min_samples = 4800;  // 0.3 s at 16 kHz
// Measured on samples scaled to the range -1 to 1, so 0.002 equals about 66 steps of a 16-bit
// sample.
constexpr float min_rms = 0.002f;
// Counted from the moment Start stored in s_.started, not from Stop.
constexpr auto context_wait = 300ms;

// Queued on the job worker by the audio module, after the mute job it undoes.
void unmute_job() { desktop::unmute_output(); }

void release_mute(std::vector<std::string>& muted) { audio::release_mute(muted, unmute_job); }

// The reset makes a second call do nothing.
void cancel_stream(DictationSession& s) {
  if (!s.stream) return;
  stream::stream_cancel(*s.stream);
  s.stream.reset();
}

class Controller {
 public:
  // Both cues are built once here and reused by later dictations. The clock is kept by reference
  // and must outlive the controller.
  explicit Controller(base::Clock& clock) : clock_(clock) {
    s_.config = config::load_config();
    s_.start_cue = audio::chime_wav(660, 880);
    s_.stop_cue = audio::chime_wav(880, 660);
    s_.started = clock_.now();
  }

  // A loop that ends in the middle of a dictation still releases its mute here. The normal
  // shutdown joins this thread before queuing its own last job, so an unmute queued here comes
  // ahead of that job.
  ~Controller() {
    release_mute(s_.muted);
    s_.recorder.reset();
  }

  // A successful Start has already set its listening phase, and Polish, PasteLast and CopyLast
  // leave the phase alone, so success returns the bar to idle for Stop and Cancel alone. A text in
  // shown_ takes precedence over that; it is cleared first so that one action's message does not
  // reappear after the next.
  void run(runtime::HotkeyAction action) {
    shown_.reset();
    Result<void> outcome = guarded(action);
    if (outcome) {
      if (shown_) {
        bar::bar_set_phase(bar::BarPhase::error(std::move(*shown_)), clock_);
      } else if (action == runtime::HotkeyAction::Stop || action == runtime::HotkeyAction::Cancel) {
        bar::bar_set_phase(bar::BarPhase::idle());
      }
      return;
    }
    fail(action, outcome.error());
  }

 private:
  // An exception becomes an ordinary error, so run cleans up through fail and the thread goes on
  // to the next action instead of ending.
  Result<void> guarded(runtime::HotkeyAction action) {
    try {
      return dispatch(action);
    } catch (...) {
      return base::fail("worker panicked");
    }
  }

  Result<void> dispatch(runtime::HotkeyAction action) {
    switch (action) {
      case runtime::HotkeyAction::Start: return start();
      case runtime::HotkeyAction::Stop: return stop();
      case runtime::HotkeyAction::Cancel: return cancel();
      case runtime::HotkeyAction::PasteLast: return paste_last();
      case runtime::HotkeyAction::CopyLast: return copy_last();
      case runtime::HotkeyAction::Polish: return polish();
    }
    return {};
  }

  // After a failure nothing of the dictation is left running or muted. The bar
  // shows the error last, so whoever sees it finds the dictation already ended.
  void fail(runtime::HotkeyAction action, const std::string& error) {
    base::log_line(fmt::format("{} failed: {}", runtime::hotkey_action_name(action), error));
    s_.recorder.reset();
    s_.stream.reset();
    s_.field_rx.reset();
    release_mute(s_.muted);
    expect_paste(false);
    hotkeys::clear_active();
    bar::bar_set_meter(nullptr);
    bar::bar_set_phase(bar::BarPhase::error(failure_bar_text(action, error)), clock_);
  }

  Result<void> start() {
    // The install's restart would end this dictation half way.
    if (update::install_under_way()) {
      base::log_line("start: an update is being installed; not starting");
      return {};
    }
    s_.config = config::load_config();
    const auto& cfg = s_.config;
    // Nothing could be sent: record nothing, and say so while the key is still held.
    if (!account::has_relay_credential(cfg)) return base::fail(std::string(credentials::kNotSignedIn));
    auto front = desktop::frontmost_app();
    s_.app = front.name;
    s_.title = front.title;
    s_.start_pid = desktop::frontmost_pid();
    s_.started = clock_.now();
    if (cfg.sounds) desktop::play_tone(s_.start_cue);
    if (cfg.mute_while_talking) {
      // A mute still held from an earlier Start is undone first, so the unmute
      // that ends this dictation leaves the output as the person had it.
      release_mute(s_.muted);
      runtime::submit_job(desktop::mute_output);
      s_.muted = {"system"};
    }
    base::log_line(fmt::format("start: app={}", s_.app));
    expect_paste(true);
    start_field_read();
    s_.stream.reset();
    if (account::has_relay_credential(cfg)) s_.stream = stream::stream_start(cfg);
    std::optional<audio::ChunkSender> chunks;
    if (s_.stream) chunks = audio::chunk_sender(s_.stream->audio);
    auto recorder = audio::capture_open(cfg.mic, std::move(chunks), true);
    if (!recorder) {
      s_.stream.reset();
      release_mute(s_.muted);
      return std::unexpected(recorder.error());
    }
    if (auto note = bar::device_note_text(recorder->note)) bar::bar_set_note(*note, clock_);
    bar::bar_set_meter(recorder->levels);
    s_.recorder = std::move(*recorder);
    bar::bar_set_phase(bar::BarPhase::listening(hotkeys::hands_free_mode()), clock_);
    return {};
  }

  void start_field_read() {
    s_.field_rx.reset();
    const auto& cfg = s_.config;
    if (!cfg.context || config::cleanup_level(cfg) == config::CleanupLevel::None) return;
    if (focus::is_private_context(s_.app, s_.title)) return;
    auto [tx, rx] = base::channel<std::optional<FieldContext>>();
    base::start_background(
        [tx = std::move(tx), pid = s_.start_pid]() mutable { focus::focused_field_thread(std::move(tx), pid); });
    s_.field_rx = std::move(rx);
  }

  // Hands out the field read once, since the receiver is moved out. A Stop 100 ms after Start
  // waits up to 200 ms more; a Stop after 2 s does not wait. The message is itself optional, so a
  // read that finished can still carry no field.
  std::optional<FieldContext> take_context() {
    if (!s_.field_rx) return std::nullopt;
    auto rx = std::move(*s_.field_rx);
    s_.field_rx.reset();
    // Past the deadline this only takes a message that is already there.
    auto got = clock_.recv_until(rx, s_.started + context_wait);
    if (!got) return std::nullopt;
    return std::move(*got.value);
  }

  // The desktop's key path gets ready while the person speaks, and lets go when the dictation ends.
  static void expect_paste(bool soon) {
    if (auto keys = platform::key_poster()) keys->expect_paste(soon);
  }

  Result<void> stop() {
    struct Ended {
      ~Ended() { expect_paste(false); }
    } ended;
    auto samples = audio::recorder_take(s_.recorder, s_.muted, unmute_job);
    bar::bar_set_meter(nullptr);
    bar::bar_set_phase(bar::BarPhase::thinking(), clock_);
    const auto& cfg = s_.config;
    if (cfg.sounds) desktop::play_tone(s_.stop_cue);
    auto loud = measure_recording(samples);
    base::log_line(fmt::format("stop: {:.1f}s rms {:.4f}{}", loud.seconds, loud.rms,
                               loud.too_short_or_silent ? " -> too short or silent, nothing pasted" : ""));
    if (loud.too_short_or_silent) {
      s_.field_rx.reset();
      cancel_stream(s_);
      return {};
    }
    std::string app = s_.app;
    std::string title = s_.title;
    auto context = take_context();
    double seconds = static_cast<double>(samples.size()) / 16000.0;
    std::optional<stream::StreamSession> session = std::move(s_.stream);
    s_.stream.reset();
    auto finished = TRY(finish::finish_dictation(cfg, std::move(session), samples, app));
    bar::backup_engine_used.store(finished.stream && finished.stream->engine && *finished.stream->engine != "primary");

    auto tidied = tidy::tidy_text(finished.transcript, app, title, cfg, context);
    if (!tidied) {
      if (!finished.audio.empty()) history::remove_recording(finished.audio);
      return {};
    }
    s_.last_text = tidied->text;
    store_row(app, tidied->raw, seconds, tidied->text, finished.audio);

    if (s_.start_pid != 0 && desktop::frontmost_pid() != s_.start_pid) {
      base::log_line("focus moved during the dictation, not pasted (text is in History)");
      return base::fail(std::string(bar::kSwitchedWindowsText));
    }
    bool force = context && context->password;
    auto pasted = TRY(paste(tidied->text, force));
    if (pasted != clipboard::Pasted::Pressed) {
      base::log_line(fmt::format(
          "left {} chars on the clipboard{}", base::scalar_count(tidied->text),
          pasted == clipboard::Pasted::PressedUnaimed ? " (the paste keys went to a window Orvel cannot name)" : ""));
      return {};
    }
    base::log_line(fmt::format("pasted {} chars", base::scalar_count(tidied->text)));
    report_paste(tidied->text, context);
    return {};
  }

  // A paste the session cannot press leaves the text on the clipboard, and the
  // bar tells the person to press the keys.
  Result<clipboard::Pasted> paste(std::string_view text, bool force) {
    auto pasted = TRY(clipboard::paste_text(text, force, clock_));
    if (pasted != clipboard::Pasted::Pressed) shown_ = std::string(platform::words::kNoPasteKeysBar);
    return pasted;
  }

  void store_row(const std::string& app, const std::string& raw, double seconds, const std::string& text,
                 const std::string& audio) {
    if (s_.config.history == "never") return;
    // A failed insert is logged and does not hold back the paste that follows.
    if (auto id = history::history_insert_dictation(base::data_dir(), app, raw, seconds, text, audio); !id) {
      base::log_line(fmt::format("history: {}", id.error()));
    }
  }

  // Reports under the same settings that allow the field read, plus auto_learn. Without a context
  // the text before and after stays at its default, and the pid is that of the process in front
  // now.
  void report_paste(const std::string& text, const std::optional<FieldContext>& context) {
    const auto& cfg = s_.config;
    if (!cfg.auto_learn || !cfg.context || config::cleanup_level(cfg) == config::CleanupLevel::None) return;
    auto* tx = runtime::learn_sender().get();
    if (!tx) return;
    runtime::PasteReport report{.pasted = text, .pid = desktop::frontmost_pid()};
    if (context) {
      report.before = context->before;
      report.after = context->after;
    }
    tx->send(std::move(report));  // a failed send drops the report
  }

  Result<void> cancel() {
    base::log_line("cancel");
    expect_paste(false);
    cancel_stream(s_);
    audio::recorder_take(s_.recorder, s_.muted, unmute_job);
    bar::bar_set_meter(nullptr);
    return {};
  }

  // Having no last dictation is a success that does nothing. Unlike Stop, this pastes into
  // whatever is in front, with no comparison against start_pid.
  Result<void> paste_last() {
    auto text = history::last_dictation_text(s_.last_text);
    if (!text) return {};
    TRY(paste(*text, false));
    return {};
  }

  Result<void> copy_last() {
    auto text = history::last_dictation_text(s_.last_text);
    if (!text) return {};
    return clipboard::clipboard_set_text(*text);
  }

  Result<void> polish() {
    auto* handle = runtime::shared_app_handle().get();
    if (!handle || !*handle || !(*handle)->has_window("polish")) return base::fail("Polish is not ready");
    auto& app = **handle;
    std::int64_t own_pid = ::getpid();
    if (desktop::frontmost_pid() == own_pid) return {};
    wait_for_chord_up();
    auto front = desktop::frontmost_app();
    std::int64_t pid = desktop::frontmost_pid();
    std::string selected = base::trim(copy_selection(front.name));
    if (selected.empty()) {
      base::log_line(fmt::format("polish: {}", bar::kSelectTextFirstText));
      return base::fail(std::string(bar::kSelectTextFirstText));
    }
    const std::size_t chars = base::scalar_count(selected);
    auto refused = polish::too_long_text(chars);
    selected = base::first_scalars(selected, polish::max_selection_chars);
    base::log_line(fmt::format("polish: box opened for {}, {} chars selected{}", front.name, chars,
                               refused ? ", too long to polish" : ""));
    {
      std::lock_guard lock(polish::polish_state_mutex());
      auto& p = polish::polish_state_unlocked();
      p.refused = refused.value_or("");
      p.pid = pid;
      p.app = front.name;
      p.title = front.title;
      p.selected = selected;
      p.pending = selected;
    }
    (void)app.show("polish");
    (void)app.focus("polish");
    desktop::activate_app(own_pid, clock_);
    (void)app.eval("polish", "window.veskPolish && window.veskPolish.pull()");
    return {};
  }

  // Every key of the chord up, not only the modifiers: a copy posted while its
  // last key is still down goes to the hot-key grab instead of the application.
  void wait_for_chord_up() {
    auto taps = platform::event_tap_service();
    // Polls up to 75 times at 20 ms, about 1.5 s; a key still held after that does not stop the
    // copy.
    for (int i = 0; i < 75; ++i) {
      bool modifiers = platform::has_any(taps->modifier_flags_state(), platform::kShortcutFlags);
      bool keys = !hotkeys::with_hook_state([](hotkeys::HookState& s) { return s.held.empty(); });
      if (!modifiers && !keys) return;
      clock_.sleep_for(20ms);
    }
  }

  // Command-C into the frontmost application (Ctrl+Shift+C in most terminals),
  // read back, clipboard put back. It holds the paste lock so that no paste runs
  // between the snapshot and its restore. A terminal with no copy key (xterm,
  // rxvt) holds its selection as the primary one: that is read, nothing posted.
  std::string copy_selection(std::string_view app) {
    if (platform::terminal_paste(app) == platform::TerminalPaste::ShiftInsertPrimary) {
      auto primary = platform::primary_selection();
      return primary ? clipboard::text_of(*primary) : std::string();
    }
    std::lock_guard lock(clipboard::paste_lock());
    auto snapshot = clipboard::clipboard_save();
    auto c0 = clipboard::clipboard_change_count();
    clipboard::post_command_key(platform::Key::C, true);
    clipboard::post_command_key(platform::Key::C, false);
    std::string text;
    for (int i = 0; i < 10; ++i) {
      clock_.sleep_for(50ms);
      if (clipboard::clipboard_change_count() == c0) continue;
      if (auto board = clipboard::general_pasteboard()) text = clipboard::text_of(*board);
      break;
    }
    if (auto restored = clipboard::clipboard_restore(snapshot); !restored) {
      base::log_line(fmt::format("polish: clipboard not restored: {}", restored.error()));
    }
    return text;
  }

  base::Clock& clock_;
  DictationSession s_;
  // The bar's text for an action that worked only in part (the paste left on the clipboard).
  std::optional<std::string> shown_;
};

}  // namespace

Loudness measure_recording(const std::vector<std::int16_t>& samples) {
  Loudness out;
  std::size_t n = samples.size();
  float sum = 0;
  for (auto s : samples) {
    float v = static_cast<float>(s) / 32768.0f;
    sum += v * v;
  }
  out.rms = n == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(n));
  out.seconds = static_cast<double>(static_cast<float>(n) / 16000.0f);
  out.too_short_or_silent = n < min_samples || out.rms < min_rms;
  return out;
}

std::string failure_bar_text(runtime::HotkeyAction action, const std::string& error) {
  if (error == clipboard::kNoPasteboardError && action != runtime::HotkeyAction::Start &&
      action != runtime::HotkeyAction::Polish) {
    return std::string(platform::words::kNoClipboardBar);
  }
  switch (action) {
    case runtime::HotkeyAction::Start:
      if (credentials::is_not_signed_in_error(error)) return std::string(platform::words::kSignInBar);
      return "No mic found";
    case runtime::HotkeyAction::Stop:
      if (error == bar::kSwitchedWindowsText) return error;
      if (credentials::is_not_signed_in_error(error)) return std::string(platform::words::kSignInBar);
      if (cloud::is_speech_service_error(error)) return "Couldn't reach the speech service";
      return "Could not paste";
    case runtime::HotkeyAction::Polish: return error;
    case runtime::HotkeyAction::Cancel:
    case runtime::HotkeyAction::PasteLast:
    case runtime::HotkeyAction::CopyLast: return "Could not paste";
  }
  return "Could not paste";
}

// Fills learn_sender and starts the auto-learn thread, once per process; the
// returned thread is stopped and joined when the controller ends.
std::jthread start_auto_learn(base::Clock& clock) {
  auto [tx, rx] = base::channel<runtime::LearnEvent>();
  // When the sender was set before, the result is an empty jthread, whose destruction does
  // nothing.
  if (!runtime::learn_sender().set(std::move(tx))) return {};
  return std::jthread([rx = std::move(rx), &clock](std::stop_token stop) mutable {
    // An exception that left the thread function would end the whole process.
    try {
      learn::auto_learn_loop(std::move(rx), stop, clock);
    } catch (const std::exception& e) {
      runtime::learn_watch().store(false);
      base::log_line(fmt::format("auto-learn: stopped: {}", e.what()));
    }
  });
}

// Runs until the receiver yields nothing more or a stop is requested. Locals are destroyed in
// reverse order: the controller first, which releases its mute, then the retention and learning
// threads, each asked to stop and joined. The clock must outlive them.
void dictation_loop(base::Receiver<runtime::HotkeyAction> rx, base::Clock& clock, std::stop_token stop) {
  std::jthread learner = start_auto_learn(clock);
  std::jthread retention([&clock](std::stop_token stop) {
    try {
      history::audio_retention_loop(stop, clock);
    } catch (const std::exception& e) {
      base::log_line(fmt::format("audio retention: stopped: {}", e.what()));
    }
  });
  Controller controller(clock);
  while (auto action = rx.recv(stop)) {
    // An action that arrives together with the stop request is dropped rather than started.
    if (stop.stop_requested()) return;
    controller.run(*action);
  }
}

// Last barrier for exceptions from outside a single action, such as the controller's construction.
void dictation_thread(base::Receiver<runtime::HotkeyAction> rx, std::stop_token stop) {
  try {
    dictation_loop(std::move(rx), base::system_clock(), stop);
  } catch (const std::exception& e) {
    base::log_line(fmt::format("controller: stopped: {}", e.what()));
  } catch (...) {
    base::log_line("controller: stopped");
  }
}

DictationThread::DictationThread(base::Receiver<runtime::HotkeyAction> rx)
    : thread_([rx = std::move(rx)](std::stop_token stop) mutable { dictation_thread(std::move(rx), stop); }) {}

// Blocks until the running action has ended and the controller is destroyed. A second call finds
// the thread no longer joinable and returns.
void DictationThread::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvel
