#include <gtest/gtest.h>

#include <sodium.h>

#include "main/manifest.h"

namespace orvel {
namespace {

TEST(AppManifest, the_compiled_in_manifest_gives_identity_hub_window_and_icons) {
  const AppManifest& m = app_manifest();
  EXPECT_EQ(m.product_name, "Orvel");
  EXPECT_EQ(m.main_binary_name, "orvel");
  EXPECT_EQ(m.identifier, "com.orvel.desktop");
  EXPECT_EQ(m.version, "0.9.9");
  EXPECT_EQ(m.package.internal_name, "vesk");
  EXPECT_EQ(m.frontend_dist, "../ui");
  EXPECT_TRUE(m.global_script);
  EXPECT_TRUE(m.transparent_windows);
  ASSERT_EQ(m.windows.size(), 1u);
  webshell::WindowOptions main = window_options(m.windows[0]);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Orvel");
  EXPECT_EQ(main.width, 1366);
  EXPECT_EQ(main.height, 858);
  EXPECT_EQ(main.min_width, 640) << "a tiling window manager may give it this little";
  EXPECT_EQ(main.min_height, 480);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible) << "hidden at start";
  EXPECT_FALSE(main.focused) << "takes no focus from the frontmost application";
  EXPECT_TRUE(main.framework_commands);
  EXPECT_TRUE(main.overlay_title_bar) << "the page draws the title bar";
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.decorations) << "a frame with resize edges stays";
  EXPECT_EQ(m.windows[0].traffic_light, (std::pair{18, 22}));
  EXPECT_EQ(m.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_NE(m.csp.find("default-src orvel:"), std::string::npos);
}

TEST(AppManifest, the_updater_uses_https_and_a_minisign_public_key_file) {
  const ManifestUpdater& u = app_manifest().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(u.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(u.windows_install_mode, "quiet");
  // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes, so a buffer of the encoded
  // size is large enough; resize() trims it to the real length afterwards.
  ASSERT_EQ(u.pubkey.size(), 152u);
  std::string file(u.pubkey.size(), '\0');
  size_t len = 0;
  // With no ignore list and no end pointer, libsodium fails on any character it cannot decode, so
  // a result of 0 means the whole string was read.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), u.pubkey.data(),
                              u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(len);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  // The key is on the line after the comment. The decode below leaves out the last character, the
  // closing newline, which the strict decoder would reject.
  auto second = file.substr(file.find('\n') + 1);
  // A minisign public key is 2 algorithm bytes, "Ed", then an 8-byte key id and a 32-byte Ed25519
  // key: 42 in all.
  unsigned char key[42];
  size_t key_len = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, second.data(), second.size() - 1, nullptr, &key_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_len, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(AppManifest, only_the_hub_window_may_drag_and_maximise_itself) {
  const AppManifest& m = app_manifest();
  for (const char* perm : {"window:start-dragging", "window:toggle-maximize"}) {
    EXPECT_TRUE(framework_command_granted(m, "main", perm));
    EXPECT_FALSE(framework_command_granted(m, "bar", perm));
    EXPECT_FALSE(framework_command_granted(m, "polish", perm));
  }
  EXPECT_FALSE(framework_command_granted(m, "main", "updater:check"));
  ASSERT_EQ(m.grants.size(), 1u);
  EXPECT_TRUE(m.grants[0].own_pages_only);
}

TEST(AppManifest, unreadable_or_anonymous_manifests_are_refused) {
  EXPECT_FALSE(read_manifest("{").has_value());
  // This is valid JSON, but its top level is not an object.
  EXPECT_FALSE(read_manifest("[]").has_value());
  auto anonymous = read_manifest(R"({"version":"1.0.0"})");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_NE(anonymous.error().find("identifier"), std::string::npos);
  auto minimal = read_manifest(R"({"productName":"X","version":"1.0.0","identifier":"x.y","app":{"windows":[{"label":"w","width":"wide"}]}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->windows.at(0).width, 800) << "a mistyped size falls back to the default";
}

TEST(AppManifest, the_default_window_icon_is_a_32_pixel_png) {
  auto png = default_window_icon();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // PNG numbers are big-endian: bytes 00 00 00 20 give 32. The width sits at 16, after the 8-byte
  // signature and the 4-byte length and 4-byte type of the first chunk; the height follows at 20.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 32);
  EXPECT_EQ(be32(20), 32);
  EXPECT_EQ(png[25], 6) << "RGBA";
}

}  // namespace
}  // namespace orvel
