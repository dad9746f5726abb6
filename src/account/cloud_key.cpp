// The hub's Vesk key commands: the relay's state for the key, and the key itself.

#include <fmt/format.h>

#include "account/commands.h"
#include "account/session.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "config/config.h"

namespace account {

base::Json cloud_status_word(const config::Config& cfg) {
  if (!has_relay_credential(cfg)) return {{"state", "nokey"}, {"token", false}};
  bool healthy = static_cast<bool>(cloud::relay_health(cfg.relay_url));
  auto left = cloud::speech_token_seconds_left();
  bool token = (left && *left >= 120) || sign_in_mode(cfg) == "account";
  return {{"state", healthy ? "connected" : "offline"}, {"token", token}};
}

base::Json cloud_status() { return cloud_status_word(config::load_config()); }

base::Result<base::Json> cloud_set_key(std::string_view key) {
  std::string trimmed = base::trim(key);
  // The key goes into an HTTP header: only printable ASCII may pass.
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c > 0x7E) return base::fail("A Vesk key holds only letters, digits and punctuation.");
  }
  config::Config saved = TRY(config::update_config([&](config::Config& c) { c.account_token = trimmed; }));
  // Cleared only once the save has gone through, so a failed save leaves the old key usable.
  if (trimmed.empty()) config::clear_vesk_key();
  base::log_line("Vesk key changed");
  // Only warms the token cache; a failure shows in the next dictation.
  if (!trimmed.empty()) (void)cloud::relay_fetch_speech_token(saved);
  return cloud_status_word(saved);
}

}  // namespace account
