#include "styles/styles.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "config/config.h"
#include "platform/words.h"

namespace styles {

namespace {

// Null stands for a category without a list, and both holds functions accept it as "no match".
const std::vector<std::string>* list_of(const config::ListMap& lists, std::string_view cat) {
  const auto it = lists.find(std::string(cat));
  return it == lists.end() ? nullptr : &it->second;
}

bool holds_exact(const std::vector<std::string>* list, std::string_view name) {
  return list && std::ranges::find(*list, name) != list->end();
}

bool holds_within(const std::vector<std::string>* list, std::string_view lower_title) {
  return list && std::ranges::any_of(
                     *list, [&](const std::string& site) { return lower_title.find(site) != std::string_view::npos; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which the bytes of
  // non-ASCII UTF-8 are wherever char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// First character upper-cased with the full mapping, the rest as stored.
std::string capitalize(std::string_view s) {
  const auto u16 = base::utf8_to_utf16(s);
  if (u16.empty()) return {};
  // A character beyond the 16-bit range takes two units, the first between D800 and DBFF. Cutting
  // after one unit would split it: U+10428 is D801 DC28, and D801 masked with FC00 gives D800, so
  // both units are taken.
  const std::size_t first = (u16.size() > 1 && (u16[0] & 0xFC00) == 0xD800) ? 2 : 1;
  return base::to_upper(base::utf16_slice(u16, 0, first)) + base::utf16_slice(u16, first, u16.size());
}

const StyleCategory* find_category(std::string_view id) {
  const auto it = std::ranges::find(kStyleCategories, id, &StyleCategory::id);
  return it == kStyleCategories.end() ? nullptr : &*it;
}

const StyleCard* find_card(std::string_view id) {
  const auto it = std::ranges::find(kStyleCards, id, &StyleCard::id);
  return it == kStyleCards.end() ? nullptr : &*it;
}

// Returns the style's value, not a card id; a category with no stored choice counts as "formal".
std::string stored_style(const config::Config& config, std::string_view cat) {
  const auto it = config.styles.find(std::string(cat));
  return it == config.styles.end() ? std::string("formal") : it->second;
}

std::string chip_text(const std::string& name) {
  if (auto shown = platform::words::known_app_name(base::to_lower(name))) return std::string(*shown);
  return capitalize(name);
}

base::Json chips_of(const config::Config& config, std::string_view cat) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (const auto* list : {list_of(config.apps, cat), list_of(config.sites, cat)}) {
    if (!list) continue;
    for (const auto& name : *list) {
      // A known application shows as the desktop names it; its names under
      // X11 and Wayland make one chip.
      auto shown = chip_text(name);
      auto lower = ascii_lower(shown);
      if (std::ranges::find(kept_lower, lower) != kept_lower.end()) continue;
      kept_lower.push_back(std::move(lower));
      kept.push_back(std::move(shown));
    }
  }
  auto chips = base::Json::array();
  for (const auto& name : kept) chips.push_back(name);
  return chips;
}

// A name already held by some category, as the refusal text for adding it to `cat`.
std::optional<std::string> held_elsewhere(const config::Config& config, std::string_view cat, std::string_view name,
                                          std::string_view as_sent) {
  for (const auto& category : kStyleCategories) {
    for (const auto* list : {list_of(config.apps, category.id), list_of(config.sites, category.id)}) {
      if (!list) continue;
      for (const auto& entry : *list) {
        if (base::to_lower(entry) != name) continue;
        if (category.id == cat) return fmt::format("{} is already in this list.", as_sent);
        return fmt::format("{} already counts as {}.", as_sent, category.label);
      }
    }
  }
  return std::nullopt;
}

// All checks come before the first write, so a refusal leaves the config as it was. The length
// limit applies to the trimmed name and counts Unicode characters, not bytes: 40 accented letters
// pass, 41 do not.
base::Result<void> add_name(config::Config& config, std::string_view cat, std::string_view as_sent) {
  const auto name = base::to_lower(base::trim(as_sent));
  if (cat == "other" || !find_category(cat)) return base::fail("Other covers every app that is not in the other tabs.");
  if (name.empty()) return base::fail("Type an app or window name.");
  if (base::scalar_count(name) > 40) return base::fail("That name is too long.");
  if (auto held = held_elsewhere(config, cat, name, as_sent)) return base::fail(std::move(*held));
  const std::string key(cat);
  // An app name is taken to have no spaces, so "google docs" goes only to the title list, while
  // "notion" goes to both and matches as an app or within a title.
  if (name.find(' ') == std::string::npos) config.apps[key].push_back(name);
  config.sites[key].push_back(name);
  return {};
}

void remove_name(config::Config& config, std::string_view cat, std::string_view name) {
  const auto lower = base::to_lower(name);
  for (auto* lists : {&config.apps, &config.sites}) {
    const auto it = lists->find(std::string(cat));
    if (it == lists->end()) continue;
    // A chip may show a known application's desktop name: that removes its names.
    std::erase_if(it->second, [&](const std::string& entry) {
      return base::to_lower(entry) == lower || base::to_lower(chip_text(entry)) == lower;
    });
  }
}

using Change = std::function<base::Result<void>(config::Config&)>;

// Every change goes through the settings lock; a refused change writes nothing.
base::Result<base::Json> view_after(const Change& change) {
  const auto saved = TRY(config::update_config_checked(change));
  return styles_view(saved);
}

}  // namespace

std::string app_category(std::string_view app, std::string_view title, const config::Config& config) {
  const auto lower_title = base::to_lower(title);
  // The order decides ties: a title that holds both an email site and a work site counts as email.
  // Within a category, either an app match or a title match is enough.
  for (std::string_view cat : {"email", "work", "personal"}) {
    if (holds_exact(list_of(config.apps, cat), app) || holds_within(list_of(config.sites, cat), lower_title)) {
      return std::string(cat);
    }
  }
  return "other";
}

std::string style_for_app(std::string_view app, std::string_view title, const config::Config& config) {
  return stored_style(config, app_category(app, title, config));
}

base::Json styles_view(const config::Config& config) {
  auto picks = base::Json::object();
  auto chips = base::Json::object();
  for (const auto& category : kStyleCategories) {
    const auto style = stored_style(config, category.id);
    // Settings hold the card's value while the view needs its id, so it is looked up backwards. A
    // stored value that no card has gives an empty pick.
    const auto card = std::ranges::find(kStyleCards, style, &StyleCard::value);
    picks[std::string(category.id)] = card == kStyleCards.end() ? std::string() : std::string(card->id);
    chips[std::string(category.id)] = chips_of(config, category.id);
  }
  return base::Json{{"picks", std::move(picks)}, {"chips", std::move(chips)}};
}

base::Json style_get() { return styles_view(config::load_config()); }

base::Result<base::Json> style_add(std::string_view cat, std::string_view name) {
  return view_after([&](config::Config& config) { return add_name(config, cat, name); });
}

base::Result<base::Json> style_pick(std::string_view cat, std::string_view card_id) {
  // Both ids are checked before the settings are opened, so an unknown one costs no write.
  const auto* card = find_card(card_id);
  if (!card) return base::fail("Unknown style.");
  if (!find_category(cat)) return base::fail("Unknown tab.");
  return view_after([&](config::Config& config) -> base::Result<void> {
    config.styles[std::string(cat)] = std::string(card->value);
    return {};
  });
}

base::Result<base::Json> style_remove(std::string_view cat, std::string_view name) {
  return view_after([&](config::Config& config) -> base::Result<void> {
    remove_name(config, cat, name);
    return {};
  });
}

}  // namespace styles
