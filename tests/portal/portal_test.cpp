// Hot keys and key posting through the desktop portal: Debian's real portal
// frontend on a private session bus, with the test backend of
// tests/support/portal standing in for the desktop's dialogs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/channel.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "platform/backend.h"
#include "platform/event_tap.h"
#include "platform/keys.h"
#include "platform/wayland/portal_names.h"
#include "platform/wayland/keysym_stroke.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_shortcuts.h"
#include "platform/wayland/session.h"
#include "platform/wayland/wayland_desktop.h"
#include "runtime/jobs.h"
#include "support/source_dir.h"
#include "support/wayland_session.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::wayland;
using platform::Key;
using platform::KeyEvent;
using platform::KeyEventType;
using platform::KeyFlags;
using wayland_test::Child;
using wayland_test::eventually;
using wayland_test::run;

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.orveltest";
// Generous: the frontend and the backend share a loaded machine.
constexpr auto kWait = std::chrono::seconds(15);

fs::path source_dir() { return support::source_dir(); }

// A private bus with no service files (nothing starts by itself), the test
// backend on it, then the real frontend, which finds the backend through a
// tests-owned portal file for a KDE session.
class PortalSession {
 public:
  // start() returns nothing and stops at the first problem, leaving its reason in skip or error,
  // so both must be read before the bus is used.
  PortalSession() { start(); }
  // Stops in the reverse of the starting order, so the bus outlives the two programs that talk
  // over it. The folder goes last because the socket and the configuration lie in it, and the
  // error code keeps a failed removal from throwing out of a destructor.
  ~PortalSession() {
    frontend_.stop();
    backend_.stop();
    bus_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Set when something the test needs is not installed: the tests are then skipped. error is for a
  // setup that should have worked and makes them fail. start() returns as soon as it has set
  // either one.
  std::string skip;
  std::string error;
  std::string address;

  // A control call to the test backend; its printed reply.
  std::string control(const std::string& method, const std::vector<std::string>& args = {}) {
    // Goes to the backend's own bus name, past the frontend, so control calls are not portal
    // requests themselves. The reply stays in the text form gdbus prints, which is why the tests
    // search it as a string.
    std::vector<std::string> argv = {"gdbus", "call", "--address", address, "--dest", kBackendName,
                                     "--object-path", "/org/freedesktop/portal/desktop", "--method",
                                     "org.orvel.TestPortal." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
  }

 private:
  // Asks the bus itself whether somebody holds the name. A failed call prints no "boolean true"
  // and so counts as not owned, which lets eventually() poll this while the programs are still
  // coming up.
  bool owned(const std::string& name) {
    auto r = run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return r.out.find("boolean true") != std::string::npos;
  }

  void start() {
    if (!fs::exists(kFrontend)) {
      skip = "xdg-desktop-portal is not installed (scripts/packages/portal.list)";
      return;
    }
    for (const char* p : {"dbus-daemon", "dbus-send", "gdbus"}) {
      if (!wayland_test::have_program(p)) {
        skip = std::string(p) + " is not installed";
        return;
      }
    }
    // Tried with the same interpreter that later runs the backend script, so a missing module
    // gives a skip here and not a long wait for a name that nobody takes.
    if (run({"/usr/bin/python3", "-c", "import gi"}).status != 0) {
      skip = "python3-gi is not installed (scripts/packages/wayland.list)";
      return;
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvel-portal-XXXXXX";
    if (!mkdtemp(pattern)) {
      error = "no scratch folder";
      return;
    }
    dir_ = pattern;
    fs::path dir(dir_);
    fs::create_directories(dir / "run");
    // The runtime folder is meant to be open to its owner alone, which create_directories does not
    // arrange by itself.
    chmod((dir / "run").c_str(), 0700);
    auto portals = dir / "share" / "xdg-desktop-portal" / "portals";
    fs::create_directories(portals);
    std::error_code ec;
    // The portal file is copied into a data folder of the session's own, so the frontend can find
    // the test backend without anything being installed on the system.
    fs::copy_file(source_dir() / "tests/support/portal/orveltest.portal", portals / "orveltest.portal", ec);
    if (ec) {
      error = "the test portal file is missing: " + ec.message();
      return;
    }
    // The address and the file that is waited for below come from one path: when the socket
    // exists, the daemon has come up on the address given to the others.
    auto socket = dir / "bus";
    address = "unix:path=" + socket.string();
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the daemon is started on it.
    std::ofstream(dir / "bus.conf") << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)", address);
    // Shared by all three programs. The blank display variables keep them from finding the desktop
    // of whoever runs the tests, and HOME points into the scratch folder.
    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                                              {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                              {"HOME", dir_},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    bus_ = Child({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"}, env);
    // The backend connects as soon as it runs, so it must not be started before the socket is
    // there.
    if (!eventually([&] { return fs::exists(socket); }, kWait)) {
      error = "the private session bus did not start";
      return;
    }
    backend_ = Child({"/usr/bin/python3", (source_dir() / "tests/support/portal/orvel_test_portal.py").string()}, env);
    // The name has to be taken before the frontend starts: with no service files, the bus could
    // not launch the backend on demand. The limit is twice kWait, 30 seconds.
    if (!eventually([&] { return owned(kBackendName); }, 2 * kWait)) {
      error = "the test portal backend did not start";
      return;
    }
    // Debian 12's frontend reads portal files from XDG_DESKTOP_PORTAL_DIR; later ones from XDG_DATA_DIRS.
    env["XDG_CURRENT_DESKTOP"] = "KDE";
    env["XDG_DESKTOP_PORTAL_DIR"] = portals.string();
    // The system folders stay listed: the frontend reads its GSettings schemas there.
    env["XDG_DATA_DIRS"] = (dir / "share").string() + ":/usr/local/share:/usr/share";
    frontend_ = Child({kFrontend, "--replace"}, env);
    // The test process is pointed at the private bus only after this wait succeeds, so a start
    // that failed leaves its own environment as it was.
    if (!eventually([&] { return owned("org.freedesktop.portal.Desktop"); }, 2 * kWait)) {
      error = "the portal frontend did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  // Empty until mkdtemp has succeeded; the destructor removes nothing while it is.
  std::string dir_;
  Child bus_;
  Child backend_;
  Child frontend_;
};

// Built by the first test that asks for it, then shared by the rest and torn down when the process
// exits. Starting it is slow, and sharing it means that the backend's state carries over unless it
// is reset.
PortalSession& portal() {
  static PortalSession session;
  return session;
}

class PortalTest : public ::testing::Test {
 protected:
  // The skip and the failure both return from here, so Reset is sent only to a backend that is up.
  // The tests count calls from zero, for example exactly one CreateSession, and so depend on the
  // Reset.
  void SetUp() override {
    auto& p = portal();
    if (!p.skip.empty()) GTEST_SKIP() << p.skip;
    ASSERT_TRUE(p.error.empty()) << p.error;
    p.control("Reset");
  }
  static std::string calls() { return portal().control("Calls"); }
  // Counts plain substring matches, overlapping ones too, since the search moves on by one
  // character. A name that begins another also counts inside it: "hold_to_talk" is found in
  // "hold_to_talk_mouse".
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// --- what the portal serves -------------------------------------------------

TEST_F(PortalTest, FrontendRoutesBothInterfacesToTheTestBackend) {
  // The third name is one that no portal serves. Its absence from the answer shows that the list
  // is checked against the frontend and not handed back as it came.
  auto served = portal_interfaces({kPortalGlobalShortcuts, kPortalRemoteDesktop, "org.freedesktop.portal.Nothing"});
  EXPECT_EQ(served, (std::set<std::string, std::less<>>{std::string(kPortalGlobalShortcuts),
                                                        std::string(kPortalRemoteDesktop)}));
}

// The sender loses its colon and its dot becomes an underscore, so ":1.42" turns into "1_42". It
// needs no bus, hence a plain TEST without the fixture.
TEST(PortalRequestPath, FollowsTheSenderAndToken) {
  EXPECT_EQ(portal_request_path(":1.42", "orvel7_1"), "/org/freedesktop/portal/desktop/request/1_42/orvel7_1");
}

// --- chords to triggers -----------------------------------------------------

TEST(PortalTrigger, ChordsBecomeTriggerTextsAndTheRestIsRefused) {
  struct Row {
    std::vector<std::string> keys;
    std::string trigger;  // empty: refused
    std::string why;      // a word of the refusal
  };
  // A chord needs exactly one key beside its modifiers: ctrl+shift has none and a+b has two, so
  // both are refused. Some names change on the way, such as windows to LOGO and enter to Return.
  const Row rows[] = {
      {{"alt", "space"}, "ALT+space", ""},
      {{"ctrl", "windows", "space"}, "CTRL+LOGO+space", ""},
      {{"f9"}, "F9", ""},
      // The trigger lists modifiers in one order whatever the chord's.
      {{"shift", "alt", "ctrl", "a"}, "CTRL+SHIFT+ALT+a", ""},
      {{"windows", "enter"}, "LOGO+Return", ""},
      {{"mouse4"}, "", "mouse"},
      {{"ctrl", "mouse5"}, "", "mouse"},
      {{"ctrl", "shift"}, "", "modifiers alone"},
      {{"a", "b"}, "", "one key"},
      {{"ctrl", "hyper"}, "", "no key for"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.keys, "+")));
    auto trigger = portal_trigger(row.keys);
    // An empty trigger marks a row that must be refused. Just a piece of the message is compared,
    // so the rest of its wording can change without breaking the row.
    if (row.trigger.empty()) {
      ASSERT_FALSE(trigger);
      EXPECT_NE(trigger.error().find(row.why), std::string::npos) << trigger.error();
    } else {
      ASSERT_TRUE(trigger) << trigger.error();
      EXPECT_EQ(*trigger, row.trigger);
    }
  }
}

// --- hot keys ---------------------------------------------------------------

// The states the service reported, in order.
struct StateLog {
  // Guards seen, which the service's callback fills while the test reads it through get().
  std::mutex mutex;
  std::vector<ShortcutState> seen;
  // The returned function keeps a pointer to this log, so the log must outlive the service. The
  // tests declare it first, which makes it the last to be destroyed.
  std::function<void(ShortcutState)> listener() {
    return [this](ShortcutState s) {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    };
  }
  // Hands out a copy made under the lock, so the caller can compare it while further states
  // arrive.
  std::vector<ShortcutState> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Runs the real hot key threads on top of the portal service for one test. The service is
// registered before the threads start, so that they find it as their event source. The actions
// they send come out of the other end of the channel, through next().
struct Hooks {
  explicit Hooks(std::shared_ptr<PortalShortcutService> service, const config::Config& cfg) {
    platform::set_event_tap_service(service);
    ::setenv("VESK_FORCE_KEYS", "1", 1);
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    actions = std::move(rx);
    threads = hotkeys::start_hooks(std::move(tx), cfg);
  }
  // The threads go first, while their service is still registered. After that the process-wide
  // settings are put back, since the next test in this process would otherwise inherit them.
  ~Hooks() {
    threads = {};
    ::unsetenv("VESK_FORCE_KEYS");
    platform::set_event_tap_service(nullptr);
    hotkeys::clear_hook_state();
  }
  // Gives nullopt when nothing arrives in time. With a short limit it can therefore also show that
  // no action was sent.
  std::optional<runtime::HotkeyAction> next(std::chrono::milliseconds within = kWait) {
    return actions.recv_for(within).value;
  }
  base::Receiver<runtime::HotkeyAction> actions;
  hotkeys::HookThreads threads;
};

// Two chords that the portal can bind, two that it cannot (a mouse button and modifiers alone) and
// two left empty. Hence the tests expect two bound shortcuts and not six.
config::Config chords() {
  config::Config cfg;
  cfg.hold_to_talk = "f9";
  cfg.hands_free = "alt+space";
  cfg.hold_to_talk_mouse = "mouse4";
  cfg.paste_last = "ctrl+shift";
  cfg.copy_last = "";
  cfg.polish = "";
  return cfg;
}

TEST_F(PortalTest, BoundChordsGiveStartAndStopAndRebindWhenTheyChange) {
  StateLog states;
  auto service = std::make_shared<PortalShortcutService>(states.listener());
  auto cfg = chords();
  {
    Hooks hooks(service, cfg);
    // Binding goes on in the background after Hooks is built, so each check of its outcome has to
    // wait for it first.
    ASSERT_TRUE(eventually([&] { return service->bound().size() == 2; }, kWait)) << calls();
    auto first = calls();
    // Only what the portal can bind: no mouse button, no modifiers alone.
    EXPECT_NE(first.find("GlobalShortcuts.BindShortcuts hold_to_talk=F9 hands_free=ALT+space"), std::string::npos)
        << first;
    // Searched in the whole record, so a shortcut that cannot be bound must not show up in any
    // call and not just be missing from the bind.
    EXPECT_EQ(count(first, "hold_to_talk_mouse"), 0u) << first;
    EXPECT_EQ(count(first, "paste_last"), 0u) << first;
    EXPECT_EQ(service->state(), ShortcutState::Bound);
    EXPECT_EQ(service->bound(), (std::vector<std::pair<std::string, std::string>>{{"hold_to_talk", "F9"},
                                                                                  {"hands_free", "ALT+space"}}));

    // Held: Activated is the press, Deactivated the release.
    portal().control("Press", {"hold_to_talk"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Start);
    portal().control("Release", {"hold_to_talk"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Stop);
    // Hands-free: a tap starts, a repeat before the release is dropped, the next tap stops.
    portal().control("Press", {"hands_free"});
    portal().control("Press", {"hands_free"});
    portal().control("Release", {"hands_free"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Start);
    portal().control("Press", {"hands_free"});
    portal().control("Release", {"hands_free"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Stop);
    // Three presses of hands_free went in and two actions came out. The short silence shows that
    // the second press was dropped and not merely late.
    EXPECT_FALSE(hooks.next(std::chrono::milliseconds(300))) << "a repeat counted as a press";

    // A changed chord binds again, and the desktop's press now stands for it.
    cfg.hold_to_talk = "f8";
    hotkeys::set_shortcuts(cfg);
    // The list may be empty while the new binding is under way, so it is checked before front() is
    // read.
    ASSERT_TRUE(eventually([&] {
      auto b = service->bound();
      return !b.empty() && b.front().second == "F8";
    }, kWait)) << calls();
    // One bind from the start and one from the change. The session stays the same, so the count of
    // CreateSession must still be one.
    EXPECT_EQ(count(calls(), "GlobalShortcuts.BindShortcuts"), 2u);
    EXPECT_EQ(count(calls(), "GlobalShortcuts.CreateSession"), 1u) << "a rebind made a second session";
    portal().control("Press", {"hold_to_talk"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Start);
    portal().control("Release", {"hold_to_talk"});
    EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Stop);
  }
  // The tap's end closes the portal session.
  EXPECT_EQ(count(calls(), "Session.Close"), 1u) << calls();
  // hooks has left its scope by now while the service is still held here, so its state can be read
  // after the tap has ended.
  EXPECT_EQ(service->state(), ShortcutState::Unbound);
  // Whatever was heard on the way, the dialog's notice does not outlive the tap.
  auto seen = states.get();
  ASSERT_FALSE(seen.empty());
  // Waiting may or may not have been reported, depending on how fast the bind was answered. So the
  // test fixes only that it is not the last state.
  EXPECT_NE(seen.back(), ShortcutState::Waiting);
}

TEST_F(PortalTest, AnOpenDialogIsAnnouncedUntilItIsAnswered) {
  // Keeps the bind request unanswered until Finish, so that the waiting state lasts long enough to
  // be seen. It has to be set before Hooks starts the binding.
  portal().control("Hold", {"BindShortcuts"});
  StateLog states;
  auto service = std::make_shared<PortalShortcutService>(states.listener());
  Hooks hooks(service, chords());
  ASSERT_TRUE(eventually([&] { return !states.get().empty(); }, kWait)) << calls();
  // Compared as a whole list: waiting is told once and not repeated while the dialog stays open.
  EXPECT_EQ(states.get(), std::vector<ShortcutState>{ShortcutState::Waiting});
  EXPECT_EQ(service->state(), ShortcutState::Waiting);
  portal().control("Finish");
  // Exactly two reports in all, Waiting and then Bound.
  ASSERT_TRUE(eventually([&] { return states.get().size() == 2; }, kWait));
  EXPECT_EQ(states.get().back(), ShortcutState::Bound);
  portal().control("Press", {"hold_to_talk"});
  EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Start);
  portal().control("Release", {"hold_to_talk"});
  EXPECT_EQ(hooks.next(), runtime::HotkeyAction::Stop);
}

TEST_F(PortalTest, ARefusedDialogLeavesNoHotKeysUntilTheChordsChange) {
  // In a portal answer 0 means success and 1 means that the user cancelled. It is set before the
  // hooks start, so the very first bind is refused.
  portal().control("SetAnswer", {"BindShortcuts", "1"});
  StateLog states;
  auto service = std::make_shared<PortalShortcutService>(states.listener());
  auto cfg = chords();
  Hooks hooks(service, cfg);
  ASSERT_TRUE(eventually([&] { return service->state() == ShortcutState::Refused; }, kWait)) << calls();
  EXPECT_TRUE(service->bound().empty());
  // After a refusal nothing is bound, and the service does not go on to ask for a list.
  EXPECT_EQ(count(calls(), "GlobalShortcuts.ListShortcuts"), 0u);
  // The state and the report to the listener are separate, so seeing Refused in state() does not
  // prove that the listener has been called yet. It gets a wait of its own.
  EXPECT_TRUE(eventually([&] {
    auto seen = states.get();
    return !seen.empty() && seen.back() == ShortcutState::Refused;
  }, kWait));
  // The refusal is not asked again on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(calls(), "GlobalShortcuts.BindShortcuts"), 1u);
  // A new chord is a new question.
  portal().control("SetAnswer", {"BindShortcuts", "0"});
  cfg.hands_free = "ctrl+space";
  hotkeys::set_shortcuts(cfg);
  // The backend's answer alone changes nothing. It takes the new chord to make the service ask
  // again, and this time the bind goes through.
  ASSERT_TRUE(eventually([&] { return service->state() == ShortcutState::Bound; }, kWait)) << calls();
  EXPECT_NE(calls().find("hands_free=CTRL+space"), std::string::npos);
}

// The bar hears the dialog's line come over whatever it showed, and go back.
TEST(PortalNotice, TheDialogLineComesAndGoesThroughTheNoticeListener) {
  using Line = std::optional<std::string>;
  std::mutex mutex;
  std::vector<std::pair<Line, Line>> heard;
  // The listener refers to locals of this test and is registered for the whole process, so it is
  // taken out again below before those locals go.
  platform::set_desktop_notice_listener([&](const Line& was, const Line& now) {
    std::lock_guard lock(mutex);
    heard.emplace_back(was, now);
  });
  // The line may hold something already, so the test compares with what it found and does not
  // assume an empty one.
  auto before = desktop_notice();
  shortcut_dialog_changed(true);
  EXPECT_EQ(desktop_notice(), std::string(kShortcutDialogBar));
  shortcut_dialog_changed(true);  // no change: nothing told
  shortcut_dialog_changed(false);
  platform::set_desktop_notice_listener({});
  EXPECT_EQ(desktop_notice(), before);
  std::lock_guard lock(mutex);
  // Two changes for three calls, each told as the old line and the new one: the second true
  // changed nothing.
  EXPECT_EQ(heard, (std::vector<std::pair<Line, Line>>{{before, std::string(kShortcutDialogBar)},
                                                       {std::string(kShortcutDialogBar), before}}));
}

// --- key posting ------------------------------------------------------------

using Strokes = std::vector<std::pair<std::uint32_t, bool>>;
// X11 keysyms. The letters are the lowercase ones even where Shift is held, because the modifiers
// are sent as strokes of their own.
constexpr std::uint32_t kControlL = 0xffe3, kShiftL = 0xffe1, kAltL = 0xffe9, kV = 0x76, kC = 0x63;

// One full press and release. Both calls share held, so the release can let go of what the press
// put down, and the result reads modifiers down, key down, key up, modifiers up in reverse.
Strokes stroke(Key key, KeyFlags flags, bool terminal) {
  std::vector<std::uint32_t> held;
  auto out = stroke_keysyms({KeyEventType::KeyDown, key, flags}, terminal, held);
  auto up = stroke_keysyms({KeyEventType::KeyUp, key, flags}, terminal, held);
  out.insert(out.end(), up.begin(), up.end());
  return out;
}

TEST(PortalStrokes, KeysymsOfAStroke) {
  struct Row {
    const char* name;
    Key key;
    KeyFlags flags;
    bool terminal;
    Strokes want;
  };
  // Command becomes Ctrl, and a terminal adds Shift to it: Command+V there gives Ctrl, Shift, V
  // down, then V, Shift, Ctrl up.
  const Row rows[] = {
      {"paste", Key::V, KeyFlags::Command, false, {{kControlL, true}, {kV, true}, {kV, false}, {kControlL, false}}},
      {"terminal paste", Key::V, KeyFlags::Command, true,
       {{kControlL, true}, {kShiftL, true}, {kV, true}, {kV, false}, {kShiftL, false}, {kControlL, false}}},
      {"terminal copy", Key::C, KeyFlags::Command, true,
       {{kControlL, true}, {kShiftL, true}, {kC, true}, {kC, false}, {kShiftL, false}, {kControlL, false}}},
      // Ctrl written out is not the paste shortcut: a terminal gets it as it is.
      {"ctrl in a terminal", Key::V, KeyFlags::Control, true,
       {{kControlL, true}, {kV, true}, {kV, false}, {kControlL, false}}},
      {"alt", Key::V, KeyFlags::Alternate, false, {{kAltL, true}, {kV, true}, {kV, false}, {kAltL, false}}},
      {"plain", Key::V, KeyFlags::NoFlags, false, {{kV, true}, {kV, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stroke(row.key, row.flags, row.terminal), row.want);
  }
}

// The numbers are printed in decimal, as gdbus does it: ([(65507, 1), (118, 1), (118, 0), (65507,
// 0)],) with 1 for down and 0 for up.
std::string paste_keysyms() {
  return fmt::format("([({}, 1), ({}, 1), ({}, 0), ({}, 0)],)", kControlL, kV, kV, kControlL);
}

// The backend's record of keysyms, as gdbus prints it without its type words.
std::string recorded_keysyms() {
  // Each pass removes the seven characters of "uint32 " and searches from the start again; the
  // text gets shorter every time, so the loop ends. The newline that gdbus adds goes too, leaving
  // text that equals paste_keysyms().
  auto out = portal().control("Keysyms");
  for (auto at = out.find("uint32 "); at != std::string::npos; at = out.find("uint32 ")) out.erase(at, 7);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void paste(PortalRemoteInput& input) {
  input.post({KeyEventType::KeyDown, Key::V, KeyFlags::Command});
  input.post({KeyEventType::KeyUp, Key::V, KeyFlags::Command});
}

TEST_F(PortalTest, APasteGoesAsKeysymsThroughOneSessionPerRun) {
  {
    PortalRemoteInput input;
    EXPECT_TRUE(input.has_key_path());
    paste(input);
    EXPECT_EQ(input.path(), PortalRemoteInput::Path::Ready);
    // Read before the second paste, which would add four more strokes to the record.
    EXPECT_EQ(recorded_keysyms(), paste_keysyms());
    paste(input);
    auto log = calls();
    EXPECT_EQ(count(log, "RemoteDesktop.CreateSession"), 1u) << log;
    // Device type 1 is the keyboard alone: no pointer is asked for.
    EXPECT_EQ(count(log, "RemoteDesktop.SelectDevices types=1"), 1u) << log;
    EXPECT_EQ(count(log, "RemoteDesktop.Start"), 1u) << log;
    // Two pastes of four strokes each, all through the one session counted above.
    EXPECT_EQ(count(log, "RemoteDesktop.NotifyKeyboardKeysym"), 8u) << log;
  }
  // The poster was destroyed at the end of the block, and that is what closes its session.
  EXPECT_EQ(count(calls(), "Session.Close"), 1u) << "the session outlived the poster";
}

TEST_F(PortalTest, ARefusedStartLeavesNoKeyPathForTheRun) {
  portal().control("SetAnswer", {"Start", "1"});
  PortalRemoteInput input;
  // The paste asks first: refused, it leaves the text on the clipboard.
  EXPECT_FALSE(input.has_key_path());
  // Posting after the refusal must do no harm and must not ask again; the counts at the end show
  // both.
  paste(input);
  EXPECT_EQ(input.path(), PortalRemoteInput::Path::Refused);
  // Granted now, yet not asked again in this run.
  portal().control("SetAnswer", {"Start", "0"});
  paste(input);
  EXPECT_EQ(input.path(), PortalRemoteInput::Path::Refused);
  auto log = calls();
  // One Start for the question and the two pastes together, and not one keysym sent.
  EXPECT_EQ(count(log, "RemoteDesktop.Start"), 1u) << log;
  EXPECT_EQ(count(log, "NotifyKeyboardKeysym"), 0u) << log;
}

}  // namespace
