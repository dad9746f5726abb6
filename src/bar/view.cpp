#include "bar/view.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/words.h"

namespace bar {

namespace {

// The root turns a mean square into an amplitude: 0.04 gives 0.2 * 2.5 = 0.5, and from 0.16 on the
// height stays at 1. NaN passes through, so callers check for it.
double meter_height(double v) { return std::min(std::sqrt(v) * 2.5, 1.0); }

// A retry checks the relay again, which cannot help with these.
bool error_offers_retry(const std::string& text) {
  namespace words = platform::words;
  return text != kSelectTextFirstText && text != kSwitchedWindowsText && text != words::kNoPasteKeysBar &&
         text != words::kNoClipboardBar && text != words::kNoHoldToTalkBar;
}

std::string key_label(std::string_view piece) { return platform::words::key_cap(piece); }

// The labels go through ICU on every tick otherwise; the chord changes only with
// the settings, so each thread keeps its last answer.
const std::vector<std::string>& key_labels_of(std::string_view chord) {
  // The returned reference points into this slot and holds until the same thread asks for a
  // different chord.
  thread_local std::optional<std::pair<std::string, std::vector<std::string>>> last;
  if (!last || last->first != chord) last.emplace(std::string(chord), bar_key_labels(chord));
  return last->second;
}

}  // namespace

// The order is phase, then status, then note, then the ordinary look; an open menu is the one look
// that a note does not replace.
std::string_view bar_kind(const ViewInputs& in) {
  switch (in.phase.kind) {
    case PhaseKind::Listening: return "listening";
    case PhaseKind::Thinking: return "thinking";
    case PhaseKind::Error: return "error";
    case PhaseKind::Idle: break;
  }
  // Tested before visible, so a status appears even while the bar is hidden. The same holds for a
  // note, which replaces "none" below.
  if (in.status) return "error";
  std::string_view kind = !in.visible ? "none" : in.menu ? "menu" : in.hover ? "hover" : "idle";
  if (in.note && kind != "menu") return "note";
  return kind;
}

BarView bar_view(const ViewInputs& in) {
  BarView v;
  v.kind = bar_kind(in);
  v.verbatim = in.verbatim;
  v.miclevel = in.miclevel;
  v.flip = in.flip;
  v.subleft = in.subleft;
  v.keys = key_labels_of(in.hold_to_talk);
  v.esc = in.esc;
  if (v.kind == "listening") {
    v.free = in.phase.hands_free;
    v.levels = in.levels;
  } else if (v.kind == "thinking") {
    if (in.secs >= 4) v.text = kSlowThinkingText;
  } else if (v.kind == "error") {
    bool from_phase = in.phase.kind == PhaseKind::Error;
    v.text = from_phase ? in.phase.text : *in.status;
    v.signin = v.text == platform::words::kSignInBar;
    v.retry = !v.signin && (!from_phase || error_offers_retry(v.text));
  } else if (v.kind == "note") {
    v.text = in.note->text;
    v.icon = in.note->icon;
  }
  if ((v.kind == "hover" || v.kind == "menu") && in.backup) v.note = "Backup engine";
  if (v.kind == "menu") v.update = in.update;
  return v;
}

std::string bar_view_json(const BarView& view) {
  base::Json j = base::Json::object();
  j["kind"] = view.kind;
  j["free"] = view.free;
  j["text"] = view.text;
  j["retry"] = view.retry;
  j["signin"] = view.signin;
  j["note"] = view.note ? base::Json(*view.note) : base::Json(nullptr);
  j["icon"] = view.icon;
  j["verbatim"] = view.verbatim;
  j["miclevel"] = view.miclevel ? base::Json(*view.miclevel) : base::Json(nullptr);
  j["flip"] = view.flip;
  j["subleft"] = view.subleft;
  j["keys"] = view.keys;
  j["esc"] = view.esc;
  j["update"] = view.update ? base::Json(*view.update) : base::Json(nullptr);
  base::Json levels = base::Json::array();
  for (double l : view.levels) levels.push_back(std::isfinite(l) ? base::Json(l) : base::Json(nullptr));
  j["levels"] = std::move(levels);
  return base::dump_compact(j);
}

std::vector<std::string> bar_key_labels(std::string_view chord) {
  std::vector<std::string> out;
  for (;;) {
    auto cut = chord.find('+');
    // On the last piece cut is npos and substr takes the rest, so a chord without "+" gives one
    // label, and so does an empty one.
    out.push_back(key_label(chord.substr(0, cut)));
    if (cut == std::string_view::npos) return out;
    chord.remove_prefix(cut + 1);
  }
}

std::vector<double> meter_levels(const std::vector<float>& ring) {
  std::vector<double> out;
  out.reserve(12);
  for (float v : ring) {
    if (out.size() == 12) break;
    out.push_back(meter_height(v));
  }
  // A short ring is filled up with zeros after its newest value: 3 values give 3 heights and 9
  // zeros.
  out.resize(12, 0.0);
  return out;
}

std::optional<int> mic_level(const std::vector<float>& ring) {
  if (ring.empty()) return std::nullopt;
  double h = meter_height(ring.back());
  // std::lround has no defined result for NaN. A mean square of 0.04 has height 0.5 and gives 8.
  if (!std::isfinite(h)) return std::nullopt;
  return static_cast<int>(std::lround(h * 16));
}

}  // namespace bar
