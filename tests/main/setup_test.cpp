// The setup step on the recording app: the hub's size, the bar window, the tray,
// the hot keys, and what the bar demo leaves out.
#include "main/setup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "account/session.h"
#include "bar_state/bar_state.h"
#include "base/background.h"
#include "base/channel.h"
#include "base/file.h"
#include "config/config.h"
#include "credentials/credential_store.h"
#include "history/history.h"
#include "main/app_main.h"
#include "main/controller.h"
#include "main/dispatch.h"
#include "main/manifest.h"
#include "main/tray.h"
#include "platform/pasteboard.h"
#include "platform/sim/sim_desktop.h"
#include "polish/polish.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "support/fake_relay.h"
#include "support/fake_update_host.h"
#include "support/minisign_writer.h"
#include "support/scoped_env.h"
#include "update/check.h"
#include "update/fake_updater.h"
#include "update/state.h"
#include "webshell/fake.h"
#include "webshell/updater.h"

namespace {

namespace fs = std::filesystem;
using webshell::Monitor;
using webshell::Size;

// The sizes are physical pixels, with the scale kept apart, and the work area is the whole
// monitor, as if no panel took any space.
Monitor monitor(int w, int h, double scale, int x = 0, int y = 0) {
  Monitor m;
  m.scale = scale;
  m.x = x, m.y = y, m.width = w, m.height = h;
  m.work_x = x, m.work_y = y, m.work_width = w, m.work_height = h;
  m.primary = true;
  return m;
}

TEST(HubSize, twenty_and_eighty_pixels_under_the_monitor_at_most_1366_by_858) {
  struct Case {
    Monitor m;
    Size expected;
  } cases[] = {
      {monitor(1920, 1080, 1.0), {1366, 858}}, {monitor(1280, 800, 1.0), {1260, 720}},
      {monitor(2560, 1600, 2.0), {1260, 720}}, {monitor(3840, 2160, 2.0), {1366, 858}},
      {monitor(1366, 938, 1.0), {1346, 858}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m.width);
    EXPECT_EQ(orvel::hub_logical_size(c.m), c.expected);
  }
  EXPECT_EQ(orvel::centred_on(monitor(1280, 800, 1.0, 100, 0), {1260, 720}), (webshell::Point{110, 40}));
}

TEST(UpdateWait, more_than_seven_days_and_never_for_a_stamp_in_the_future) {
  constexpr std::uint64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> seen_at;
    bool auto_update;
    bool expected;
  } cases[] = {
      {"nothing ready", std::nullopt, true, false},    {"exactly seven days", now - 604800, true, false},
      {"one second more", now - 604801, true, true},   {"automatic updates off", now - 604801, false, false},
      {"stamped in the future", now + 5, true, false}, {"stamped at the far end of time", UINT64_MAX, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings;
    settings.auto_update = c.auto_update;
    if (c.seen_at) settings.update_seen = config::Stamp{"1.0.0", *c.seen_at};
    EXPECT_EQ(update::update_waited_too_long(settings, now), c.expected);
  }
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-setup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
    ::setenv("VESK_PLATFORM", "sim", 1);
    ::setenv("VESK_RELAY_URL", "https://127.0.0.1:9", 1);
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    app = std::make_shared<webshell::FakeApp>();
    app->set_monitors({monitor(1280, 800, 1.0)});
    // The framework creates the hub window from the manifest before the setup step.
    ASSERT_TRUE(app->create_window(orvel::window_options(orvel::app_manifest().windows.at(0))));
  }
  void TearDown() override {
    // The bar thread ends once its window is gone.
    app->close_window("bar");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The start's device probe runs on its own thread and uses the audio backend,
    // a global the process destroys at exit.
    EXPECT_TRUE(base::wait_background_idle(std::chrono::seconds(10)));
    std::error_code ec;
    fs::remove_all(dir, ec);
    ::unsetenv("VESK_DATA_DIR");
  }

  // Options for a start with hot keys; the demo tests leave hotkey_start empty.
  orvel::StartOptions normal_start(bool show) {
    auto [tx, rx] = base::channel<runtime::HotkeyAction>();
    // The receiver is kept in the fixture so the channel still has its other end while the hot
    // keys hold the sender.
    rx_.emplace(std::move(rx));
    orvel::StartOptions options;
    options.show = show;
    options.hotkey_start.emplace(std::move(tx), config::Config{});
    return options;
  }

  fs::path dir;
  std::shared_ptr<webshell::FakeApp> app;
  std::optional<base::Receiver<runtime::HotkeyAction>> rx_;
};

TEST_F(Setup, a_normal_start_sizes_the_hub_shows_the_bar_and_builds_the_tray) {
  // A settled installation: the first-run setup is behind it.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.onboarding = "done"; }));
  auto options = normal_start(false);
  ASSERT_TRUE(orvel::setup_app(options, app));

  auto hub = app->window("main");
  ASSERT_TRUE(hub);
  EXPECT_FALSE(hub->visible);
  // On the 1280 by 800 monitor this is 1280 - 20 by 800 - 80, centred at 10 and 40.
  EXPECT_EQ(hub->size, (Size{1260, 720}));
  EXPECT_EQ(hub->position, (webshell::Point{10, 40}));

  auto bar = app->window("bar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->options.url, "bar.html");
  EXPECT_EQ(bar->options.title, "Orvel bar");
  EXPECT_EQ(bar->options.width, 660);
  EXPECT_EQ(bar->options.height, 300);
  EXPECT_TRUE(bar->options.transparent);
  EXPECT_FALSE(bar->options.decorations);
  EXPECT_FALSE(bar->options.resizable);
  EXPECT_FALSE(bar->options.focused);
  EXPECT_FALSE(bar->options.shadow);
  EXPECT_TRUE(bar->always_on_top);
  EXPECT_TRUE(bar->ignore_cursor);
  EXPECT_FALSE(bar->focused);
  EXPECT_FALSE(bar->options.can_focus) << "the bar never takes the keyboard";
  // The call itself succeeds, but the window stays without focus because it was made with
  // can_focus off.
  ASSERT_TRUE(app->focus("bar"));
  EXPECT_FALSE(app->window("bar")->focused);
  // The bar's page may send its own action but not clear the history: each window is limited to
  // its own set of commands.
  EXPECT_TRUE(bar->options.commands.permits("bar_action"));
  EXPECT_FALSE(bar->options.commands.permits("history_clear"));

  // Setup takes the start data out of the options when it starts the hot keys, so an empty
  // optional is the sign that it did.
  EXPECT_FALSE(options.hotkey_start) << "the hot keys were not started";
  ASSERT_NE(runtime::shared_app_handle().get(), nullptr);
  EXPECT_EQ(runtime::shared_app_handle().get()->get(), app.get());

  auto box = app->window("polish");
  ASSERT_TRUE(box) << "the polish window exists in a normal start";
  EXPECT_EQ(box->options.url, "polish.html");
  EXPECT_FALSE(box->visible);
  EXPECT_TRUE(box->options.can_focus);
  // Goes through the whole command table instead of a few names, so a command added later is
  // compared as well.
  for (const auto& row : orvel::command_table()) {
    EXPECT_EQ(box->options.commands.permits(row.name), orvel::window_access("polish").permits(row.name)) << row.name;
  }

  auto tray = app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Orvel");
  EXPECT_FALSE(tray->icon_png.empty());
  ASSERT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->menu.front().id, "open");
  ASSERT_TRUE(tray->on_menu);
  app->choose_tray_item("open");
  EXPECT_TRUE(app->window("main")->visible) << "the tray's open reaches the hub";
  EXPECT_TRUE(app->window("main")->focused);
  // No exit has been asked for yet. The code is an optional, so the later check for 0 also proves
  // that quit made the request.
  EXPECT_FALSE(app->exit_code());
  tray->on_menu("quit");
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(Setup, the_bar_is_an_overlay_on_every_workspace_outside_the_taskbar) {
  auto options = normal_start(false);
  ASSERT_TRUE(orvel::setup_app(options, app));
  auto bar = app->window("bar");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->options.overlay);
  EXPECT_TRUE(bar->options.all_workspaces);
  EXPECT_TRUE(bar->options.skip_taskbar);
  EXPECT_TRUE(bar->all_workspaces);
}

TEST_F(Setup, what_the_desktop_lacks_stays_on_the_bar) {
  auto desktop = platform::install_sim_desktop();
  desktop->set_notice("no X11 access");
  // Cleared first, so the text found after the start can only have come from the start.
  bar::bar_set_status(std::nullopt);
  auto options = normal_start(false);
  ASSERT_TRUE(orvel::setup_app(options, app));
  EXPECT_EQ(bar::bar_state_lock()->status, "no X11 access");
  // The status and the desktop's notice outlive this test, so both are put back for the tests that
  // follow.
  bar::bar_set_status(std::nullopt);
  desktop->set_notice(std::nullopt);
}

TEST_F(Setup, show_or_a_due_first_run_brings_the_hub_up) {
  struct Case {
    const char* name;
    bool show;
    const char* onboarding;
    bool visible;
  } cases[] = {
      {"--show", true, "done", true},
      {"a first start", false, "", true},
      {"setup under way", false, "running", true},
      {"settled", false, "done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A window label can be used only once; with the last round's bar or polish window still open,
    // setup_app would fail.
    app->close_window("bar");
    app->close_window("polish");
    // An earlier round may have shown the hub, which would hide a start that fails to do so.
    ASSERT_TRUE(app->hide("main"));
    ASSERT_TRUE(config::update_config([&](config::Config& s) { s.onboarding = c.onboarding; }));
    auto options = normal_start(c.show);
    ASSERT_TRUE(orvel::setup_app(options, app));
    EXPECT_EQ(app->window("main")->visible, c.visible);
    EXPECT_EQ(app->window("main")->focused, c.visible);
  }
}

TEST_F(Setup, the_bar_demo_makes_only_its_bar) {
  struct Case {
    bool desk;
    bool offscreen;
    const char* url;
  } cases[] = {{true, true, "bar.html?desk=1"}, {false, false, "bar.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app->close_window("bar");
    orvel::StartOptions options;
    options.bar_demo = orvel::BarDemoOptions{"error", c.desk, c.offscreen};
    ASSERT_TRUE(orvel::setup_app(options, app));
    auto bar = app->window("bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->options.url, c.url);
    // Compares two truths: the bar sits at the far-off point exactly when the row asks for it.
    EXPECT_EQ(bar->position == (webshell::Point{-20000, -20000}), c.offscreen);
    EXPECT_FALSE(app->tray());
    EXPECT_FALSE(app->window("main")->visible);
  }
}

// The update's part of the start: an install before the hot keys, and "Quit".
class SetupUpdate : public Setup {
 protected:
  void SetUp() override {
    // The base goes first, because it points the data folder at the temporary one and creates the
    // app.
    Setup::SetUp();
    update::reset_update_store_for_tests();
    update::set_update_clock(clock);
    update::register_updater_plugin(update_test::plugin_of(fake));
    bar::bar_set_phase(bar::BarPhase::idle());
  }
  void TearDown() override {
    // Background work may still use the fake clock and the fake updater. Both are members of this
    // fixture, so the work must end before they are unregistered and destroyed.
    EXPECT_TRUE(base::wait_background_idle(std::chrono::seconds(30)));
    update::set_update_clock(base::system_clock());
    update::register_updater_plugin({});
    update::reset_update_store_for_tests();
    bar::bar_set_phase(bar::BarPhase::idle());
    Setup::TearDown();
  }
  bool hot_keys_started() {
    // The hook state has a sender only once the hot keys were started, so its presence is the
    // test.
    return hotkeys::with_hook_state([](hotkeys::HookState& s) { return static_cast<bool>(s.sender); });
  }
  base::FakeClock clock;
  webshell::FakeUpdater fake = update_test::scripted_updater();
};

TEST_F(SetupUpdate, the_hot_keys_start_after_the_install_before_start) {
  support::FakeRelay host;
  support::ScopedRelayEnv env(host);
  support::ScopedEnv url("VESK_UPDATE_URL", host.base_url() + "/latest.json");
  host.set_handler("/latest.json", [](const support::HttpExchange&) { return support::HttpAnswer{}; });
  // First seen at second 1, the update has waited far more than seven days, so the start tries to
  // install it before going on.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.update_seen = config::Stamp{"1.0.0", 1}; }));
  std::mutex m;
  std::condition_variable cv;
  bool checking = false, release = false;
  // Holds the check open until release is set, like a server that does not answer, and reports
  // that the start has come this far.
  fake.set_on_check([&] {
    std::unique_lock lock(m);
    checking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // A sender left by an earlier test would look like hot keys that have started.
  hotkeys::clear_hook_state();
  auto options = normal_start(false);
  // Setup blocks inside the check, so it needs its own thread while this one moves the clock.
  std::thread setup([&] { EXPECT_TRUE(orvel::setup_app(options, app)); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return checking; }));
  }
  // Setup is known to be inside the check at this point, so this is no race: the hot keys wait for
  // the install attempt.
  EXPECT_FALSE(hot_keys_started());
  // Takes setup past its time limit with no real waiting. The check is still held, so the hot keys
  // start because the limit ran out and not because the check finished.
  clock.advance(std::chrono::seconds(20));
  setup.join();
  EXPECT_TRUE(hot_keys_started());
  {
    std::lock_guard lock(m);
    // Lets the held check end; otherwise the wait for idle background work in TearDown could not
    // succeed.
    release = true;
  }
  cv.notify_all();
}

TEST_F(SetupUpdate, quit_installs_a_ready_update_first_and_ends_with_status_0) {
  struct Case {
    const char* name;
    bool dictating;
    std::size_t installs;
  } cases[] = {{"idle", false, 1}, {"a dictation runs", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    const std::size_t installs = fake.installs().size();
    const int restarts = fake.restarts();
    auto quitting = std::make_shared<webshell::FakeApp>();
    update::keep_downloaded_update({update_test::release("1.0.0"), {1, 2}});
    update::set_update_state(update::UpdatePhase::ready("1.0.0"));
    bar::bar_set_phase(c.dictating ? bar::BarPhase::thinking() : bar::BarPhase::idle());
    orvel::quit_from_tray(quitting);
    EXPECT_EQ(fake.installs().size() - installs, c.installs);
    EXPECT_EQ(fake.restarts(), restarts) << "the restart waits for the end of the run";
    EXPECT_EQ(update::restart_requested(), c.installs == 1);
    EXPECT_EQ(quitting->exit_code(), 0);
  }
}

// A pasteboard that holds nothing and counts its hand-overs at the end of a run.
struct HandOverCounter : platform::Pasteboard {
  std::int64_t change_count() override { return 0; }
  std::size_t item_count() override { return 0; }
  std::vector<std::string> item_types(std::size_t) override { return {}; }
  std::optional<platform::Bytes> data_for_type(std::size_t, std::string_view) override { return std::nullopt; }
  void clear_contents() override {}
  bool set_string(std::string_view, std::string_view) override { return false; }
  bool write_items(const std::vector<platform::PasteboardItem>&) override { return false; }
  void hand_over() override { ++handed_over; }
  std::atomic<int> handed_over{0};
};

// The smallest file the updater installs as an x86-64 program: an ELF header.
webshell::Bytes elf_program(std::string_view tail) {
  std::string b(64, '\0');
  b.replace(0, 7,
            "\x7f"
            "ELF\x02\x01\x01");
  b[16] = 3;
  b[18] = 62;
  b += tail;
  return webshell::Bytes(b.begin(), b.end());
}

TEST_F(SetupUpdate, end_to_end_a_check_verifies_a_download_and_quit_installs_it_and_restarts) {
  support::FakeRelay relay;
  support::FakeUpdateHost host{relay};
  support::ScopedRelayEnv env(relay);
  support::ScopedEnv url("VESK_UPDATE_URL", std::nullopt);
  support::MinisignKeyPair key;
  const auto folder = dir / "installed";
  fs::create_directories(folder);
  const auto program = folder / "orvel";
  const auto old_program = elf_program("old"), new_program = elf_program("new");
  ASSERT_TRUE(base::atomic_write(program, std::string(old_program.begin(), old_program.end()), 0755));
  host.serve_installer("/linux/orvel", new_program, {.chunk_bytes = 16});
  host.serve_manifest("/latest.json",
                      support::release_manifest("1.0.0", host.url("/linux/orvel"),
                                                key.signature_base64(new_program, support::release_comment("1.0.0"))));
  std::vector<std::string> started;
  // What the desktop and the history look like when the new program starts.
  auto pasteboard = std::make_shared<HandOverCounter>();
  const fs::path wal = dir / "history.sqlite-wal";
  int handed_over_first = -1;
  std::uintmax_t wal_first = 1;
  update::UpdaterPlugin plugin;
  plugin.factory = webshell::make_updater;
  plugin.settings.endpoints = {host.url("/latest.json")};
  plugin.settings.pubkey = key.public_key_base64();
  plugin.settings.roots_pem = base::read_file(relay.ca_file()).value();
  plugin.settings.current_version = std::string(settings::kVersion);
  plugin.settings.program_path = program.string();
  plugin.settings.argv = {"orvel"};
  plugin.settings.exec = [&](const std::string& path, const std::vector<std::string>&) {
    handed_over_first = pasteboard->handed_over;
    wal_first = fs::exists(wal) ? fs::file_size(wal) : 0;
    started.push_back(path);
    return 0;
  };
  update::register_updater_plugin(plugin);

  std::vector<int> seen;
  ASSERT_TRUE(update::check_for_update(false, [&](std::uint8_t pct) { seen.push_back(pct); }));
  ASSERT_EQ(update::pending_update_version(), "1.0.0");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);

  // With a dictation under way "Quit" still ends with 0 and installs nothing.
  bar::bar_set_phase(bar::BarPhase::thinking());
  auto first = std::make_shared<webshell::FakeApp>();
  orvel::quit_from_tray(first);
  EXPECT_EQ(first->exit_code(), 0);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(base::read_file(program).value(), std::string(old_program.begin(), old_program.end()));

  bar::bar_set_phase(bar::BarPhase::idle());
  auto second = std::make_shared<webshell::FakeApp>();
  orvel::quit_from_tray(second);
  EXPECT_EQ(base::read_file(program).value(), std::string(new_program.begin(), new_program.end()));
  EXPECT_EQ(second->exit_code(), 0) << "the run ends first";
  EXPECT_TRUE(started.empty());

  // The run's end: the new program starts only after the clipboard went to the
  // desktop's clipboard manager and the history folded its log in.
  auto kept = platform::pasteboard();
  platform::set_pasteboard(pasteboard);
  ASSERT_TRUE(history::history_insert_dictation(dir, "Editor", "hello", 1.0, "Hello.", ""));
  ASSERT_GT(fs::file_size(wal), 0u);
  ASSERT_TRUE(update::restart_requested());
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  orvel::DictationThread dictation(std::move(rx));
  orvel::StartOptions options;
  orvel::end_normal_run(dictation, options);
  platform::set_pasteboard(kept);
  EXPECT_EQ(started, std::vector<std::string>{program.string()});
  EXPECT_EQ(handed_over_first, 1);
  EXPECT_EQ(wal_first, 0u);
  EXPECT_FALSE(update::restart_requested());
}

TEST_F(Setup, the_polish_demo_makes_only_its_box_off_screen) {
  orvel::StartOptions options;
  options.polish_demo_text = "Some text";
  ASSERT_TRUE(orvel::setup_app(options, app));
  auto box = app->window("polish");
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->visible);
  EXPECT_EQ(box->position, (webshell::Point{-20000, -20000}));
  EXPECT_FALSE(app->window("bar"));
  EXPECT_FALSE(app->tray());
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_EQ(app->window("main")->size, (Size{1260, 720})) << "the hub is sized";
  // The accessor below does no locking of its own, so the mutex is held for as long as the
  // reference is used.
  std::lock_guard lock(polish::polish_state_mutex());
  auto& state = polish::polish_state_unlocked();
  EXPECT_TRUE(state.demo);
  // The state belongs to the whole process; left in demo mode, it would reach later tests.
  state = polish::PolishState{};
}

TEST_F(Setup, a_failed_polish_window_fails_the_step) {
  // Takes the label beforehand, so the step's own attempt to create the window fails. The missing
  // tray shows that the step ended there.
  ASSERT_TRUE(app->create_window({.label = "polish"}));
  auto options = normal_start(false);
  EXPECT_FALSE(orvel::setup_app(options, app));
  EXPECT_FALSE(app->tray());
}

TEST_F(Setup, a_failed_bar_window_fails_the_step) {
  // The same for the bar: the step reports the failure and does not go on to the tray.
  ASSERT_TRUE(app->create_window({.label = "bar"}));
  auto options = normal_start(false);
  EXPECT_FALSE(orvel::setup_app(options, app));
  EXPECT_FALSE(app->tray());
}

}  // namespace

namespace {

TEST(ContextThread, runs_on_a_stack_of_eight_mebibytes_and_answers_the_manifest) {
  std::size_t stack = 0;
  // 8 << 20 is 8388608 bytes. An ASSERT that fails in the lambda leaves only the lambda; stack
  // then stays 0 and the check after the run fails too.
  ASSERT_TRUE(orvel::run_on_stack(std::size_t{8} << 20, [&] {
    pthread_attr_t attr;
    // Asks the running thread for its real attributes, not for what was requested when it was
    // created.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
  }));
  // At least, not exactly, because the system may round a stack size up.
  EXPECT_GE(stack, std::size_t{8} << 20);
  auto context = orvel::generate_app_context();
  ASSERT_TRUE(context) << context.error();
  ASSERT_FALSE(context->windows.empty());
  EXPECT_EQ(context->windows.front().label, "main");
}

}  // namespace
