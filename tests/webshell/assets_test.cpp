#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/source_dir.h"
#include "webshell/assets.h"
#include "webshell/gtk.h"

namespace webshell {
namespace {

// Takes the length from size, so the bytes need no terminating zero. The pointer must not be null.
std::string text(const EmbeddedAsset* a) { return {reinterpret_cast<const char*>(a->bytes), a->size}; }

// The fonts and icons come from ui/node_modules, which scripts/setup installs.
bool packages_installed() {
  return std::filesystem::exists(support::source_dir() / "ui" / "node_modules" / "lucide-static");
}

TEST(EmbeddedAssets, pages_and_packaged_fonts_and_icons_are_built_in) {
  for (const char* path : {"bar.html", "bar.js", "bar.css", "theme.css", "theme.js", "index.html", "app.js", "app.css",
                           "orvel.css", "hub/core.js"}) {
    SCOPED_TRACE(path);
    const EmbeddedAsset* a = find_asset(path);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->size, 0u);
  }
  // The skip comes after the page loop, so missing packages never hide a missing page.
  if (!packages_installed()) GTEST_SKIP() << "ui/node_modules missing: run scripts/setup";
  for (const char* path : {"fonts/inter-variable.woff2", "lucide/lucide.css", "lucide/lucide.woff2"}) {
    SCOPED_TRACE(path);
    const EmbeddedAsset* a = find_asset(path);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->size, 1000u);
  }
}

TEST(EmbeddedAssets, only_pages_are_served_and_nothing_from_tests_or_packages) {
  EXPECT_EQ(find_asset("/bar.html"), find_asset("bar.html"));
  // Two null pointers would also compare equal above, so this proves that the asset was really
  // found.
  EXPECT_NE(find_asset("/bar.html"), nullptr);
  EXPECT_EQ(find_asset("nope.html"), nullptr);
  EXPECT_EQ(find_asset("orvel.manifest.json"), nullptr) << "the manifest is built in but not served";
  for (const EmbeddedAsset* a : embedded_assets()) {
    std::string_view p = a->path;
    EXPECT_FALSE(p.starts_with("tests/") || p.starts_with("node_modules/") || p.find("..") != p.npos) << p;
  }
}

TEST(EmbeddedAssets, every_page_declares_a_policy_of_its_own_origin_only) {
  int pages = 0;
  for (const EmbeddedAsset* a : embedded_assets()) {
    if (!std::string_view(a->path).ends_with(".html")) continue;
    ++pages;
    SCOPED_TRACE(a->path);
    std::string html = text(a);
    EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
    EXPECT_NE(html.find("default-src 'self'"), std::string::npos);
    // The search covers the whole text, so even an address in an HTML comment fails the test.
    EXPECT_EQ(html.find("http://"), std::string::npos);
    EXPECT_EQ(html.find("https://"), std::string::npos);
  }
  // Without this, a table with no HTML pages would pass the loop unchecked.
  EXPECT_GT(pages, 0);
  EXPECT_EQ(std::string(content_security_policy()).find("http"), std::string::npos);
}

TEST(EmbeddedAssets, mime_types_follow_the_extension) {
  struct Row {
    const char* path;
    const char* type;
  };
  // Only the last extension counts: "x.html.bak" gets the fallback type, as does "blob", which has
  // none.
  const Row rows[] = {
      {"bar.html", "text/html; charset=utf-8"}, {"a/b.css", "text/css; charset=utf-8"},
      {"theme.js", "text/javascript; charset=utf-8"}, {"x.woff2", "font/woff2"}, {"i.png", "image/png"},
      {"i.svg", "image/svg+xml"}, {"data.json", "application/json"}, {"blob", "application/octet-stream"},
      {"x.html.bak", "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(mime_type(r.path), r.type) << r.path;
}

TEST(PageAddress, pages_are_served_from_the_app_origin_with_their_query) {
  // The query and fragment stay as given, and a leading slash is dropped instead of doubled.
  EXPECT_EQ(page_address("bar.html?desk=1"), "orvel://app/bar.html?desk=1");
  EXPECT_EQ(page_address("/index.html#home"), "orvel://app/index.html#home");
}

}  // namespace
}  // namespace webshell
