#include "update/manifest.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/unicode.h"
#include "text/regex.h"
#include "webshell/updater.h"
#include "webshell/updater_minisign.h"
#include "webshell/updater_rules.h"

namespace update {
namespace {

using base::Json;

struct PlatformKey {
  std::string_view key;
  // The first path segment below the base URL; both darwin keys share one folder.
  std::string_view folder;
};

// Checked in this order. The last is this platform's own entry; any other key
// is left to the updater that reads it.
constexpr std::array<PlatformKey, 4> kPlatforms{{
    {"windows-x86_64", "windows"},
    {"darwin-aarch64", "mac"},
    {"darwin-x86_64", "mac"},
    {"linux-x86_64", "linux"},
}};

// Compiled on the first call and reused afterwards. The pattern counts digits and does not test
// ranges, so it proves the shape of a date, not that the day exists.
const text::Regex& rfc3339_pattern() {
  static const text::Regex pattern =
      *text::Regex::compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)");
  return pattern;
}

// Points into obj, so the result lives only as long as the document. A non-object, a missing key
// and a value of another type all give null.
const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? base::json_member(obj, key) : nullptr;
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

base::Result<void> check_entry(const PlatformKey& p, const Json& entry, const std::string& version,
                               const webshell::minisign::KeyId& key) {
  const std::string* url = string_member(entry, "url");
  if (!url) return base::fail("no url for {}", p.key);
  TRY(webshell::check_installer_url(*url, fmt::format("{}/{}/", update_base_url(), p.folder)));
  const std::string* signature = string_member(entry, "signature");
  if (!signature) return base::fail(std::string(no_signature_error()));
  const std::string trimmed = base::trim(*signature);
  if (trimmed.empty() || trimmed.size() % 4 != 0 || has_non_base64_char(trimmed))
    return base::fail("signature is not base64");
  // A minisign signature must bind this release as the updater demands.
  if (auto sig = webshell::minisign::parse_signature(trimmed))
    TRY(webshell::check_signature_binding(*sig, key, version));
  return {};
}

}  // namespace

std::string_view update_base_url() { return kUpdateBaseUrl; }

bool has_non_base64_char(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return true;
  }
  return false;
}

std::string_view no_signature_error() { return "no signature"; }

base::Result<std::string> validate_manifest(const std::filesystem::path& path, std::string_view pubkey) {
  const std::string text = TRY(base::read_regular_file(path, kMaxManifestBytes, true));
  return validate_manifest_text(text, pubkey);
}

base::Result<std::string> validate_manifest_text(std::string_view text, std::string_view pubkey) {
  auto key = webshell::minisign::parse_public_key(pubkey);
  if (!key) return base::fail("the built-in public key does not read: {}", key.error());
  if (text.size() > kMaxManifestBytes) return base::fail("larger than {} bytes", kMaxManifestBytes);
  if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail(std::move(parsed.error().message));
  const Json& doc = *parsed;

  const std::string* version = string_member(doc, "version");
  if (!version) return base::fail("no version");
  if (auto v = base::parse_semver(*version); !v) return base::fail("bad version: {}", v.error());

  const std::string* date = string_member(doc, "pub_date");
  if (!date) return base::fail("no pub_date");
  if (!rfc3339_pattern().matches_whole(*date)) return base::fail("pub_date is not RFC 3339");
  if (!webshell::is_real_date(*date)) return base::fail("pub_date is not a real date");

  if (!string_member(doc, "notes")) return base::fail("no notes");

  const Json* platforms = base::json_member(doc, "platforms");
  int valid = 0;
  bool own = false;
  for (const auto& p : kPlatforms) {
    if (!platforms || !platforms->is_object()) break;
    const Json* entry = base::json_member(*platforms, p.key);
    if (!entry || entry->is_null()) continue;
    if (auto ok = check_entry(p, *entry, *version, key->key_id); !ok) return std::unexpected(ok.error());
    ++valid;
    own = own || p.key == webshell::kUpdateTarget;
  }
  if (valid == 0) return base::fail("no platform in the manifest");
  if (!own) return base::fail("no entry for {}", webshell::kUpdateTarget);
  return *version;
}

std::string check_manifest_line(const std::filesystem::path& path, std::string_view pubkey) {
  auto checked = validate_manifest(path, pubkey);
  if (!checked) return fmt::format("manifest error: {}\n", checked.error());
  return fmt::format("manifest ok: {}\n", *checked);
}

}  // namespace update
