#include "desktop/desktop.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "focus/focus.h"
#include "platform/permissions.h"
#include "platform/screens.h"
#include "platform/sound.h"
#include "platform/volume.h"
#include "runtime/jobs.h"

namespace desktop {
namespace {

// True only while the output is muted by this program's own mute.
std::atomic<bool> we_muted{false};

FrameRect frame_rect(const platform::Rect& r) { return {r.x, r.y, r.width, r.height}; }

const char* granted_word(bool granted) { return granted ? "granted" : "denied"; }

const char* microphone_word(std::optional<std::int64_t> status) {
  if (!status) return "unknown";
  switch (static_cast<platform::MicAuthorization>(*status)) {
    case platform::MicAuthorization::Authorized: return "granted";
    case platform::MicAuthorization::Restricted:
    case platform::MicAuthorization::Denied: return "denied";
    default: return "unknown";
  }
}

}  // namespace

std::optional<platform::RunningApp> workspace_frontmost() {
  auto ws = platform::workspace();
  if (!ws) return std::nullopt;
  return ws->frontmost_application();
}

FrontApp frontmost_app() {
  auto app = workspace_frontmost();
  if (!app) return {};
  FrontApp front;
  front.name = base::to_lower(app->localized_name.value_or(""));
  auto window = focus::ax_copy_attribute(focus::ax_app_element(app->pid), platform::kAxFocusedWindow);
  const auto* element = window ? std::get_if<platform::AxElement>(&*window) : nullptr;
  if (element && *element) front.title = focus::ax_string_attribute(*element, platform::kAxTitle).value_or("");
  return front;
}

std::int64_t frontmost_pid() {
  auto app = workspace_frontmost();
  return app ? app->pid : 0;
}

void play_tone(std::vector<std::uint8_t> wav) {
  runtime::submit_job([wav = std::move(wav)] { play_wav(wav); });
}

void play_wav(const std::vector<std::uint8_t>& wav) {
  if (auto player = platform::sound_player()) player->play_wav(wav);
}

std::filesystem::path mute_record_path() { return base::data_dir() / "muted.json"; }

void mute_output() {
  auto output = platform::volume();
  if (!output) return;
  auto name = output->audible_output();
  if (!name) return;
  // Written first: a run that ends between the mute and the unmute leaves it.
  const std::string record = base::dump_compact(base::Json{{"outputs", base::Json::array({*name})}});
  if (auto written = base::atomic_write(mute_record_path(), record, 0600); !written) {
    base::log_line(fmt::format("mute: not muting, the record cannot be written ({})", written.error()));
    return;
  }
  const bool muted = output->mute_if_audible();
  we_muted.store(muted);
  if (!muted) {
    std::error_code ec;
    std::filesystem::remove(mute_record_path(), ec);
  }
}

void unmute_output() {
  if (!we_muted.exchange(false)) return;
  if (auto output = platform::volume()) output->unmute();
  std::error_code ec;
  std::filesystem::remove(mute_record_path(), ec);
}

void unmute_after_unclean_end() {
  const auto path = mute_record_path();
  auto text = base::read_file(path);
  if (!text) return;
  std::vector<std::string> outputs;
  if (auto parsed = base::parse_json(*text); parsed && parsed->is_object()) {
    if (const auto* list = base::json_member(*parsed, "outputs"); list && list->is_array()) {
      for (const auto& item : *list) {
        if (auto name = base::json_string(item)) outputs.push_back(*name);
      }
    }
  }
  auto output = platform::volume();
  for (const auto& name : outputs) {
    const bool unmuted = output && output->unmute_if_muted(name);
    base::log_line(fmt::format("mute: an earlier run ended with output {} muted; {}", name,
                               unmuted ? "unmuted it" : "it was not muted now (or not there), left as it is"));
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool activate_app(std::int64_t pid, base::Clock& clock) {
  if (auto ws = platform::workspace()) ws->activate(pid);
  clock.sleep_for(std::chrono::milliseconds(80));
  // No application at all also reads as pid 0; that is never a successful activation.
  return pid > 0 && frontmost_pid() == pid;
}

std::optional<ScreenFrames> screen_frames() {
  auto service = platform::screens();
  if (!service) return std::nullopt;
  auto list = service->screens();
  if (list.empty()) return std::nullopt;
  const auto& first = list.front();
  return ScreenFrames{frame_rect(first.frame), first.scale, frame_rect(first.visible_frame)};
}

std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

WorkArea main_screen_work_area() {
  auto frames = screen_frames();
  if (!frames) return {0, 0, 1440, 900};
  double s = frames->scale;
  double h = frames->frame.height;
  const auto& v = frames->visible_frame;
  return {saturating_i32(v.x * s), saturating_i32((h - (v.height + v.y)) * s), saturating_i32((v.x + v.width) * s),
          saturating_i32((h - v.y) * s)};
}

WorkArea screen_visible_rect() { return main_screen_work_area(); }

base::Json permission_status() {
  auto service = platform::permissions();
  base::Json status = base::Json::object();
  status["atspi"] = granted_word(service && service->accessibility_enabled());
  // The desktop may forbid the microphone; else it is there when a source is.
  const bool allowed =
      std::string_view(microphone_word(service ? service->microphone_authorization() : std::nullopt)) != "denied";
  status["microphone"] = granted_word(allowed && !audio::input_device_names().empty());
  status["keyboard"] = granted_word(service && service->listen_event_access() && service->request_post_event_access());
  return status;
}

std::optional<std::vector<std::string>> sound_settings_command(const ProgramFinder& on_path) {
  struct Row {
    std::string_view program;
    std::string_view argument;  // empty: none
  };
  static constexpr Row kPrograms[] = {
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"pavucontrol", ""},
      {"mate-volume-control", ""},
      {"pavucontrol-qt", ""},
  };
  for (const auto& row : kPrograms) {
    if (!on_path(std::string(row.program))) continue;
    std::vector<std::string> argv{std::string(row.program)};
    if (!row.argument.empty()) argv.emplace_back(row.argument);
    return argv;
  }
  return std::nullopt;
}

base::Json permission_actions() {
  auto service = platform::permissions();
  base::Json ids = base::Json::array();
  if (service && !service->accessibility_enabled() && service->can_enable_accessibility()) ids.push_back("atspi");
  if (sound_settings_command(base::program_on_path)) ids.push_back("microphone");
  return ids;
}

void act_on_permission(std::string_view id) {
  if (id == "atspi") {
    auto service = platform::permissions();
    const bool on = service && service->enable_accessibility();
    base::log_line(on ? "setup: the accessibility bus is switched on"
                      : "setup: the accessibility bus could not be switched on");
  } else if (id == "microphone") {
    auto argv = sound_settings_command(base::program_on_path);
    if (!argv) {
      base::log_line("setup: no sound settings program is installed");
    } else if (auto started = base::spawn_detached(*argv); !started) {
      base::log_line(fmt::format("setup: the sound settings did not open: {}", started.error()));
    }
  } else {
    base::log_line(fmt::format("setup: nothing to do for \"{}\"", base::first_scalars(base::sanitize_utf8(id), 40)));
  }
}

}  // namespace desktop
