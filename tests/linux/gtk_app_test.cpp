// The GTK backend's main loop: waiting calls from other threads, and a loop that
// ends while such a call is still queued.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "webshell/gtk.h"
#include "x_session.h"

namespace {

std::atomic<bool> late_work_ran{false};

// A call whose work writes through the caller's frame into the heap; both are gone
// once it returns, so running the work later would be a use after free.
base::Result<void> call_with_frame_work(webshell::App& app) {
  auto target = std::make_unique<int>(0);
  return app.run_on_main_sync([&] {
    late_work_ran = true;
    *target = 1;
  });
}

// The whole run in a child process: GTK keeps its toolkit state for the life of the
// process, and _exit skips leak reports of the toolkit that are not ours.
int loop_end_child() {
  auto made = webshell::make_gtk_app();
  if (!made) {
    std::fprintf(stderr, "no GTK app: %s\n", made.error().c_str());
    return 2;
  }
  std::shared_ptr<webshell::App> app = *made;
  const auto main_id = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;
  std::optional<base::Result<void>> first, queued_at_end;
  std::atomic<bool> calling{false}, release{false};
  std::jthread late_caller;

  // Work handed over from another thread before the loop runs waits for the loop.
  std::optional<std::thread::id> early_on;
  std::thread([&] { app->run_on_main([&] { early_on = std::this_thread::get_id(); }); }).join();

  std::jthread driver([&] {
    first = app->run_on_main_sync([&] { ran_on = std::this_thread::get_id(); });
    // The main thread is held busy while the end is asked for and a waiting call
    // is queued behind it.
    app->run_on_main([&] {
      while (!release) std::this_thread::yield();
    });
    app->exit(0);
    late_caller = std::jthread([&] {
      calling = true;
      queued_at_end = call_with_frame_work(*app);
    });
    while (!calling) std::this_thread::yield();
    release = true;
  });
  int code = app->run();
  driver.join();
  late_caller.join();
  // Whatever the loop still holds now runs; it must not reach the caller's frame.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failures;
  };
  check(code == 0, "run() answers the exit code");
  check(first && first->has_value(), "a waiting call from another thread succeeds");
  check(ran_on == main_id, "the work runs on the main thread");
  check(early_on == main_id, "work handed over before the loop runs waits for it, on the main thread");
  check(queued_at_end && !queued_at_end->has_value(), "a call queued as the loop ends fails");
  if (queued_at_end && !queued_at_end->has_value()) {
    check(queued_at_end->error() == "the main loop has ended", "the failure says the loop has ended");
  }
  check(!late_work_ran, "the queued work never runs");
  std::optional<base::Result<void>> after;
  std::thread([&] { after = app->run_on_main_sync([] {}); }).join();
  check(after && !after->has_value(), "later calls from another thread fail at once");
  return failures == 0 ? 0 : 1;
}

TEST(GtkAppLoop, a_call_queued_while_the_loop_ends_fails_and_leaves_no_dangling_reference) {
  REQUIRE_X_SESSION();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("GDK_BACKEND", "x11", 1);
    int rc = loop_end_child();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's lines above";
}

}  // namespace
