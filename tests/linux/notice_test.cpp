// A session that gives no X11 access says so instead of failing silently.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "platform/backend.h"
#include "platform/linux/event_tap.h"
#include "platform/linux/linux_desktop.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"

namespace {

// Sets or clears an environment variable for one test and puts it back.
class ScopedEnv {
 public:
  // A null value clears the variable. Only the pointer to the name is kept, so the name must
  // outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because a later setenv or unsetenv may invalidate what getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was set but empty still counts as set and is restored as empty, not removed.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopNotice, WaylandWithoutX11IsNamedInTheLogAndServicesAreMissing) {
  auto dir = std::filesystem::temp_directory_path() / ("orvel-notice-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Sends the log into the test's directory, where vesk.log is read further down.
  ScopedEnv data("VESK_DATA_DIR", dir.c_str());
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  // Cleared so that a value from the surrounding environment cannot affect the backend check
  // below.
  ScopedEnv backend("VESK_PLATFORM", nullptr);

  auto notice = platform::linux_desktop::desktop_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("Wayland"), std::string::npos) << *notice;
  // The session itself goes to the Wayland backend; with no compositor answering it has no clipboard.
  EXPECT_EQ(platform::selected_backend(), platform::Backend::Wayland);
  EXPECT_EQ(platform::desktop_notice(), "Orvel can't reach the clipboard here.") << "the line the bar shows at start-up";
  EXPECT_EQ(platform::linux_desktop::service<platform::Pasteboard>(), nullptr);
  EXPECT_EQ(platform::linux_desktop::service<platform::Workspace>(), nullptr);
  platform::linux_desktop::X11EventTapService taps;
  // The callback only has to satisfy the signature; what is checked is that no tap is created
  // without a display.
  EXPECT_FALSE(taps.create_tap(platform::tap_event_mask, [](const platform::TapEvent&) {
    return platform::TapVerdict::Pass;
  }));
  // A missing log reads as empty text, so the search below fails with a message.
  auto log = base::read_file(dir / "vesk.log").value_or("");
  EXPECT_NE(log.find("desktop: the clipboard is not available: this Wayland session gives no X11 access"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(dir);
}

// With WAYLAND_DISPLAY cleared as well, the notice names the unset DISPLAY instead of the Wayland
// session.
TEST(DesktopNotice, NoDisplayAtAllIsNamedToo) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_EQ(platform::linux_desktop::desktop_notice(), "no X11 display (DISPLAY is not set)");
}

}  // namespace
