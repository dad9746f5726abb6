#pragma once
// The rules a release meets before it is installed, in the updater and in the
// release check before publishing ("--check-manifest"): one text per rule.

#include <string_view>

#include "base/result.h"
#include "webshell/updater_minisign.h"

namespace webshell {

// Whether an RFC 3339 date-time ("2026-01-02T03:04:05Z", digits of any script)
// names a real time: a month of the year, a day of that month, an hour of the
// day, a minute and a second (60 for a leap second), an offset within a day.
bool is_real_date(std::string_view date);

// An installer address begins with the prefix (the update host and this
// platform's folder) and holds no control character and no "." or ".." path
// segment, percent-encoded or not.
[[nodiscard]] base::Result<void> check_installer_url(std::string_view url, std::string_view prefix);

// A signature binds the release: made with the given key and naming the
// release's version in its trusted comment ("version:V").
[[nodiscard]] base::Result<void> check_signature_binding(const minisign::Signature& sig, const minisign::KeyId& key,
                                                         std::string_view version);

}  // namespace webshell
