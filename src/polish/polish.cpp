#include "polish/polish.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/log.h"
#include "base/unicode.h"
#include "clipboard/clipboard.h"
#include "cloud/cloud.h"
#include "focus/focus.h"
#include "platform/words.h"
#include "runtime/jobs.h"
#include "styles/styles.h"

namespace polish {

namespace {

constexpr std::uint32_t kTimeoutSeconds = 10;
constexpr int kBoxWidth = 480;
constexpr double kMargin = 40;
// Further activation attempts in the paste job, 50 ms apart, after the one polish_replace makes.
constexpr int kMoreTries = 10;
constexpr webshell::Point kOffScreen{-20000, -20000};

// Null means the system clock. A clock set here is kept by address and also used by background
// pastes, so it must outlive them.
std::atomic<base::Clock*> g_clock{nullptr};

// Null both when there is no handle and when the handle holds no app yet; callers then skip the
// window work.
webshell::App* shared_app() {
  auto* handle = runtime::shared_app_handle().get();
  return handle && *handle ? handle->get() : nullptr;
}

// Nearest integer, halves away from zero, saturated; NaN gives 0.
std::int64_t rounded_i32(double v) {
  // NaN passes through clamp unchanged, and casting it to an integer is undefined, so it is caught
  // first.
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::clamp(std::round(v), lo, hi));
}

// 9000 as "9,000".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

base::Json words_of(const config::Config& config) {
  auto words = base::Json::array();
  for (const auto& w : config.words) words.push_back(w);
  return words;
}

}  // namespace

// Hold this for as long as a reference from polish_state_unlocked() is in use.
std::mutex& polish_state_mutex() {
  static std::mutex m;
  return m;
}

PolishState& polish_state_unlocked() {
  static PolishState p;
  return p;
}

base::Clock& polish_clock() {
  auto* c = g_clock.load();
  return c ? *c : base::system_clock();
}

void set_polish_clock(base::Clock& clock) { g_clock.store(&clock); }

std::optional<std::string> too_long_text(std::size_t chars) {
  if (chars <= max_selection_chars) return std::nullopt;
  return fmt::format(
      "This selection is too long to polish: {} characters, and the most is {}. Select less and try again.",
      grouped(chars), grouped(max_selection_chars));
}

// The window is made hidden and stays so, except with demo text: then the state is filled first
// and the window shown far off screen. The demo flag later keeps polish_size from moving it into
// view and polish_replace from pasting.
base::Result<void> create_polish_window(webshell::App& app, const std::optional<std::string>& demo_text) {
  webshell::WindowOptions o;
  o.label = std::string(kWindow);
  o.url = "polish.html";
  o.title = "Polish";
  o.width = kBoxWidth;
  o.height = 300;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.resizable = false;
  o.shadow = false;
  o.focused = false;
  o.can_focus = true;
  o.skip_taskbar = true;
  o.commands.allow = {"polish_*", "settings_get"};
  TRY(app.create_window(o));
  if (!demo_text) return {};
  {
    std::lock_guard lock(polish_state_mutex());
    auto& p = polish_state_unlocked();
    p.demo = true;
    p.selected = *demo_text;
    p.pending = *demo_text;
  }
  (void)app.set_position(kWindow, kOffScreen);
  return app.show(kWindow);
}

void hide_polish_window(webshell::App& app) {
  if (app.has_window(kWindow)) (void)app.hide(kWindow);
}

// Sends the text with its context to the relay and waits for the answer. A reply that is no
// object, has no "text" string, or holds only whitespace fails the same way, so success is never
// an empty string.
base::Result<std::string> polish_text(const config::Config& config, std::string_view selected,
                                      std::string_view instruction, std::string_view app, std::string_view title) {
  base::Json body{{"text", selected}};
  body["instruction"] = base::trim(instruction);
  body["app"] = focus::app_display_name(app);
  body["category"] = styles::app_category(app, title, config);
  body["style"] = styles::style_for_app(app, title, config);
  body["words"] = words_of(config);
  body["language"] = config.language;
  body["user_name"] = config.user_name;
  auto reply = cloud::relay_llm(config, "polish", std::move(body), kTimeoutSeconds);
  if (!reply) return base::fail(reply.error());
  std::string text;
  if (const auto* t = reply->is_object() ? base::json_member(*reply, "text") : nullptr; t && t->is_string()) {
    text = base::trim(t->get<std::string>());
  }
  if (text.empty()) return base::fail("the relay sent no text");
  return text;
}

PolishGeometry polish_geometry(double h, double scale, desktop::WorkArea area, bool demo) {
  // An unknown, zero or negative scale counts as 1, so the sizes below stay usable.
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  // With h 300 and scale 1.5 the window is 720 by 510. In a work area of 1920 by 1040 starting at
  // 0,0 the gap is 60, so y is 1040 - 510 - 60 = 470 and x is (1920 - 720) / 2 = 600.
  const std::int64_t width = std::max<std::int64_t>(1, rounded_i32(kBoxWidth * s));
  // A box of no height, or an undefined one, still gives a window one pixel high.
  const std::int64_t height = std::max<std::int64_t>(1, rounded_i32((h + kMargin) * s));
  PolishGeometry g{{static_cast<int>(width), static_cast<int>(height)}, kOffScreen};
  if (demo) return g;
  const auto gap = static_cast<std::int64_t>(std::trunc(kMargin * s));
  // A box taller than the area starts at its top edge, so the overflow is at the bottom. The
  // 64-bit sums cannot overflow on extreme edges; the result is clamped to 32 bits below.
  const std::int64_t y = std::max<std::int64_t>(std::int64_t{area.bottom} - height - gap, area.top);
  const std::int64_t x = std::int64_t{area.left} + (std::int64_t{area.right} - area.left - width) / 2;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  g.position = {static_cast<int>(std::clamp(x, lo, hi)), static_cast<int>(std::clamp(y, lo, hi))};
  return g;
}

std::optional<base::Json> polish_take() {
  std::lock_guard lock(polish_state_mutex());
  auto& p = polish_state_unlocked();
  auto taken = std::move(p.pending);
  p.pending.reset();
  if (!taken) return std::nullopt;
  if (p.refused.empty()) return base::Json(std::move(*taken));
  return base::Json{{"text", std::move(*taken)}, {"refused", p.refused}};
}

base::Result<std::string> polish_run(std::string_view instruction) {
  std::string selected, app, title, refused;
  {
    std::lock_guard lock(polish_state_mutex());
    const auto& p = polish_state_unlocked();
    selected = p.selected;
    app = p.app;
    title = p.title;
    refused = p.refused;
  }
  if (!refused.empty()) return base::fail(std::move(refused));
  auto text = polish_text(config::load_config(), selected, instruction, app, title);
  if (!text) {
    base::log_line(fmt::format("polish failed: {}", text.error()));
    return base::fail(std::string(kRunFailed));
  }
  return text;
}

// Called with the height of the page's content; does nothing once the window is gone. A failed
// scale lookup counts as 1.
void polish_size(double h) {
  auto* app = shared_app();
  if (!app || !app->has_window(kWindow)) return;
  auto scale = app->scale_factor(kWindow);
  bool demo = false;
  {
    std::lock_guard lock(polish_state_mutex());
    demo = polish_state_unlocked().demo;
  }
  const auto g = polish_geometry(h, scale ? *scale : 1.0, desktop::screen_visible_rect(), demo);
  (void)app->set_size(kWindow, g.size);
  (void)app->set_position(kWindow, g.position);
}

void polish_replace(std::string_view text) {
  std::int64_t pid = 0;
  bool demo = false, refused = false;
  {
    std::lock_guard lock(polish_state_mutex());
    const auto& p = polish_state_unlocked();
    pid = p.pid;
    demo = p.demo;
    refused = !p.refused.empty();
  }
  // A rewrite of part of the selection would replace all of it.
  if (refused) {
    base::log_line("polish: replace refused, the selection is too long");
    return;
  }
  if (demo) {
    base::log_line("polish demo: replace ignored");
    return;
  }
  auto& clock = polish_clock();
  const bool came_back = desktop::activate_app(pid, clock);
  if (auto* app = shared_app()) hide_polish_window(*app);
  base::start_background([text = std::string(text), pid, came_back, &clock]() mutable {
    polish_paste_thread(std::move(text), pid, came_back, clock);
  });
}

void polish_close() {
  if (auto* app = shared_app()) hide_polish_window(*app);
}

void polish_paste_thread(std::string text, std::int64_t pid, bool came_back, base::Clock& clock) {
  for (int i = 0; !came_back && i < kMoreTries; ++i) {
    clock.sleep_for(std::chrono::milliseconds(50));
    came_back = desktop::activate_app(pid, clock);
  }
  clock.sleep_for(std::chrono::milliseconds(150));
  if (came_back) {
    auto pasted = clipboard::paste_text(text, false, clock);
    if (pasted && *pasted == clipboard::Pasted::LeftOnClipboard) {
      // The session lets no app press keys: the person pastes it.
      base::log_line(fmt::format("polish: no key path, the rewrite of {} chars is on the clipboard for Ctrl+V",
                                 base::scalar_count(text)));
      bar::bar_set_phase(bar::BarPhase::error(std::string(platform::words::kNoPasteKeysBar)));
    } else if (pasted) {
      base::log_line(fmt::format("polish: replaced with {} chars", base::scalar_count(text)));
    } else {
      base::log_line(fmt::format("polish: paste failed: {}", pasted.error()));
    }
    return;
  }
  base::log_line("polish: could not return to the app, text left on the clipboard");
  if (auto set = clipboard::clipboard_set_text(text); !set) {
    base::log_line(fmt::format("polish: clipboard write failed: {}", set.error()));
  }
}

}  // namespace polish
