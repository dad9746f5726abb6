#pragma once
// The release manifest ("latest.json") and its check before publishing
// ("--check-manifest FILE").

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

// The update host's HTTPS base and the built-in endpoint on it; the
// application manifest's updater endpoint is the same address.
inline constexpr std::string_view kUpdateBaseUrl = "https://updates.orvel.app";
inline constexpr std::string_view kBuiltInEndpoint = "https://updates.orvel.app/latest.json";
// A larger manifest is refused here and by the updater.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

std::string_view update_base_url();
// True when the text holds a byte other than an ASCII letter, digit, "+", "/" or "=".
bool has_non_base64_char(std::string_view text);
std::string_view no_signature_error();

// The manifest's "version" exactly as written, or the message of the first rule
// that fails. `pubkey` is the updater's key (base64 of the minisign key file):
// a minisign signature must be made with it and name the release's version.
[[nodiscard]] base::Result<std::string> validate_manifest(const std::filesystem::path& path, std::string_view pubkey);
[[nodiscard]] base::Result<std::string> validate_manifest_text(std::string_view text, std::string_view pubkey);

// The one line "--check-manifest" prints, line break included.
std::string check_manifest_line(const std::filesystem::path& path, std::string_view pubkey);

}  // namespace update
