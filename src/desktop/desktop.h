#pragma once
// Small desktop services: cue sounds, muting the output while listening, the
// frontmost application and its activation, the first screen's geometry and
// the permission states.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/workspace.h"

namespace desktop {

// The frontmost application's localized name, lower-cased, and the title of its
// focused window; empty texts when there is none or they cannot be read.
struct FrontApp {
  std::string name;
  std::string title;
};

FrontApp frontmost_app();
std::int64_t frontmost_pid();  // 0 when there is no frontmost application
std::optional<platform::RunningApp> workspace_frontmost();

// Copies the cue and plays it on the job worker; the caller never waits.
void play_tone(std::vector<std::uint8_t> wav);
void play_wav(const std::vector<std::uint8_t>& wav);  // job body
void mute_output();                                   // job body: mutes only an audible output
void unmute_output();                                 // job body: undoes only this program's own mute
// What a mute leaves in the data folder until it is undone ("muted.json": the
// outputs muted), so that a run that ended without unmuting is made good.
std::filesystem::path mute_record_path();
// Start-up job: unmutes the outputs an earlier run's record names, only those
// still muted, logs it, and removes the record.
void unmute_after_unclean_end();

// Whether pid is the frontmost application 80 ms after asking it to come forward.
bool activate_app(std::int64_t pid, base::Clock& clock = base::system_clock());

struct FrameRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// The first screen in points, origin at its bottom-left corner.
struct ScreenFrames {
  FrameRect frame;
  double scale = 1.0;
  FrameRect visible_frame;
};
// Physical pixels, origin at the first screen's top-left corner.
struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WorkArea&) const = default;
};

std::optional<ScreenFrames> screen_frames();
WorkArea main_screen_work_area();  // (0, 0, 1440, 900) without a screen
WorkArea screen_visible_rect();    // the same area, under the name the windows use
// Truncates toward zero, saturating; NaN gives 0.
std::int32_t saturating_i32(double value);

// What Orvel needs of this desktop, each "granted" or "denied": {"atspi" (the
// accessibility bus switched on), "microphone" (a microphone source the
// desktop allows), "keyboard" (the session's route for hearing and typing keys)}.
base::Json permission_status();
// The ids of those needs a click can act on now: "atspi" while the bus can be
// switched on and is off, "microphone" where a sound settings program is installed.
base::Json permission_actions();
// The program that shows the desktop's sound settings, the first of a table found
// by `on_path`; none where no such program is installed.
using ProgramFinder = std::function<bool(const std::string&)>;
std::optional<std::vector<std::string>> sound_settings_command(const ProgramFinder& on_path);
// Acts on one need's button: switches the accessibility bus on, or opens the
// sound settings; logs what it did or why not.
void act_on_permission(std::string_view id);

}  // namespace desktop
