/*
 * Lists input devices by name, reports the default one, and shapes names for display and matching.
 * The device queries go through the shared audio backend, and a device without input channels or a
 * readable name is left out of the list.
 */
#include <array>

#include "audio/audio.h"
#include "base/unicode.h"

namespace audio {

bool input_device_has_channels(const platform::AudioDevice& device) {
  return platform::audio_backend().has_input_channels(device);
}

std::optional<std::string> device_name(const platform::AudioDevice& device) {
  return platform::audio_backend().device_name(device);
}

std::vector<std::string> input_device_names() {
  auto devices = platform::audio_backend().devices();
  if (!devices) return {};
  std::vector<std::string> names;
  for (const auto& d : *devices) {
    if (!input_device_has_channels(d)) continue;
    if (auto name = device_name(d)) names.push_back(std::move(*name));
  }
  return names;
}

std::string default_input_name() {
  auto device = platform::audio_backend().default_input();
  if (!device) return "";
  return device_name(*device).value_or("");
}

bool name_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Drops the bracketed part unless the text before it starts with a generic word, in which case the
// bracketed text is the useful name: "Yeti Orb (USB)" gives "Yeti Orb", while "Mic 2 (Desk)" gives
// "Desk".
std::string mic_display_name(std::string_view name) {
  auto open = name.find(" (");
  if (open == std::string_view::npos) return base::trim(name);
  std::string_view prefix = name.substr(0, open);
  std::string lowered = base::to_lower(prefix);
  static constexpr std::array<std::string_view, 5> kGeneric = {"microphone", "mic", "headset", "line in", "input"};
  for (std::string_view word : kGeneric) {
    if (!lowered.starts_with(word)) continue;
    std::string_view inner = name.substr(open + 2);
    while (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
    if (inner.empty()) return base::trim(prefix);
    return std::string(inner);
  }
  return base::trim(prefix);
}

}  // namespace audio
