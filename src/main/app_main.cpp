#include "main/app_main.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "account/commands.h"
#include "account/session.h"
#include "bar/commands.h"
#include "base/background.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/once_slot.h"
#include "clipboard/clipboard.h"
#include "cloud/cloud.h"
#include "cloud/tls_roots.h"
#include "config/config.h"
#include "credentials/credentials.h"
#include "desktop/desktop.h"
#include "history/history.h"
#include "hub/hub.h"
#include "main/controller.h"
#include "main/dispatch.h"
#include "main/end_signals.h"
#include "main/import.h"
#include "main/lock.h"
#include "main/manifest.h"
#include "main/modes.h"
#include "main/reopen.h"
#include "main/setup.h"
#include "main/tray.h"
#include "runtime/jobs.h"
#include "settings/settings.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/state.h"
#include "webshell/gtk.h"
#include "webshell/updater.h"

namespace orvel {

namespace {

constexpr int kBuildFailed = 101;
constexpr std::size_t kContextStack = std::size_t{8} << 20;

base::OnceSlot<std::shared_ptr<webshell::App>>& running_app() {
  static base::OnceSlot<std::shared_ptr<webshell::App>> slot;
  return slot;
}

// Ends the process without running static destructors under live threads.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// Demo starts end after a fixed time: through the main loop, or at once when
// the loop does not end within two seconds.
void start_exit_timer(int seconds) {
  static std::jthread timer;
  timer = std::jthread([seconds](std::stop_token stop) {
    (void)run_exit_timer(base::system_clock(), stop, std::chrono::seconds(seconds), [stop] {
      if (const auto* app = running_app().get()) (*app)->exit(0);
      base::system_clock().sleep_for(std::chrono::seconds(2), stop);
      end_process(0);
    });
  });
}

void apply_try_flags(const TryFlags& flags) {
  if (flags.try_mode) ::setenv("VESK_TRY", "1", 1);
  if (flags.fake_stall) ::setenv("VESK_FAKE_STALL", "1", 1);
}

bool is_test_mode(Mode mode) {
  switch (mode) {
    case Mode::ImportOld:
    case Mode::SignIn:
    case Mode::SignOut:
    case Mode::TestEdit:
    case Mode::Tidy:
    case Mode::Try:
    case Mode::Learn:
    case Mode::Retry:
    case Mode::Context:
    case Mode::PolishRewrite: return true;
    default: return false;
  }
}

// What Orvel keeps in the data folder beside its subfolders.
constexpr std::string_view kDataFiles[] = {"config.json",        "history.sqlite", "history.sqlite-wal",
                                           "history.sqlite-shm", "vesk.log",       "vesk.log.1",
                                           "muted.json",         "instance.lock",  "settings.lock"};

// Orvel makes its data folder 0700. One that exists keeps the mode its owner
// gave it (VESK_DATA_DIR may name the home folder); the log says when it is
// open to others. The working directory (an empty VESK_DATA_DIR) is left alone.
void note_open_data_folder() {
  if (const char* forced = std::getenv("VESK_DATA_DIR"); forced && !*forced) return;
  const std::filesystem::path dir = base::data_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  base::log_line(fmt::format("data folder {} is open to others (mode {:04o}); its mode is left as it is", dir.string(),
                             st.st_mode & 07777));
}

[[noreturn]] void build_failed(const std::string& error) {
  std::fprintf(stderr, "error while building Orvel: %s\n", error.c_str());
  end_process(kBuildFailed);
}

// Builds the framework, runs the setup step and the main loop; answers the loop's
// exit code. The threads the setup step starts stay with the options.
int run_framework(StartOptions& options) {
  auto context = generate_app_context();
  if (!context) {
    std::fprintf(stderr, "orvel: the application context could not be built: %s\n", context.error().c_str());
    end_process(kBuildFailed);
  }
  auto made = webshell::make_gtk_app();
  if (!made) build_failed(made.error());
  std::shared_ptr<webshell::App> app = std::move(*made);
  webshell::App* raw = app.get();
  app->set_command_handler([raw](webshell::Invoke call) { return dispatch_command(*raw, std::move(call)); });
  std::weak_ptr<webshell::App> weak = app;
  app->set_run_event_handler([weak](const webshell::RunEvent& event) { on_run_event(weak.lock(), event); });
  register_update_services();
  running_app().set(app);
  // The bar's "Open Orvel".
  bar::bar_services().show_hub = [raw] { hub::show_hub(*raw); };
  for (const auto& window : context->windows) {
    webshell::WindowOptions opts = window_options(window);
    opts.commands = window_access(window.label);
    if (auto made_window = app->create_window(opts); !made_window) build_failed(made_window.error());
  }
  if (auto setup = setup_app(options, app); !setup) build_failed(setup.error());
  return app->run();
}

[[noreturn]] void normal_start(const ModeChoice& choice) {
  base::log_line("Orvel starting");
  // The main loop never waits for the keyring; the stored key and sign-in are
  // read in the background, each call within its time limit.
  credentials::set_keyring_free_thread(std::this_thread::get_id());
  base::start_background([] {
    (void)config::load_vesk_key();
    (void)credentials::load_refresh_token();
  });
  EndSignals end_signals([](std::string_view name) {
    base::log_line(fmt::format("Orvel ending on {}", name));
    // Asked again until the loop ends: a start may not run its loop yet, and
    // a request made before it runs is lost. A clean end that hangs is cut short.
    for (int i = 0; i < 40; ++i) {
      if (const auto* app = running_app().get()) (*app)->exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    base::log_line("Orvel ending: the clean end took more than 10 s, ending now");
    end_process(0);
  });
  first_run_migration();
  // A run that ended during a dictation may have left the speakers muted.
  runtime::submit_job(desktop::unmute_after_unclean_end);
  update::note_version_at_start();
  config::Config settings = config::load_config();
  auto [tx, rx] = base::channel<runtime::HotkeyAction>();
  runtime::controller_sender().set(tx);
  DictationThread dictation(std::move(rx));
  StartOptions options;
  options.show = choice.show;
  options.hotkey_start.emplace(std::move(tx), std::move(settings));
  cloud::start_speech_token_refresh();
  account::start_account_status_loop();
  // The update checker comes after the account status thread and lives with the process.
  static std::jthread update_checker = update::start_update_checker();
  int code = run_framework(options);
  end_normal_run(dictation, options);
  end_process(code);
}

// The hub demo's own start: only on the folder "VESK_DATA_DIR" names, with the
// lock only under an instance tag.
[[noreturn]] void hub_demo_start(const ModeChoice& choice) {
  update::apply_update_demo_from_env();
  if (!std::getenv("VESK_DATA_DIR")) end_process(0);
  runtime::set_demo_flag();
  if (std::getenv("VESK_INSTANCE_TAG") && !instance_lock()) end_process(0);
  start_exit_timer(choice.exit_after_s);
  hub::prepare_hub_demo(choice.empty);
  StartOptions options;
  options.hub_demo = true;
  int code = run_framework(options);
  (void)history::history_checkpoint(base::data_dir());
  end_process(code);
}

}  // namespace

void end_normal_run(DictationThread& dictation, StartOptions& options) {
  dictation.stop();
  auto unmuted = std::make_shared<std::promise<void>>();
  auto done = unmuted->get_future();
  // Jobs run in order, so the unmute queued by the controller has run once this has.
  runtime::submit_job([unmuted] { unmuted->set_value(); });
  (void)done.wait_for(std::chrono::seconds(3));
  options.hooks.reset();
  // Fold the dictation rows' write-ahead log into the file before leaving.
  (void)history::history_checkpoint(base::data_dir());
  clipboard::clipboard_hand_over();
  base::log_line(update::restart_requested() ? "Orvel ended, restarting into the update" : "Orvel ended");
  update::restart_into_update();
}

bool run_exit_timer(base::Clock& clock, std::stop_token stop, std::chrono::seconds after,
                    const std::function<void()>& end) {
  if (!clock.sleep_for(after, stop)) return false;
  end();
  return true;
}

base::Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::fail("thread attributes: {}", std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (rc == 0) rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::fail("cannot start a thread: {}", std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

void register_update_services() {
  const AppManifest& manifest = app_manifest();
  update::UpdaterPlugin plugin;
  plugin.settings.endpoints = manifest.updater.endpoints;
  if (plugin.settings.endpoints.empty()) plugin.settings.endpoints = {std::string(update::kBuiltInEndpoint)};
  plugin.settings.pubkey = manifest.updater.pubkey;
  plugin.settings.current_version = std::string(settings::kVersion);
  plugin.settings.roots_pem = cloud::trusted_roots_pem().value_or("");
  plugin.factory = webshell::make_updater;
  update::register_updater_plugin(std::move(plugin));
  auto& services = bar::bar_services();
  services.pending_update_version = [] { return update::pending_update_version(); };
  services.install_update = [] { (void)update::install_update(); };
}

base::Result<AppManifest> generate_app_context() {
  std::optional<base::Result<AppManifest>> built;
  TRY(run_on_stack(kContextStack, [&] {
    try {
      built = read_manifest(manifest_text());
    } catch (const std::exception& e) {
      built = base::fail("{}", e.what());
    }
  }));
  return std::move(*built);
}

int app_main(int argc, char** argv) {
  // Everything Orvel creates (settings, history and its WAL, the lock, folders)
  // belongs to the person alone.
  ::umask(077);
  std::vector<std::string> args(argv, argv + argc);
  ModeChoice choice = choose_mode(args);
  // Before anything else: the check touches no data folder, log, lock or network.
  if (choice.mode == Mode::CheckManifest) {
    std::fputs(update::check_manifest_line(args[2], app_manifest().updater.pubkey).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Only a word to the running Orvel: no lock, no log, no window.
  if (choice.mode == Mode::Hotkey) return send_hotkey(args[2]);
  // The relay client renews the account's access token through this.
  account::install_relay_credential();
  // Before any thread exists, so nobody reads the environment while it changes.
  apply_try_flags(try_flags(choice, args));
  webshell::prepare_gtk_environment();

  // Both end at once and do nothing: no data folder is made or touched.
  if (choice.mode == Mode::UpdateDemo) return 0;
  if (choice.mode == Mode::HubDemo && !std::getenv("VESK_DATA_DIR")) return 0;

  // A second start ends at the lock without a word, so the normal start says this
  // only once it holds the lock.
  if (choice.mode != Mode::Normal) note_open_data_folder();

  if (is_test_mode(choice.mode)) {
    run_test_mode(choice.mode, args);
    end_process(0);
  }
  switch (choice.mode) {
    case Mode::Normal:
      if (!instance_lock()) return 0;
      note_open_data_folder();
      // Holding the instance lock: temporary files left by a save or an import that was killed.
      config::remove_stale_temp_files(base::data_dir());
      remove_import_leftovers(base::data_dir());
      if (auto tightened = base::tighten_files_in(base::data_dir(), kDataFiles); tightened > 0) {
        base::log_line(fmt::format("data folder: made {} files of an older build private", tightened));
      }
      normal_start(choice);
    case Mode::BarDemo: {
      update::apply_update_demo_from_env();
      start_exit_timer(choice.exit_after_s);
      StartOptions options;
      options.bar_demo = choice.bar_demo;
      end_process(run_framework(options));
    }
    case Mode::PolishDemo: {
      start_exit_timer(choice.exit_after_s);
      StartOptions options;
      options.polish_demo_text = choice.polish_text;
      end_process(run_framework(options));
    }
    case Mode::UpdateDemo: return 0;
    case Mode::HubDemo: hub_demo_start(choice);
    default:
      std::fprintf(stderr, "orvel: %s is not available in this build\n", std::string(mode_name(choice.mode)).c_str());
      return 0;
  }
}

}  // namespace orvel
