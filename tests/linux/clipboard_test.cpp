// The CLIPBOARD selection with xclip as the other client.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/clock.h"
#include "base/process.h"
#include "clipboard/clipboard.h"
#include "platform/keys.h"
#include "base/file.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/desktop.h"
#include "platform/linux/x11.h"
#include "platform/workspace.h"
#include "platform/sim/sim_desktop.h"
#include "x_session.h"

namespace {

using platform::linux_desktop::targets_for_type;
using platform::linux_desktop::type_for_target;
using platform::linux_desktop::X11Clipboard;
using namespace linux_test;

// Tests the X11 clipboard from two sides: the mapping between type names and selection targets as
// plain calls, and the live selection with xclip as a separate client. The main fixture starts a
// clipboard and installs it as the process-wide pasteboard, so calls on clip_ and calls through
// the clipboard functions reach one object, while xclip_in and xclip_out write and read from
// outside. The hand-over tests add a data directory for the log, and one of them a small clipboard
// manager on its own thread. The terminal tests use the real desktop for the frontmost application
// and the keystrokes. Teardown takes the installed pasteboard out again before the next test.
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
    // Vectors compare in order, so the order in which targets are offered is part of the check. A
    // name that is itself a media type, such as application/x-custom, comes out unchanged.
    EXPECT_EQ(targets_for_type(row.type), row.targets);
  }
  // The way back is many to one: UTF8_STRING and text/plain;charset=utf-8 both give the plain text
  // type.
  EXPECT_EQ(type_for_target("UTF8_STRING"), "public.utf8-plain-text");
  EXPECT_EQ(type_for_target("text/plain;charset=utf-8"), "public.utf8-plain-text");
  EXPECT_EQ(type_for_target("image/png"), "public.png");
  EXPECT_EQ(type_for_target("x-kde-passwordManagerHint"), "org.nspasteboard.ConcealedType");
  // TARGETS and TIMESTAMP ask about the selection and are not contents, so they have no type. With
  // one they would show up among the clipboard's types.
  EXPECT_EQ(type_for_target("TARGETS"), std::nullopt);
  EXPECT_EQ(type_for_target("TIMESTAMP"), std::nullopt);
}

// Runs xclip as a client of its own and returns what it printed. The output is empty both for a
// failed read and for empty text, so a caller that must tell them apart passes status.
std::string xclip_out(const std::string& target = "UTF8_STRING", int* status = nullptr) {
  auto r = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (status) *status = r.status;
  return r.out;
}

// xclip takes the selection and serves it from the background until it loses it.
void xclip_in(const std::string& data, const std::string& target = "UTF8_STRING",
              const std::string& selection = "clipboard") {
  // The process id keeps test processes that run at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / ("orvel-xclip-" + std::to_string(getpid()));
  // The temporary stream closes at the end of this statement, so the data is on disk before xclip
  // opens the file. Binary mode keeps zero bytes and line ends as they are.
  std::ofstream(path, std::ios::binary) << data;
  base::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto r = base::run_program({"xclip", "-i", "-selection", selection, "-t", target, path.string()}, options);
  // Removed before the assertion, because a failing ASSERT returns from this function and would
  // leave the file behind.
  std::filesystem::remove(path);
  // An ASSERT in a helper leaves the helper, not the calling test. The test goes on, though it is
  // marked as failed.
  ASSERT_TRUE(r && r->exit_code == 0);
  // Reads the selection back with the same target, so the comparison covers the exact bytes.
  // Returning before xclip owns the selection would let the caller still see the previous owner's
  // contents.
  auto now = [&] { return run({"xclip", "-o", "-selection", selection, "-t", target}).out; };
  ASSERT_TRUE(eventually([&] { return now() == data; })) << "xclip did not take the " << selection;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to cope
    // with an empty clip_.
    if (!have_program("xclip")) GTEST_SKIP() << "xclip missing";
    auto started = X11Clipboard::start();
    ASSERT_TRUE(started) << started.error();
    clip_ = *started;
    sim_ = platform::install_sim_desktop();
    // Comes after the simulated desktop is installed, so that the pasteboard in use is the real
    // X11 clipboard whatever the simulation put in place.
    platform::set_pasteboard(clip_);
  }
  void TearDown() override {
    platform::set_pasteboard(nullptr);
    // The global pasteboard shares ownership of this object, so it is cleared first and this reset
    // then gives up the fixture's own reference.
    clip_.reset();
  }
  std::shared_ptr<X11Clipboard> clip_;
  std::shared_ptr<platform::SimDesktop> sim_;
};

TEST_F(ClipboardTest, XclipReadsTheTextWithItsConcealedMarker) {
  // The text mixes a two-byte letter, a three-byte sign and a line break, so that a wrong
  // conversion or a cut at the newline would show.
  ASSERT_TRUE(clipboard::clipboard_set_text("h\xc3\xa9llo \xe2\x9c\x93\nzwei!"));
  EXPECT_EQ(xclip_out(), "h\xc3\xa9llo \xe2\x9c\x93\nzwei!");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "h\xc3\xa9llo \xe2\x9c\x93\nzwei!");
  // STRING is Latin-1: what Latin-1 lacks becomes "?".
  EXPECT_EQ(xclip_out("STRING"), "h\xe9llo ?\nzwei!");
  // The list is searched and not compared whole, since other targets may stand in it in any order.
  std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
}

TEST_F(ClipboardTest, LargeDataIsServedInPieces) {
  std::string big;
  // Stops at the first size of 3145728 bytes or more. The numbered lines differ from each other,
  // so a lost, doubled or swapped piece would change the result.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, big));
  EXPECT_EQ(xclip_out(), big);
}

TEST_F(ClipboardTest, ChangeCountGrowsOnceForEachOwnWriteAndOnForeignWrites) {
  // The starting value is whatever the counter holds now, so the checks below count steps from it.
  auto before = clip_->change_count();
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "one"));
  EXPECT_EQ(clip_->change_count(), before + 1);
  ASSERT_TRUE(clip_->write_items({platform::PasteboardItem{{{"public.png", platform::to_bytes("png")}}}}));
  EXPECT_EQ(clip_->change_count(), before + 2);
  // Still the same a while later: no late notice of the own writes counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clip_->change_count(), before + 2);
  // The text from set_string and the image from write_items are both there: write_items added its
  // item and did not replace the first.
  EXPECT_EQ(clip_->item_count(), 2u);

  xclip_in("from xclip");
  // The notice of a foreign write arrives some time later, hence the wait. It asks for more than
  // before + 2 because the number of steps for a foreign write is left open.
  EXPECT_TRUE(eventually([&] { return clip_->change_count() > before + 2; }));
  // The foreign write replaced both own items, and what xclip offers reads as a single item.
  EXPECT_EQ(clip_->item_count(), 1u);
  EXPECT_EQ(clip_->item_types(0), std::vector<std::string>{"public.utf8-plain-text"});
}

TEST_F(ClipboardTest, ForeignContentsSurviveSaveWriteRestore) {
  // The image row gives its length, 8 signature bytes + 4 length bytes + 4 letters = 16, because a
  // string built without it would end at the first zero byte. The 2 MiB row takes a large transfer
  // through the same steps.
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
    // The snapshot has to carry the bytes themselves: the next write takes the selection away from
    // xclip, and after that nobody else could supply them.
    auto snapshot = clipboard::clipboard_save();
    ASSERT_EQ(snapshot.items.size(), 1u);
    ASSERT_EQ(snapshot.items[0].types.size(), 1u);
    EXPECT_EQ(snapshot.items[0].types[0].first, row.type);
    EXPECT_EQ(snapshot.items[0].types[0].second, platform::to_bytes(row.data));

    ASSERT_TRUE(clipboard::clipboard_set_text("dictated"));
    EXPECT_EQ(xclip_out(), "dictated");
    ASSERT_TRUE(clipboard::clipboard_restore(snapshot));
    // Asks with the target of the foreign program, so the type must map back: image/png was saved
    // as public.png and is served as image/png again.
    EXPECT_EQ(xclip_out(row.target), row.data);
  }
}

TEST_F(ClipboardTest, EmptySnapshotLeavesTheClipboardEmpty) {
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "something"));
  ASSERT_TRUE(clipboard::clipboard_restore({}));
  // Starts at 0, so the check for a nonzero status passes only if xclip really reported a failed
  // read, which tells an empty clipboard from one that holds empty text.
  int status = 0;
  EXPECT_EQ(xclip_out("UTF8_STRING", &status), "");
  EXPECT_NE(status, 0);
  EXPECT_EQ(clip_->item_count(), 0u);
}

// Stands in for the application: it reacts to the paste keystroke.
class ReactingPoster final : public platform::KeyPoster {
 public:
  explicit ReactingPoster(std::function<void()> on_paste) : on_paste_(std::move(on_paste)) {}
  // Runs the callback inside post, so the application's reaction is complete before the paste code
  // goes on. Only the press of V counts, which gives one reaction for a press and release.
  void post(const platform::KeyEvent& event) override {
    if (event.type == platform::KeyEventType::KeyDown && event.key_code == platform::Key::V) on_paste_();
  }

 private:
  std::function<void()> on_paste_;
};

TEST_F(ClipboardTest, PasteRestoresTheOldClipboardUnlessTheAppWroteIt) {
  sim_->set_frontmost(sim_->add_app("gedit", "untitled"));  // a paste toward no app leaves the text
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

// A clipboard manager as the desktop's would be: it owns CLIPBOARD_MANAGER, and
// on SAVE_TARGETS it copies the clipboard's text, takes the clipboard and
// serves that text from then on. Plain: one UTF8_STRING conversion. Whole, as
// the desktop toolkits' managers do: TARGETS, then every target in one MULTIPLE
// request; it answers the save only when that came through.
class TestClipboardManager {
 public:
  enum class Style { Plain, Whole };
  explicit TestClipboardManager(Style style = Style::Plain) : style_(style) {
    auto opened = platform::linux_desktop::open_display();
    if (!opened) return;
    display_ = std::move(*opened);
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    XSetSelectionOwner(d, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
    XSync(d, False);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  bool ok() const { return display_ != nullptr; }
  std::string saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_.get(), name, False); }

  void loop(std::stop_token stop) {
    Display* d = display_.get();
    while (!stop.stop_requested()) {
      // XPending does not block, whereas XNextEvent on an empty queue would, and the loop would
      // then miss the stop request.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Tells the requestor the outcome. A property of None means the request is refused; otherwise
  // the data must already be in the property, because the requestor reads it on this event.
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XEvent out{};
    out.xselection = {SelectionNotify, 0, True, r.display, r.requestor, r.selection, r.target, property, r.time};
    XSendEvent(display_.get(), r.requestor, False, NoEventMask, &out);
    XFlush(display_.get());
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = display_.get();
    if (r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS") && style_ == Style::Whole) {
      save_whole(r);
      return;
    }
    if (r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS")) {
      XConvertSelection(d, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("_TEST_SAVED"), window_, CurrentTime);
      for (int i = 0; i < 200; ++i) {
        XEvent e;
        if (XCheckTypedWindowEvent(d, window_, SelectionNotify, &e)) {
          if (auto p = platform::linux_desktop::get_property(d, window_, atom("_TEST_SAVED"))) {
            std::lock_guard lock(mutex_);
            saved_.assign(p->data.begin(), p->data.end());
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      XSetSelectionOwner(d, atom("CLIPBOARD"), window_, CurrentTime);
      reply(r, r.property);
      return;
    }
    if (r.selection == atom("CLIPBOARD") && r.target == atom("UTF8_STRING")) {
      std::string text = saved();
      XChangeProperty(d, r.requestor, r.property, atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      reply(r, r.property);
      return;
    }
    reply(r, None);
  }

  // The conversion of `target` into `property` on our window, within a second.
  std::optional<platform::linux_desktop::Property> convert(Atom target, Atom property) {
    Display* d = display_.get();
    XConvertSelection(d, atom("CLIPBOARD"), target, property, window_, CurrentTime);
    XFlush(d);
    for (int i = 0; i < 1000; ++i) {
      XEvent e;
      if (XCheckTypedWindowEvent(d, window_, SelectionNotify, &e)) {
        if (e.xselection.property == None) return std::nullopt;
        return platform::linux_desktop::get_property(d, window_, property);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  void save_whole(const XSelectionRequestEvent& r) {
    Display* d = display_.get();
    auto list = convert(atom("TARGETS"), atom("_TEST_TARGETS"));
    std::vector<long> pairs;
    std::vector<std::string> names;
    if (list && list->format == 32) {
      for (std::size_t i = 0; i < list->items; ++i) {
        long a = 0;
        std::memcpy(&a, list->data.data() + i * sizeof(long), sizeof a);
        std::string name = platform::linux_desktop::atom_name(d, static_cast<Atom>(a));
        if (name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS") continue;
        names.push_back(name);
        pairs.push_back(a);
        pairs.push_back(static_cast<long>(atom(("_TEST_" + std::to_string(names.size())).c_str())));
      }
    }
    XChangeProperty(d, window_, atom("_TEST_MULTIPLE"), atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    auto answered = pairs.empty() ? std::nullopt : convert(atom("MULTIPLE"), atom("_TEST_MULTIPLE"));
    bool taken = false;
    if (answered && answered->format == 32 && answered->items == pairs.size()) {
      taken = true;
      for (std::size_t i = 0; i < names.size(); ++i) {
        long into = 0;
        std::memcpy(&into, answered->data.data() + (2 * i + 1) * sizeof(long), sizeof into);
        auto data = into == None ? std::nullopt : platform::linux_desktop::get_property(d, window_, static_cast<Atom>(into));
        if (names[i] == "UTF8_STRING") {
          if (!data) taken = false;
          std::lock_guard lock(mutex_);
          if (data) saved_.assign(data->data.begin(), data->data.end());
        }
      }
    }
    if (taken) XSetSelectionOwner(d, atom("CLIPBOARD"), window_, CurrentTime);
    reply(r, taken ? r.property : None);
  }

  Style style_;
  platform::linux_desktop::DisplayPtr display_;
  Window window_ = None;
  std::mutex mutex_;
  std::string saved_;
  // Declared last and so destroyed first: the thread is stopped and joined while the display, the
  // mutex and the text still exist.
  std::jthread thread_;
};

class HandOverTest : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    // A skip or failed ASSERT in the base SetUp returns from that function alone, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("orvel-handover-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ClipboardTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // A missing log reads as empty text, so the search fails with a plain message.
  std::string log() const { return base::read_file(dir_ / "vesk.log").value_or(""); }
  std::filesystem::path dir_;
};

TEST_F(HandOverTest, TheClipboardOutlivesOrvelThroughEitherKindOfClipboardManager) {
  for (auto style : {TestClipboardManager::Style::Plain, TestClipboardManager::Style::Whole}) {
    SCOPED_TRACE(style == TestClipboardManager::Style::Plain ? "one conversion" : "TARGETS, then MULTIPLE");
    std::filesystem::remove(dir_ / "vesk.log");
    if (!clip_) {
      auto started = X11Clipboard::start();
      ASSERT_TRUE(started) << started.error();
      clip_ = *started;
      platform::set_pasteboard(clip_);
    }
    ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "kept after Orvel"));
    TestClipboardManager manager(style);
    ASSERT_TRUE(manager.ok());
    const auto t0 = std::chrono::steady_clock::now();
    clip_->hand_over();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty(style == TestClipboardManager::Style::Plain ? "plain_ms" : "whole_ms", std::to_string(took.count()));
    std::printf("hand-over took %lld ms\n", static_cast<long long>(took.count()));
    platform::set_pasteboard(nullptr);
    clip_.reset();  // Orvel's connection closes, as at exit
    EXPECT_EQ(manager.saved(), "kept after Orvel");
    EXPECT_EQ(xclip_out(), "kept after Orvel");
    EXPECT_NE(log().find("clipboard: handed the clipboard to the clipboard manager"), std::string::npos) << log();
  }
}

TEST_F(HandOverTest, WithoutAManagerTheLogSaysOnlyThatNoneTookIt) {
  ASSERT_TRUE(clip_->set_string(platform::kPlainTextType, "twelve bytes"));
  clip_->hand_over();
  EXPECT_NE(log().find("clipboard: no clipboard manager owns CLIPBOARD_MANAGER; the 12 bytes Orvel holds on the "
                       "clipboard were handed to none"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("lost"), std::string::npos) << "a clipboard tool may have copied it";
}

std::string xclip_primary() { return run({"xclip", "-o", "-selection", "primary"}).out; }

// Real terminals: each takes the dictation through its own paste key, and the
// person's clipboard and primary selection are theirs again afterwards.
class TerminalPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    for (const char* p : {"xclip", "xdotool"}) {
      if (!have_program(p)) GTEST_SKIP() << p << " missing";
    }
    auto desktop = platform::linux_desktop::X11Desktop::open();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = *desktop;
    auto clip = X11Clipboard::start();
    // One object serves one selection, so PRIMARY gets a second one beside the clipboard.
    auto primary = X11Clipboard::start("PRIMARY");
    ASSERT_TRUE(clip && primary);
    platform::set_pasteboard(*clip);
    platform::set_primary_selection(*primary);
    // The same desktop object names the frontmost application and posts the keys, so the paste key
    // is chosen for the terminal that really has the focus.
    platform::set_workspace(desktop_);
    platform::set_key_poster(desktop_);
    dir_ = std::filesystem::temp_directory_path() / ("orvel-terminal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    platform::set_pasteboard(nullptr);
    platform::set_primary_selection(nullptr);
    platform::set_workspace(nullptr);
    platform::set_key_poster(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<platform::linux_desktop::X11Desktop> desktop_;
  std::filesystem::path dir_;
};

TEST_F(TerminalPasteTest, XtermAndStTakeTheTextAndTheSelectionsComeBack) {
  struct Row {
    const char* program;
    const char* app_name;  // as the frontmost application is named
  };
  const Row rows[] = {{"xterm", "xterm"}, {"st", "st"}, {"urxvt", "urxvt"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    if (!have_program(row.program)) GTEST_SKIP() << row.program << " missing";
    // A file for each program, so that a result from an earlier row can't pass for this one.
    auto out = dir_ / row.program;
    // The shell in the terminal writes the line it reads to a file.
    std::string script = "IFS= read -r line; printf %s \"$line\" > '" + out.string() + "'";
    Child terminal({row.program, "-e", "sh", "-c", script}, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(eventually(
        [&] {
          auto front = desktop_->frontmost_application();
          return front && front->localized_name == row.app_name;
        },
        std::chrono::seconds(15)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell is reading
    // The two selections get different texts, so a mix-up on restoring them would show.
    xclip_in("the person's clipboard");
    xclip_in("the person's selection", "UTF8_STRING", "primary");
    // The line break has to arrive as a space. As a real newline it would end the shell's read
    // after "dictated".
    ASSERT_TRUE(clipboard::paste_text("dictated\nin a terminal", false));
    // The shell's read returns at the end of the line, so the output file is not written before
    // this key.
    ASSERT_EQ(run({"xdotool", "key", "Return"}).status, 0);
    EXPECT_TRUE(eventually([&] { return base::read_file(out).value_or("") == "dictated in a terminal"; }))
        << base::read_file(out).value_or("(nothing)");
    EXPECT_EQ(xclip_out(), "the person's clipboard");
    EXPECT_EQ(xclip_primary(), "the person's selection");
    // Closes the terminal before the next row waits for its own to be in front.
    terminal.stop();
  }
}

}  // namespace
