#include "bar/render.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/log.h"
#include "cloud/cloud.h"
#include "desktop/desktop.h"
#include "platform/desktop_keys.h"
#include "webshell/app.h"

namespace bar {

namespace {

using namespace std::chrono_literals;

std::optional<Anchor> saved_anchor(const config::Config& c) {
  if (!c.bar_pos) return std::nullopt;
  return Anchor{c.bar_pos->first, c.bar_pos->second};
}

// Moves each side outwards by its margin, so the size grows by twice that.
BarRect grown(const BarRect& r, double mx, double my) { return {r.x - mx, r.y - my, r.w + 2 * mx, r.h + 2 * my}; }

// The whole pixels that cover a measured box, and those inside it (so no pixel
// its edge only partly covers is shown).
webshell::Rect covering(const BarRect& r) {
  auto x = static_cast<int>(std::floor(r.x)), y = static_cast<int>(std::floor(r.y));
  return {x, y, static_cast<int>(std::ceil(r.x + r.w)) - x, static_cast<int>(std::ceil(r.y + r.h)) - y};
}
webshell::Rect inside(const BarRect& r) {
  auto x = static_cast<int>(std::ceil(r.x)), y = static_cast<int>(std::ceil(r.y));
  int w = std::max(0, static_cast<int>(std::floor(r.x + r.w)) - x);
  int h = std::max(0, static_cast<int>(std::floor(r.y + r.h)) - y);
  return {x, y, w, h};
}

const std::vector<double> kDemoLevels = {8 / 20.0,  14 / 20.0, 20 / 20.0, 12 / 20.0, 18 / 20.0, 10 / 20.0,
                                         16 / 20.0, 20 / 20.0, 9 / 20.0,  15 / 20.0, 11 / 20.0, 7 / 20.0};

}  // namespace

DemoState demo_state(std::string_view name) {
  DemoState d;
  // These two flags come from the ending and the beginning of the name, independently of the chain
  // below. "listening-on" is therefore listening plus verbatim, and "menu-mic" needs no branch of
  // its own.
  d.verbatim = name.size() >= 3 && name.ends_with("-on");
  d.menu = name.size() >= 4 && name.starts_with("menu");
  if (name == "offline-net") d.status = "No internet connection";
  else if (name == "offline-server") d.status = "Orvel's server is unreachable";
  else if (name == "error") d.phase = BarPhase::error("No mic found");
  else if (name == "hint-select") d.phase = BarPhase::error(std::string(kSelectTextFirstText));
  else if (name == "error-speech") d.phase = BarPhase::error("Couldn't reach the speech service");
  else if (name == "thinking") d.phase = BarPhase::thinking();
  else if (name == "thinking-slow") d.phase = BarPhase::thinking(), d.slow = true;
  else if (name == "listening" || name == "listening-on") d.phase = BarPhase::listening(true);
  else if (name == "listening-hold" || name == "listening-hold-on") d.phase = BarPhase::listening(false);
  else if (name == "hover" || name == "hover-on") d.hover = true;
  else if (name == "hover-backup") d.hover = true, d.backup = true;
  else if (name == "note-away") d.note = missing_device_note("Yeti Orb", "Laptop mic");
  else if (name == "note-back") d.note = back_device_note("Yeti Orb");
  return d;
}

BarTicker::BarTicker(webshell::App& app, std::optional<BarDemo> demo, base::Clock& clock)
    : app_(app), demo_(std::move(demo)), clock_(clock) {
  // The window is not placed here. placed_ is still false, so the first reread_settings places it
  // even if nothing was asked for.
  config_ = config::load_config();
  config_time_ = clock_.now();
  push_time_ = config_time_;
  if (!demo_) anchor_ = saved_anchor(config_);
}

BarTicker::~BarTicker() = default;

// Placed again after every read, whatever changed: a move that failed is tried
// again, and a bar the window manager moved or took off a workspace goes back.
void BarTicker::reread_settings() {
  config_ = config::load_config();
  config_time_ = clock_.now();
  if (!dragging_) anchor_ = demo_ ? std::nullopt : saved_anchor(config_);
  placement_ = bar_geometry(app_, demo_ && demo_->offscreen, anchor_);
  bar_window_setup(app_);
}

BarRect BarTicker::pill_rect(const std::optional<BarRect>& rect) const {
  if (rect) return *rect;
  // Stands in while the state holds no rectangle: 42 by 8, centred in the 660 wide window (309 +
  // 21 = 330). Its middle is 14 pixels from the top (10 + 4) or from the bottom (300 - 286), where
  // compute_geometry puts the anchor.
  return {309, placement_.flip ? 10.0 : 282.0, 42, 8};
}

bool BarTicker::tick() {
  if (!app_.has_window(kBarLabel)) {
    probe_.reset();
    return false;
  }
  wakes_seen_ = bar_wakes();  // a change from here on ends the next rest
  base::MonoTime now = clock_.now();
  if (now - config_time_ > 1s) {
    bar_reload_settings = false;
    reread_settings();
  } else if (bar_reload_settings.exchange(false)) {
    reread_settings();
  }

  std::optional<BarRect> rect;
  std::vector<BarMenuPart> menu;
  std::shared_ptr<audio::LevelRing> meter;
  ViewInputs in;
  base::MonoTime phase_time;
  {
    auto s = bar_state_lock();
    if (s->phase.kind == PhaseKind::Error && now - s->phase_time > 8s) s->phase = BarPhase::idle();
  }
  {
    auto s = bar_state_lock();
    if (s->note && now - s->note_time > 4s && s->phase.kind == PhaseKind::Idle) s->note.reset();
    in.phase = s->phase;
    phase_time = s->phase_time;
    in.status = s->status;
    in.note = s->note;
    rect = s->rect;
    menu = s->menu;
    meter = s->meter;
  }
  {
    auto s = bar_state_lock();
    if (s->phase.kind != PhaseKind::Idle && s->note) s->note_time = now;
  }
  in.secs = std::chrono::duration_cast<std::chrono::seconds>(now - phase_time).count();
  in.menu = bar_menu_open;
  in.verbatim = config_.verbatim;
  in.hold_to_talk = config_.hold_to_talk;
  // Where only the desktop's own shortcut reaches Orvel, Esc does not either.
  auto keys = platform::desktop_keys();
  in.esc = !(keys && keys->key_release_missing());
  in.backup = backup_engine_used;
  in.visible = config_.show_bar && clock_.unix_seconds_with_fraction() >= config_.hide_bar_until;
  in.flip = placement_.flip;
  in.subleft = placement_.subleft;

  if (demo_) {
    bar_demo_active = true;
    DemoState d = demo_state(demo_->state);
    in.phase = d.phase;
    in.status = d.status;
    in.note = d.note;
    in.hover = d.hover;
    in.backup = d.backup;
    in.menu = d.menu;
    in.verbatim = d.verbatim;
    if (d.slow) in.secs = std::max<std::int64_t>(in.secs, 4);
    in.levels = kDemoLevels;
  } else {
    in.levels = meter_levels(meter ? meter->values() : std::vector<float>{});
    pointer_work(in, rect);
  }

  std::string_view kind = bar_kind(in);
  mic_probe(in, kind);
  if (kind == "menu") {
    const auto& version = bar_services().pending_update_version;
    in.update = version ? version() : std::nullopt;
  }
  BarView view = bar_view(in);
  click_through(in, view.kind, view.free, view.retry || view.signin, rect);
  shape(in, view.kind, rect, menu);
  bool still = cursor_ == last_cursor_;
  last_cursor_ = cursor_;
  calm_ = !demo_ && still && !fast_ && !dragging_ && !hover_ && in.phase.kind == PhaseKind::Idle && !in.note &&
          !in.menu && !probe_;
  push(view);
  return true;
}

void BarTicker::pointer_work(ViewInputs& in, const std::optional<BarRect>& rect) {
  cursor_ = app_.cursor_position();
  const auto& cursor = cursor_;
  std::optional<Anchor> at;
  if (cursor) at = Anchor{desktop::saturating_i32(cursor->x), desktop::saturating_i32(cursor->y)};
  // A drag lasts while it is requested and the phase is idle; starting to listen ends it just as
  // letting go does.
  bool requested = bar_drag_active && in.phase.kind == PhaseKind::Idle;
  if (requested && !dragging_ && at) {
    double s = app_.scale_factor(kBarLabel).value_or(1.0);
    drag_offset_ = drag_offset(bar_window_rect(), s, placement_.flip, *at);
    // The first tick of a drag only records the offset; the window moves from the next one on.
    // Without a cursor position a running drag waits, as none of the branches applies.
    dragging_ = fast_ = true;
  } else if (requested && dragging_ && at) {
    if (auto moved = drag_move(app_, *at, drag_offset_)) {
      anchor_ = moved->anchor;
      placement_ = moved->placement;
      in.flip = placement_.flip;
      in.subleft = placement_.subleft;
    }
  } else if (!requested && dragging_) {
    // Needed when a phase change ended the drag: left set, the request would start a new drag as
    // soon as the bar was idle again.
    bar_drag_active = false;
    auto anchor = anchor_;
    (void)config::update_config([&](config::Config& c) {
      c.bar_pos = anchor ? std::optional<config::BarPos>(config::BarPos{anchor->first, anchor->second}) : std::nullopt;
    });
    // drag_move placed the window without updating placed_anchor_. An asked reload places it in
    // any case, so window, settings and remembered placement agree again.
    bar_reload_settings = true;
    dragging_ = fast_ = false;
  }

  bool calm = !fast_ && in.phase.kind == PhaseKind::Idle && !in.status && in.visible && !in.menu;
  if (!calm) {
    // Outside the calm state nothing counts as hovered, except that a drag keeps the hover look.
    hover_ = fast_;
  } else {
    // A hover starts within 14 by 10 pixels around the pill and is kept within 8 by 8 of its
    // current rectangle.
    BarRect r = hover_ ? grown(pill_rect(rect), 8, 8) : grown(pill_rect(rect), 14, 10);
    hover_ = cursor_over(app_, r, cursor_);
  }
  in.hover = hover_;
}

void BarTicker::mic_probe(ViewInputs& in, std::string_view kind) {
  in.miclevel = std::nullopt;
  if (demo_) {
    if (kind == "menu") in.miclevel = 9;
    return;
  }
  if (!in.menu) {
    // Clearing the request with the menu means that reopening the menu does not open the
    // microphone until it is asked for again.
    bar_mic_probe = false;
    probe_.reset();
    return;
  }
  if (!bar_mic_probe) {
    probe_.reset();
    return;
  }
  const auto& open = bar_services().open_probe;
  // A null probe leaves miclevel empty, and the next tick tries again.
  if (!probe_ && open) probe_ = open(config_.mic);
  if (probe_) in.miclevel = mic_level(probe_->levels());
}

void BarTicker::click_through(const ViewInputs& in, std::string_view kind, bool free, bool retry,
                              const std::optional<BarRect>& rect) {
  bool interactive = false;
  if (!demo_) {
    // Only kinds with something to click take the pointer, and only near the pill; elsewhere
    // clicks pass to what lies below. An open menu or a drag takes the whole window.
    bool control = kind == "menu" || kind == "hover" || (kind == "listening" && free) || (kind == "error" && retry);
    interactive = in.menu || dragging_ || (control && cursor_over(app_, grown(pill_rect(rect), 8, 8), cursor_));
  }
  // interactive_ starts empty, which equals neither value, so the first tick always tells the
  // window.
  if (interactive_ == interactive) return;
  interactive_ = interactive;
  (void)app_.set_ignore_cursor_events(kBarLabel, !interactive);
}

// Without a compositor the transparent window is drawn black: only the pill
// is drawn (and the menu while it is open), and the rest of the screen stays usable.
std::optional<webshell::Rect> bar_shape(bool composited, std::string_view kind, bool menu, const BarRect& pill,
                                        std::span<const BarMenuPart> menu_parts) {
  bool open = menu || kind == "menu";
  if (composited || (open && menu_parts.empty())) return std::nullopt;
  if (kind == "none") return webshell::Rect{};
  webshell::Rect pill_box = covering(grown(pill, 6, 6));
  if (!open) return pill_box;
  std::vector<webshell::RoundRect> boxes{{pill_box, 0}};
  for (const auto& part : menu_parts) boxes.push_back({covering(part.rect), 0});
  return webshell::Outline(std::move(boxes)).bounds();
}

std::optional<webshell::Outline> bar_outline(std::string_view kind, bool menu, const BarRect& pill,
                                             std::span<const BarMenuPart> menu_parts) {
  bool open = menu || kind == "menu";
  // Until the page has measured the open menu, all of it shows.
  if (open && menu_parts.empty()) return std::nullopt;
  if (kind == "none") return webshell::Outline{};
  webshell::Rect p = inside(pill);
  std::vector<webshell::RoundRect> parts{{p, std::min(p.width, p.height) / 2}};
  if (open) {
    for (const auto& part : menu_parts) {
      webshell::Rect m = inside(part.rect);
      double most = std::min(m.width, m.height) / 2.0;
      parts.push_back({m, static_cast<int>(std::ceil(std::clamp(part.radius, 0.0, most)))});
    }
  }
  return webshell::Outline(std::move(parts));
}

void BarTicker::shape(const ViewInputs& in, std::string_view kind, const std::optional<BarRect>& rect,
                      const std::vector<BarMenuPart>& menu) {
  BarRect pill = pill_rect(rect);
  auto outline = bar_outline(kind, in.menu, pill, menu);
  if ((!outline_ || *outline_ != outline) && app_.set_outline(kBarLabel, outline)) outline_ = outline;
  publish_drawn(outline);
  auto want = bar_shape(app_.composited(), kind, in.menu, pill, menu);
  if (shape_ && *shape_ == want) return;
  if (app_.set_shape(kBarLabel, want)) shape_ = want;
}

// For the rule that closes the menu at a press beside it.
void BarTicker::publish_drawn(const std::optional<webshell::Outline>& outline) {
  if (!outline) {
    set_bar_drawn(std::nullopt);
    return;
  }
  WindowRect window = bar_window_rect();
  double s = app_.scale_factor(kBarLabel).value_or(1.0);
  std::vector<WindowRect> parts;
  for (const auto& [r, radius] : outline->parts) {
    parts.push_back({round_i32(window.x + r.x * s), round_i32(window.y + r.y * s), round_i32(r.width * s),
                     round_i32(r.height * s)});
  }
  set_bar_drawn(std::move(parts));
}

void BarTicker::push(const BarView& view) {
  base::MonoTime now = clock_.now();
  // An unchanged view is not even written out until its once-a-second push, and
  // not at all while the bar rests: the page already shows it, and each push
  // wakes the web process. A page loaded anew shows nothing until it gets one.
  std::uint64_t loads = app_.page_loads(kBarLabel);
  bool same = last_view_ && *last_view_ == view && loads == pushed_loads_;
  if (same && (calm_ || now - push_time_ <= 1s)) return;
  std::string text = bar_view_json(view);
  (void)app_.eval(kBarLabel, fmt::format("window.veskBar&&window.veskBar({})", text));
  // Tied to a changed view or a new page load, so the once-a-second repeats do not open the list
  // again.
  if (demo_ && demo_->state == "menu-mic" && !same) {
    (void)app_.eval(kBarLabel, "window.veskBarMicsOpen&&window.veskBarMicsOpen()");
  }
  last_text_ = std::move(text);
  last_view_ = view;
  push_time_ = now;
  // This count was read before the push. A page loaded in between raises it, so the next tick sees
  // a difference and pushes again.
  pushed_loads_ = loads;
}

void bar_thread(std::stop_token stop, std::shared_ptr<webshell::App> app, std::optional<BarDemo> demo,
                base::Clock& clock) {
  try {
    // The health thread ends with the bar thread instead of running detached.
    std::jthread health;
    if (!demo) {
      try {
        health = std::jthread(
            [&clock](std::stop_token s) { cloud::relay_health_thread(s, bar::bar_replace_status, clock); });
      } catch (const std::system_error&) {
        base::log_line("bar thread: failed to spawn thread");
        return;
      }
    }
    BarTicker ticker(*app, std::move(demo), clock);
    for (;;) {
      bool go_on = false;
      if (ticker.calm() && app->wake_on_pointer_motion(bar_wake)) {
        // At least one tick's wait, so a rest can never turn into a spin.
        go_on = bar_rest(clock, std::max(ticker.due(), clock.now() + 50ms), ticker.wakes_seen(), stop);
      } else {
        go_on = clock.sleep_for(ticker.fast() ? 16ms : 50ms, stop);
      }
      if (!go_on || !ticker.tick()) return;
    }
  } catch (const std::exception& e) {
    base::log_line(fmt::format("bar thread failed: {}", e.what()));
  }
}

}  // namespace bar
