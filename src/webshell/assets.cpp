/*
 * Finds files built into the program by path and supplies the content type and security policy to
 * serve them with. The type is judged from the path's ending alone, whether or not such a file
 * exists.
 */
#include "webshell/assets.h"

#include <array>
#include <utility>

namespace webshell {

const EmbeddedAsset* find_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Both "" and "/" end up here as the start page, while "//a.css" has become "a.css".
  if (path.empty()) path = "index.html";
  for (const EmbeddedAsset* a : embedded_assets()) {
    if (path == a->path) return a;
  }
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Case matters, and no two endings overlap: "a.json" does not end in ".js", so the table's order
  // is free.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string_view content_security_policy() {
  return "default-src orvel:; script-src orvel:; style-src orvel:; img-src orvel: data:; "
         "font-src orvel:; connect-src orvel:; frame-src 'none'; object-src 'none'; base-uri 'none'; "
         "form-action 'none'";
}

}  // namespace webshell
