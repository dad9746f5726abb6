// The CLIPBOARD selection with xclip as the other client.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/process.h"
#include "clipboard/clipboard.h"
#include "platform/keys.h"
#include "platform/linux/clipboard.h"
#include "platform/sim/sim_desktop.h"
#include "x_session.h"

namespace {

using platform::linux_desktop::targets_for_type;
using platform::linux_desktop::type_for_target;
using platform::linux_desktop::X11Clipboard;
using namespace linux_test;

TEST(ClipboardTargets, TypeNamesMapToTargetsAndBack) {
  struct Row {
    const char* type;
    std::vector<std::string> targets;
  } rows[] = {
      {"public.utf8-plain-text", {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}},
      {"org.nspasteboard.ConcealedType", {"x-kde-passwordManagerHint"}},
      {"public.png", {"image/png"}},
      {"application/x-custom", {"application/x-custom"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(targets_for_type(row.type), row.targets);
  }
  EXPECT_EQ(type_for_target("UTF8_STRING"), "public.utf8-plain-text");
  EXPECT_EQ(type_for_target("text/plain;charset=utf-8"), "public.utf8-plain-text");
  EXPECT_EQ(type_for_target("image/png"), "public.png");
  EXPECT_EQ(type_for_target("x-kde-passwordManagerHint"), "org.nspasteboard.ConcealedType");
  EXPECT_EQ(type_for_target("TARGETS"), std::nullopt);
  EXPECT_EQ(type_for_target("TIMESTAMP"), std::nullopt);
}

std::string xclip_out(const std::string& target = "UTF8_STRING", int* status = nullptr) {
  auto r = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (status) *status = r.status;
  return r.out;
}

// xclip takes the selection and serves it from the background until it loses it.
void xclip_in(const std::string& data, const std::string& target = "UTF8_STRING") {
  auto path = std::filesystem::temp_directory_path() / ("orvel-xclip-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << data;
  base::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto r = base::run_program({"xclip", "-i", "-selection", "clipboard", "-t", target, path.string()}, options);
  std::filesystem::remove(path);
  ASSERT_TRUE(r && r->exit_code == 0);
  ASSERT_TRUE(eventually([&] { return xclip_out(target) == data; })) << "xclip did not take the clipboard";
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    if (!have_program("xclip")) GTEST_SKIP() << "xclip missing";
    auto started = X11Clipboard::start();
    ASSERT_TRUE(started) << started.error();
    clip_ = *started;
    sim_ = platform::install_sim_desktop();
    platform::set_pasteboard(clip_);
  }
  void TearDown() override {
    platform::set_pasteboard(nullptr);
    clip_.reset();
  }
  std::shared_ptr<X11Clipboard> clip_;
  std::shared_ptr<platform::SimDesktop> sim_;
};

TEST_F(ClipboardTest, XclipReadsTheTextWithItsConcealedMarker) {
  ASSERT_TRUE(clipboard::clipboard_set_text("h\xc3\xa9llo \xe2\x9c\x93\nzwei!"));
  EXPECT_EQ(xclip_out(), "h\xc3\xa9llo \xe2\x9c\x93\nzwei!");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "h\xc3\xa9llo \xe2\x9c\x93\nzwei!");
  // STRING is Latin-1: what Latin-1 lacks becomes "?".
  EXPECT_EQ(xclip_out("STRING"), "h\xe9llo ?\nzwei!");
  std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
}

TEST_F(ClipboardTest, LargeDataIsServedInPieces) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, big));
  EXPECT_EQ(xclip_out(), big);
}

TEST_F(ClipboardTest, ChangeCountGrowsOnceForEachOwnWriteAndOnForeignWrites) {
  auto before = clip_->change_count();
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "one"));
  EXPECT_EQ(clip_->change_count(), before + 1);
  ASSERT_TRUE(clip_->write_items({platform::PasteboardItem{{{"public.png", platform::to_bytes("png")}}}}));
  EXPECT_EQ(clip_->change_count(), before + 2);
  // Still the same a while later: no late notice of the own writes counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clip_->change_count(), before + 2);
  EXPECT_EQ(clip_->item_count(), 2u);

  xclip_in("from xclip");
  EXPECT_TRUE(eventually([&] { return clip_->change_count() > before + 2; }));
  EXPECT_EQ(clip_->item_count(), 1u);
  EXPECT_EQ(clip_->item_types(0), std::vector<std::string>{"public.utf8-plain-text"});
}

TEST_F(ClipboardTest, ForeignContentsSurviveSaveWriteRestore) {
  struct Row {
    const char* name;
    std::string target;
    std::string data;
    std::string type;
  } rows[] = {
      {"text", "UTF8_STRING", "caf\xc3\xa9 text", "public.utf8-plain-text"},
      {"binary image", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "public.png"},
      {"large text", "UTF8_STRING", std::string(2 * 1024 * 1024, 'x'), "public.utf8-plain-text"},
      {"custom target", "application/x-orvel-test", "custom", "application/x-orvel-test"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    xclip_in(row.data, row.target);
    ASSERT_TRUE(eventually([&] { return clip_->item_count() == 1; }));
    auto snapshot = clipboard::clipboard_save();
    ASSERT_EQ(snapshot.items.size(), 1u);
    ASSERT_EQ(snapshot.items[0].types.size(), 1u);
    EXPECT_EQ(snapshot.items[0].types[0].first, row.type);
    EXPECT_EQ(snapshot.items[0].types[0].second, platform::to_bytes(row.data));

    ASSERT_TRUE(clipboard::clipboard_set_text("dictated"));
    EXPECT_EQ(xclip_out(), "dictated");
    ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
    EXPECT_EQ(xclip_out(row.target), row.data);
  }
}

TEST_F(ClipboardTest, EmptySnapshotLeavesTheClipboardEmpty) {
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "something"));
  ASSERT_TRUE(clipboard::clipboard_restore({}));
  int status = 0;
  EXPECT_EQ(xclip_out("UTF8_STRING", &status), "");
  EXPECT_NE(status, 0);
  EXPECT_EQ(clip_->item_count(), 0u);
}

// Stands in for the application: it reacts to the paste keystroke.
class ReactingPoster final : public platform::KeyPoster {
 public:
  explicit ReactingPoster(std::function<void()> on_paste) : on_paste_(std::move(on_paste)) {}
  void post(const platform::KeyEvent& event) override {
    if (event.type == platform::KeyEventType::KeyDown && event.key_code == platform::Key::V) on_paste_();
  }

 private:
  std::function<void()> on_paste_;
};

TEST_F(ClipboardTest, PasteRestoresTheOldClipboardUnlessTheAppWroteIt) {
  xclip_in("the person's clipboard");
  std::string seen_at_paste;
  platform::set_key_poster(std::make_shared<ReactingPoster>([&] { seen_at_paste = xclip_out(); }));
  ASSERT_TRUE(clipboard::paste_text("dictated text", false));
  EXPECT_EQ(seen_at_paste, "dictated text");
  EXPECT_EQ(xclip_out(), "the person's clipboard");

  platform::set_key_poster(std::make_shared<ReactingPoster>([&] { xclip_in("copied by the app"); }));
  ASSERT_TRUE(clipboard::paste_text("dictated text", false));
  EXPECT_EQ(xclip_out(), "copied by the app");
}

}  // namespace
