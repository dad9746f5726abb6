// The tray on the recording app: the menu as it is built from the disk and the
// update state, each item's action, the icon's clicks and the run events.
#include "main/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bar_state/bar_state.h"
#include "base/channel.h"
#include "base/file.h"
#include "base/log.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "update/fake_updater.h"
#include "update/state.h"
#include "webshell/fake.h"

namespace {

namespace fs = std::filesystem;
using webshell::ButtonState;
using webshell::MouseButton;
using webshell::TrayIconKind;
using webshell::TrayItem;
using webshell::TrayItemKind;

// Searched for in the log text written by a start-at-login change, so the wording has to match
// what the tray logs when such a change fails.
constexpr const char* kStartAtLoginFailed = "tray: start at login: ";

// A log that does not exist yet reads as empty, so its size can serve as the "before" mark even
// when nothing has been logged.
std::string read_log(const fs::path& data) { return base::read_file(data / "vesk.log").value_or(""); }

// The slots are filled once per process: every test here shares one app and one channel.
std::shared_ptr<webshell::FakeApp> published_app() {
  // The app is read back from the handle after the set, so the tests watch the same object that
  // tray code finds there. If the handle holds another kind of app, the cast gives null and the
  // static one is returned.
  static auto app = std::make_shared<webshell::FakeApp>();
  runtime::shared_app_handle().set(std::shared_ptr<webshell::App>(app));
  auto published = std::dynamic_pointer_cast<webshell::FakeApp>(*runtime::shared_app_handle().get());
  return published ? published : app;
}

// Both channel ends live in a static, so the returned reference stays valid between calls.
// Messages left by an earlier user stay queued too, and a test has to drain them before counting.
base::Receiver<runtime::HotkeyAction>& controller_receiver() {
  static auto channel = base::channel<runtime::HotkeyAction>();
  runtime::controller_sender().set(channel.first);
  return channel.second;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-tray-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    data.emplace("VESK_DATA_DIR", (dir / "data").string());
    config_home.emplace("XDG_CONFIG_HOME", (dir / "config").string());
    app = published_app();
    ASSERT_TRUE(app) << "the handle holds an app other than the recording one";
    if (!app->has_window("main")) {
      ASSERT_TRUE(app->create_window({.label = "main", .visible = false}));
    }
    ASSERT_TRUE(app->hide("main"));
    update::reset_update_store_for_tests();
    update::register_updater_plugin(update_test::plugin_of(fake));
    update::set_refresh_tray_menu(orvel::refresh_tray_menu);
    settings::set_login_item_listener(orvel::refresh_tray_menu);
    bar::bar_set_phase(bar::BarPhase::idle());
    ASSERT_TRUE(orvel::build_tray(app));
    menus_before = app->tray_menus().size();
  }
  void TearDown() override {
    update::set_refresh_tray_menu(nullptr);
    settings::set_login_item_listener(nullptr);
    update::register_updater_plugin({});
    update::reset_update_store_for_tests();
    bar::bar_set_phase(bar::BarPhase::idle());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path entry() const { return settings::login_item_path(false); }
  // Creates missing parent folders first. A failed assertion here returns from this helper alone;
  // the calling test runs on.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(base::atomic_write(file, text));
  }
  // The download is stored before the phase changes, because the change to ready runs the refresh
  // hook at once and a later install needs the stored release.
  void make_update_ready() {
    update::keep_downloaded_update({update_test::release("1.0.0"), {1, 2}});
    update::set_update_state(update::UpdatePhase::ready("1.0.0"));
  }
  std::size_t new_menus() const { return app->tray_menus().size() - menus_before; }
  // The hub hidden and minimised, so that showing it is seen.
  static void put_hub_away(webshell::FakeApp& a) {
    ASSERT_TRUE(a.hide("main"));
    ASSERT_TRUE(a.minimize("main"));
  }
  // All three window states must agree: showing a minimised hub without restoring it, or without
  // focusing it, does not count. A missing window counts as not up.
  static bool hub_up(const webshell::FakeApp& a) {
    auto hub = a.window("main");
    return hub && hub->visible && hub->focused && !hub->minimized;
  }

  fs::path dir;
  // Optional because the values depend on dir, which is known only once SetUp has made it.
  std::optional<support::ScopedEnv> data, config_home;
  std::shared_ptr<webshell::FakeApp> app;
  webshell::FakeUpdater fake = update_test::scripted_updater();
  std::size_t menus_before = 0;
};

TEST_F(Tray, the_menu_has_four_items_or_five_with_an_update_and_marks_the_autostart_entry_on_disk) {
  struct Case {
    const char* name;
    bool entry_on_disk;
    bool update_ready;
    std::vector<std::string> ids;
  } cases[] = {
      {"plain", false, false, {"open", "paste", "autostart", "quit"}},
      {"starts at login", true, false, {"open", "paste", "autostart", "quit"}},
      {"update ready", false, true, {"open", "paste", "autostart", "update", "quit"}},
  };
  const std::map<std::string, std::string> labels{{"open", "Open Orvel"},
                                                  {"paste", "Paste last dictation"},
                                                  {"autostart", "Start at login"},
                                                  {"update", "Restart to update"},
                                                  {"quit", "Quit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    // Removing an entry that is not there is no error, so the first case needs no special
    // treatment.
    fs::remove(entry());
    if (c.entry_on_disk) {
      write(entry(), "[Desktop Entry]\n");
    }
    if (c.update_ready) make_update_ready();
    auto menu = orvel::build_tray_menu();
    // Must stop the test on a mismatch, since the loop indexes c.ids by the menu's size.
    ASSERT_EQ(menu.size(), c.ids.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      SCOPED_TRACE(c.ids[i]);
      EXPECT_EQ(menu[i].id, c.ids[i]);
      EXPECT_EQ(menu[i].label, labels.at(c.ids[i]));
      EXPECT_TRUE(menu[i].enabled);
      // For "starts at login" only index 2 may be checked; the other three items must stay
      // unchecked although the entry exists.
      bool check = c.ids[i] == "autostart";
      EXPECT_EQ(menu[i].kind, check ? TrayItemKind::Check : TrayItemKind::Plain);
      EXPECT_EQ(menu[i].checked, check && c.entry_on_disk);
    }
  }
}

TEST_F(Tray, the_setup_icon_is_main_with_the_tooltip_the_window_icon_and_the_menu) {
  auto tray = app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Orvel");
  EXPECT_FALSE(tray->icon_png.empty());
  // A left click is kept for showing the hub, so it must not open the menu as well.
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->menu, orvel::build_tray_menu());
}

TEST_F(Tray, each_menu_item_does_its_action_and_an_unknown_id_nothing) {
  auto& rx = controller_receiver();
  while (rx.try_recv()) {
  }
  struct Case {
    const char* id;
    bool shows;
    bool pasted;
    bool entry_written;
    std::size_t installs;
    bool quit;
  } cases[] = {
      {"open", true, false, false, 0, false},      {"paste", false, true, false, 0, false},
      {"autostart", false, false, true, 0, false}, {"update", false, false, false, 1, true},
      {"quit", false, false, false, 1, true},      {"Open", false, false, false, 0, false},
      {"", false, false, false, 0, false},         {"open ", false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh app per case, so an exit is this case's.
    auto target = std::make_shared<webshell::FakeApp>();
    ASSERT_TRUE(target->create_window({.label = "main", .visible = false}));
    put_hub_away(*target);
    fs::remove(entry());
    update::reset_update_store_for_tests();
    make_update_ready();
    const std::size_t installs = fake.installs().size();
    orvel::on_tray_menu(target, c.id);
    EXPECT_EQ(hub_up(*target), c.shows);
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.pasted);
    if (got) {
      EXPECT_EQ(*got, runtime::HotkeyAction::PasteLast);
    }
    EXPECT_EQ(fs::exists(entry()), c.entry_written);
    EXPECT_EQ(fake.installs().size() - installs, c.installs);
    EXPECT_EQ(target->exit_code().has_value(), c.quit);
  }
}

TEST_F(Tray, start_at_login_switches_the_entry_and_a_refused_change_is_logged_and_shows_the_disk) {
  struct Case {
    const char* name;
    bool entry_before;
    bool block;  // the change fails: no autostart folder can be made, or the entry cannot go
    bool checked_after;
  } cases[] = {
      {"off to on", false, false, true},
      {"on to off", true, false, false},
      {"no folder can be made", false, true, false},
      {"the entry cannot be removed", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The whole config folder goes, not just the entry: a blocked case leaves a plain file in
    // place of the folder, or a non-empty folder in place of the entry.
    fs::remove_all(dir / "config", ec);
    // A plain file at the parent path stops the folder from being made, so the entry stays absent.
    // A folder holding "keep" at the entry's own path counts as existing but cannot be removed
    // like a file, so the item stays checked. Neither relies on permission bits, which root would
    // bypass.
    if (c.block && !c.entry_before) {
      write(entry().parent_path(), "a file where the folder goes");
    } else if (c.block) {
      write(entry() / "keep", "a folder that holds something");
    } else if (c.entry_before) {
      write(entry(), "[Desktop Entry]\n");
    }
    const std::size_t menus = app->tray_menus().size();
    const auto log_before = read_log(dir / "data");
    orvel::on_tray_menu(app, "autostart");
    EXPECT_EQ(settings::login_item_exists(false), c.checked_after);
    ASSERT_EQ(app->tray_menus().size(), menus + 1) << "the menu is rebuilt after every change";
    const auto menu = app->tray_menus().back();
    // No update is ready here, so the order is open, paste, autostart, quit and the check item is
    // at index 2.
    ASSERT_EQ(menu.at(2).id, "autostart");
    EXPECT_EQ(menu.at(2).checked, c.checked_after);
    // The log grows by appending, so cutting off the earlier length leaves just this case's lines.
    const auto logged = read_log(dir / "data").substr(log_before.size());
    EXPECT_EQ(logged.find(kStartAtLoginFailed) != std::string::npos, c.block) << logged;
  }
}

TEST_F(Tray, start_at_login_is_one_state_switched_from_the_tray_or_settings_and_read_back_by_the_other) {
  fs::remove(entry());
  struct Step {
    const char* from;
    bool on_after;
  } steps[] = {{"settings", true},  {"tray", false},    {"tray", true},
               {"settings", false}, {"settings", true}, {"tray", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} to {}", step.from, step.on_after));
    const std::size_t menus = app->tray_menus().size();
    if (std::string_view(step.from) == "tray") {
      orvel::on_tray_menu(app, "autostart");
    } else {
      auto answered = settings::autostart_set(step.on_after);
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ((*answered)["autostart"], step.on_after);
    }
    EXPECT_EQ(fs::exists(entry()), step.on_after);
    ASSERT_EQ(app->tray_menus().size(), menus + 1) << "every change rebuilds the tray's menu";
    EXPECT_EQ(app->tray_menus().back().at(2).checked, step.on_after);
    EXPECT_EQ(settings::autostart_get(), step.on_after);
    EXPECT_EQ(settings::settings_get()["autostart"], step.on_after);
  }
}

TEST_F(Tray, quit_ends_with_0_and_a_ready_update_installs_first_to_restart_after_the_end) {
  struct Case {
    const char* name;
    bool ready;
    bool dictating;
    std::size_t installs;
  } cases[] = {
      {"no update", false, false, 0},
      {"update installed", true, false, 1},
      {"update refused during a dictation", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    if (c.ready) make_update_ready();
    bar::bar_set_phase(c.dictating ? bar::BarPhase::thinking() : bar::BarPhase::idle());
    const auto installs = fake.installs().size();
    const int restarts = fake.restarts();
    const auto log_before = read_log(dir / "data");
    auto quitting = std::make_shared<webshell::FakeApp>();
    orvel::quit_from_tray(quitting);
    EXPECT_EQ(fake.installs().size() - installs, c.installs);
    EXPECT_EQ(quitting->exit_code(), 0);
    EXPECT_EQ(fake.restarts(), restarts) << "the restart comes after the run's end";
    EXPECT_EQ(update::restart_requested(), c.installs == 1);
    const bool logged = read_log(dir / "data")
                            .substr(log_before.size())
                            .find("update: quit with an update ready, installing (the installer relaunches the app)") !=
                        std::string::npos;
    EXPECT_EQ(logged, c.ready);
  }
}

TEST_F(Tray, a_left_or_middle_click_shows_the_hub_and_nothing_else_does) {
  struct Case {
    const char* name;
    webshell::TrayIconEvent event;
    bool shows;
  } cases[] = {
      {"left down", {TrayIconKind::Click, MouseButton::Left, ButtonState::Down}, true},
      {"left up", {TrayIconKind::Click, MouseButton::Left, ButtonState::Up}, true},
      {"right down", {TrayIconKind::Click, MouseButton::Right, ButtonState::Down}, false},
      {"right up", {TrayIconKind::Click, MouseButton::Right, ButtonState::Up}, false},
      {"middle", {TrayIconKind::Click, MouseButton::Middle, ButtonState::Up}, true},
      {"double click", {TrayIconKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {"enter", {TrayIconKind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {"move", {TrayIconKind::Move, MouseButton::Left, ButtonState::Up}, false},
      {"leave", {TrayIconKind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_hub_away(*app);
    app->tray_icon_event(c.event);
    EXPECT_EQ(hub_up(*app), c.shows);
  }
}

TEST_F(Tray, reopening_shows_the_hub_whether_or_not_a_window_is_visible_and_an_exit_request_goes_on) {
  app->set_run_event_handler(
      [a = std::weak_ptr<webshell::App>(app)](const webshell::RunEvent& e) { orvel::on_run_event(a.lock(), e); });
  struct Case {
    webshell::RunEvent event;
    bool shows;
  } cases[] = {
      {{webshell::RunEventKind::Reopen, false}, true},
      {{webshell::RunEventKind::Reopen, true}, true},
      {{webshell::RunEventKind::ExitRequested}, false},
  };
  for (const auto& c : cases) {
    put_hub_away(*app);
    app->post_run_event(c.event);
    EXPECT_EQ(hub_up(*app), c.shows);
  }
  app->set_run_event_handler(nullptr);
}

TEST_F(Tray, the_menu_is_rebuilt_when_an_update_becomes_ready_and_not_when_the_icon_is_gone) {
  make_update_ready();
  ASSERT_EQ(new_menus(), 1u);
  // The update item sits between autostart at index 2 and quit at index 4.
  EXPECT_EQ(app->tray_menus().back().at(3).id, "update");
  update::set_update_state(update::UpdatePhase::failed("x"));
  EXPECT_EQ(new_menus(), 1u) << "only the ready phase rebuilds";

  // With the icon gone, neither a direct refresh nor the one after a toggle may add a menu, so the
  // count stays at 1. The next SetUp builds the icon again.
  app->remove_tray();
  orvel::refresh_tray_menu();
  orvel::on_tray_menu(app, "autostart");
  EXPECT_EQ(new_menus(), 1u);
  EXPECT_FALSE(app->tray());
  EXPECT_TRUE(fs::exists(entry())) << "the change itself still happens";
}

// Before start-up publishes the handle and the sender (a demo start, or early in a
// normal one): in a fresh process, where both slots are empty.
TEST(TrayBeforeStart, paste_and_refresh_do_nothing_before_the_slots_are_filled) {
  // This style runs the test binary anew for the child, so its statics start empty. A plain fork
  // would copy slots that earlier tests had already filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child, where a failure prints its reason and leaves with 1, so code 0
  // means that all of them held. The log is looked up before the folder is deleted, and _exit
  // skips the exit handlers and static destructors.
  EXPECT_EXIT(
      {
        auto fail = [](const char* why) {
          std::fprintf(stderr, "%s\n", why);
          ::_exit(1);
        };
        if (runtime::shared_app_handle().get() || runtime::controller_sender().get()) fail("a slot was filled");
        std::string folder = (fs::temp_directory_path() / "orvel-tray-early-XXXXXX").string();
        if (!::mkdtemp(folder.data())) fail("no temporary folder");
        ::setenv("VESK_DATA_DIR", folder.c_str(), 1);
        auto app = std::make_shared<webshell::FakeApp>();
        if (!orvel::build_tray(app)) fail("no tray");
        update::set_refresh_tray_menu(orvel::refresh_tray_menu);
        orvel::on_tray_menu(app, "paste");
        orvel::refresh_tray_menu();
        update::set_update_state(update::UpdatePhase::ready("1.0.0"));
        const bool logged = base::read_file(base::data_dir() / "vesk.log").has_value();
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!app->tray_menus().empty()) fail("the menu was replaced");
        if (logged) fail("something was logged");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
