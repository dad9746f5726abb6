#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "update_fixture.h"
#include "webshell/fake.h"

using update::PhaseKind;
using update::UpdatePhase;
using namespace std::chrono_literals;

namespace update_test {
namespace {

// A plain-http host on 127.0.0.1 that answers 200 to everything.
class PlainHttpHost {
 public:
  // The address has port 0, so the kernel picks a free port and getsockname tells which one. The
  // socket listens before the thread starts, so a connection made at once waits in the queue until
  // it is accepted.
  PlainHttpHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves one connection at a time and ends when accept fails, which is how the destructor
    // stops it.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ++answered;  // before the reply, so a caller that has its answer sees the count
        // Content-Length counts the two bytes of "ok", and sizeof reply - 1 leaves out the closing
        // zero of the string, so the length and the bytes sent agree.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // On Linux, shutdown makes an accept that is already waiting return with an error; close alone
  // would leave it waiting and the join would hang. The join has to happen, as destroying a
  // joinable std::thread ends the program.
  ~PlainHttpHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/latest.json", port_); }
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> answered{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A closed port on 127.0.0.1.
std::uint16_t closed_port() {
  // The socket is bound, so the kernel hands out a free port, but it never listens. A connection
  // to that port is refused after the close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The fake update host is the fake relay's HTTPS server with its own CA.
class Check : public UpdateTest {
 protected:
  // The order matters: the environment is built from the host, and endpoint() needs the host's
  // address. VESK_UPDATE_URL is cleared so that a value set on the developer's machine does not
  // replace the endpoint given to the plugin.
  void SetUp() override {
    UpdateTest::SetUp();
    host = std::make_unique<support::FakeRelay>();
    env.emplace(*host);
    url_env.emplace("VESK_UPDATE_URL", std::nullopt);
    answer(200);
    update::register_updater_plugin(plugin_of(fake, {endpoint()}));
  }
  // Undoes SetUp backwards: the environment is put back while the host it was built from still
  // exists, and the base fixture goes last.
  void TearDown() override {
    url_env.reset();
    env.reset();
    host.reset();
    UpdateTest::TearDown();
  }
  std::string endpoint() const { return host->base_url() + "/latest.json"; }
  // The tests vary just the status of the probe; the version on offer comes from the fake updater
  // through offer(), so the body can stay "{}". The status is captured by value because the
  // handler runs long after this call has returned.
  void answer(int status) {
    host->set_handler("/latest.json", [status](const support::HttpExchange&) {
      support::HttpAnswer a;
      a.status = status;
      a.body = "{}";
      return a;
    });
  }
  // Counts the requests the host has recorded so far, so a test that needs the number for one case
  // calls clear_records() first.
  std::size_t probes() const { return host->requests("/latest.json").size(); }
  // An optional that holds a release means an update was found; an empty one means there is none.
  void offer(const std::string& version) {
    fake.set_check(std::optional<webshell::Update>(release(version)));
  }

  std::unique_ptr<support::FakeRelay> host;
  std::optional<support::ScopedRelayEnv> env;
  std::optional<support::ScopedEnv> url_env;
};

TEST_F(Check, a_second_check_while_one_runs_returns_true_and_changes_nothing) {
  std::mutex m;
  std::condition_variable cv;
  bool release_check = false;
  // Holds the first check inside the updater, after its probe, so the second call is sure to meet
  // a running check.
  fake.set_on_check([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release_check; });
  });
  std::thread first([] { EXPECT_TRUE(update::check_for_update(false)); });
  // Waits for up to about 30 s until the first check has reached the updater. Without this the
  // second call could come first and be the one that is held.
  for (int i = 0; i < 30000 && fake.checks() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fake.checks(), 1);
  EXPECT_TRUE(update::update_check_running());
  // The second call says true at once, although it comes from the hub; the phase stays at checking
  // and the host has still seen one probe.
  EXPECT_TRUE(update::check_for_update(true));
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::checking());
  EXPECT_EQ(probes(), 1u);
  {
    // The flag is set under the lock, so the waiting thread cannot miss the change between testing
    // it and going to sleep.
    std::lock_guard lock(m);
    release_check = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(update::update_check_running());
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::uptodate());
}

TEST_F(Check, a_ready_update_means_no_check) {
  make_ready("1.0.0");
  EXPECT_TRUE(update::check_for_update(false));
  EXPECT_EQ(update::real_update_phase(), UpdatePhase::ready("1.0.0"));
  // The ready update ends the call before the probe, and no updater is built either.
  EXPECT_EQ(probes(), 0u);
  EXPECT_TRUE(fake.builds().empty());
  EXPECT_FALSE(update::update_check_running());
}

TEST_F(Check, the_endpoint_choice) {
  PlainHttpHost plain;
  // An empty updater_endpoint means that no updater may be built for the row, and a null log means
  // that the log is not looked at.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool result;
    UpdatePhase phase;
    std::size_t probes;
    std::optional<std::string> updater_endpoint;  // what the updater was built with
    const char* log;
  } cases[] = {
      {"unset", std::nullopt, true, UpdatePhase::uptodate(), 1, endpoint(), nullptr},
      {"blank", std::string("  \t "), true, UpdatePhase::uptodate(), 1, endpoint(), nullptr},
      {"blanks around", "  " + endpoint() + " ", true, UpdatePhase::uptodate(), 1, endpoint(), nullptr},
      {"not an address", std::string("not an address"), false, UpdatePhase::failed("Couldn't check for updates"), 0,
       std::nullopt, "update: bad update URL"},
      {"plain http", plain.url(), false, UpdatePhase::failed("Couldn't check for updates"), 0, plain.url(),
       "update: check failed: the update endpoint must use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->clear_records();
    // The fake keeps its list of builds over all rows, so a row compares with the length from
    // before its own check.
    const std::size_t before = fake.builds().size();
    std::filesystem::remove(data_ / "vesk.log");
    support::ScopedEnv url("VESK_UPDATE_URL", c.value);
    EXPECT_EQ(update::check_for_update(false), c.result);
    EXPECT_EQ(update::real_update_phase(), c.phase);
    EXPECT_EQ(probes(), c.probes);
    if (c.updater_endpoint) {
      ASSERT_EQ(fake.builds().size(), before + 1);
      EXPECT_EQ(fake.builds().back().endpoints, std::vector<std::string>{*c.updater_endpoint});
      EXPECT_EQ(fake.builds().back().timeout, 20000ms);
    } else {
      EXPECT_EQ(fake.builds().size(), before);
    }
    if (c.log) {
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
  }
  EXPECT_EQ(plain.answered, 1) << "the probe reached the http host";
}

TEST_F(Check, the_probe_answers) {
  struct Case {
    const char* name;
    int status;  // 0: refused
    bool result;
    UpdatePhase phase;
    bool updater_asked;
    const char* log;
  } cases[] = {
      {"200", 200, true, UpdatePhase::uptodate(), true, nullptr},
      {"404", 404, true, UpdatePhase::uptodate(), false, nullptr},
      {"500", 500, false, UpdatePhase::failed("Couldn't check for updates"), false, "answered 500"},
      {"refused", 0, false, UpdatePhase::failed("Couldn't check for updates"), false, "update: check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake.builds().size();
    std::filesystem::remove(data_ / "vesk.log");
    std::optional<support::ScopedEnv> url;
    // For the refused row the address leads to a closed port, so the handler set on the next line
    // is not reached.
    if (c.status == 0) url.emplace("VESK_UPDATE_URL", fmt::format("https://127.0.0.1:{}/latest.json", closed_port()));
    answer(c.status);
    EXPECT_EQ(update::check_for_update(false), c.result);
    EXPECT_EQ(update::real_update_phase(), c.phase);
    EXPECT_EQ(fake.builds().size() > before, c.updater_asked);
    if (c.log) {
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
  }
}

TEST_F(Check, no_query_reaches_the_log) {
  answer(500);
  // The failed probe logs its address, which must end before the question mark.
  support::ScopedEnv url("VESK_UPDATE_URL", endpoint() + "?token=s3cr3t-t0ken");
  EXPECT_FALSE(update::check_for_update(false));
  EXPECT_NE(log_text().find("update: check failed: " + endpoint()), std::string::npos) << log_text();
  // A download error holding the address is cut the same way.
  answer(200);
  offer("1.0.0");
  // The error text ends with the address and its query. The line break in the text searched for
  // below shows that the log line stops right after the address.
  fake.set_download({}, std::unexpected(webshell::UpdateError{webshell::UpdateErrorKind::Other,
                                                               "status 403 for " + endpoint() + "?token=s3cr3t-t0ken"}));
  EXPECT_TRUE(update::check_for_update(true));
  EXPECT_NE(log_text().find("update: download failed: status 403 for " + endpoint() + "\n"), std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("s3cr3t"), std::string::npos) << log_text();
}

TEST_F(Check, updater_errors_are_logged_whole) {
  // The question mark here is not part of an address, so the message must not be cut there.
  fake.set_check(base::fail("manifest has no linux-x86_64 entry (see ?x)"));
  EXPECT_FALSE(update::check_for_update(false));
  EXPECT_NE(log_text().find("update: check failed: manifest has no linux-x86_64 entry (see ?x)"), std::string::npos);
  // The check is set back to "no update", so the build error is the one thing left that can make
  // the second call fail.
  fake.set_check(std::optional<webshell::Update>{});
  fake.set_build_error("bad public key");
  EXPECT_FALSE(update::check_for_update(false));
  EXPECT_NE(log_text().find("update: check failed: bad public key"), std::string::npos);
}

TEST_F(Check, a_version_that_failed_to_install_is_skipped_for_a_day_by_automatic_checks) {
  const std::uint64_t now = clock.unix_seconds();
  struct Case {
    const char* name;
    std::uint64_t failed_at;
    bool from_hub;
    bool skipped;
  } cases[] = {
      {"86399 s ago", now - 86399, false, true},
      {"86400 s ago", now - 86400, false, false},
      {"in the future", now + 600, false, true},
      {"from the hub", now - 10, true, false},
  };
  offer("1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An update kept from the case before would be ready and end the next check before it began.
    update::reset_update_store_for_tests();
    const std::size_t before = fake.downloads().size();
    settings([&](config::Config& s) { s.update_failed = config::Stamp{"1.0.0", c.failed_at}; });
    EXPECT_TRUE(update::check_for_update(c.from_hub));
    EXPECT_EQ(fake.downloads().size() - before, c.skipped ? 0u : 1u);
    EXPECT_EQ(update::real_update_phase(), c.skipped ? UpdatePhase::uptodate() : UpdatePhase::ready("1.0.0"));
    EXPECT_EQ(log_text().find("update: 1.0.0 failed to install less than a day ago; not retrying yet") !=
                  std::string::npos,
              c.skipped);
    // Some cases want the message to be absent, so the log of an earlier case must not remain.
    std::filesystem::remove(data_ / "vesk.log");
  }
}

TEST_F(Check, percentages) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<int> reported;
  } cases[] = {
      {"with a total", {{0, 1000}, {10, 1000}, {0, 1000}, {5, 1000}, {485, 1000}, {499, 1000}, {1, 1000}, {50, 1000}},
       {0, 1, 50, 99, 100}},
      {"without a total", {{10, {}}, {10, {}}, {10, 0}}, {0}},
      {"one whole chunk", {{200, 200}}, {100}},
  };
  offer("1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_update_store_for_tests();
    fake.set_download(c.chunks, webshell::Bytes{1, 2, 3});
    std::vector<int> hooked;
    // The phase is read inside the hook, so it must already hold the new percentage when the hook
    // is called.
    EXPECT_TRUE(update::check_for_update(true, [&](std::uint8_t pct) {
      hooked.push_back(pct);
      EXPECT_EQ(update::real_update_phase(), UpdatePhase::downloading(pct)) << "the phase comes first";
    }));
    EXPECT_EQ(hooked, c.reported);
    EXPECT_EQ(update::real_update_phase(), UpdatePhase::ready("1.0.0"));
  }
}

TEST_F(Check, failed_downloads_answer_true_and_keep_nothing) {
  struct Case {
    webshell::UpdateError error;
    const char* detail;
  } cases[] = {
      {{webshell::UpdateErrorKind::Signature, "signature does not verify"}, "update: signature\n"},
      {{webshell::UpdateErrorKind::Other, "timed out"}, "update: download failed: timed out\n"},
  };
  offer("1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    fake.set_download({}, std::unexpected(c.error));
    // True although the download failed: the failure shows in the phase and the log, not in the
    // return value. The second row needs no reset, since a failed phase does not keep a new check
    // from starting.
    EXPECT_TRUE(update::check_for_update(false));
    EXPECT_EQ(update::real_update_phase(), UpdatePhase::failed("Couldn't update. We'll try again later."));
    EXPECT_NE(log_text().find(c.detail), std::string::npos) << log_text();
    EXPECT_FALSE(update::install_update()) << "nothing stays in the store";
    EXPECT_FALSE(config::load_config().update_seen);
  }
}

TEST_F(Check, a_download_keeps_the_update_and_stamps_when_it_was_first_seen) {
  offer("1.0.0");
  fake.set_download({}, webshell::Bytes{4, 5, 6});
  EXPECT_TRUE(update::check_for_update(false));
  EXPECT_EQ(update::pending_update_version(), "1.0.0");
  EXPECT_NE(log_text().find("update: 1.0.0 downloaded and verified"), std::string::npos);
  EXPECT_EQ(config::load_config().update_seen, (config::Stamp{"1.0.0", clock.unix_seconds()}));

  // The same version again (after a restart) keeps its first time.
  const std::uint64_t first = clock.unix_seconds();
  // Stands for a restart: the kept update is gone, while the stamp in the settings remains.
  update::reset_update_store_for_tests();
  // The clock moves on by 500 s, so a stamp written anew would differ from the first one. The new
  // version further down does get the later time.
  clock.set_unix(std::chrono::system_clock::time_point(std::chrono::seconds(first + 500)));
  EXPECT_TRUE(update::check_for_update(false));
  EXPECT_EQ(config::load_config().update_seen, (config::Stamp{"1.0.0", first}));

  // Another version replaces it.
  update::reset_update_store_for_tests();
  offer("1.1.0");
  EXPECT_TRUE(update::check_for_update(false));
  EXPECT_EQ(config::load_config().update_seen, (config::Stamp{"1.1.0", first + 500}));

  // The install hands over the version kept last, 1.1.0, with the bytes of its download.
  ASSERT_TRUE(update::install_update());
  ASSERT_EQ(fake.installs().size(), 1u);
  EXPECT_EQ(fake.installs()[0].update.version, "1.1.0");
  EXPECT_EQ(fake.installs()[0].bytes, (webshell::Bytes{4, 5, 6}));
}

TEST_F(Check, the_hub_command_starts_no_check_while_one_runs) {
  // Sets the running flag by hand through the reference, so the command finds a check under way
  // without any thread being involved.
  update::update_check_running() = true;
  auto state = update::update_check();
  EXPECT_EQ(state["state"], "uptodate");
  // The command answers at once and leaves the check to the background, so the probes can be
  // counted only when that work is done.
  EXPECT_TRUE(base::wait_background_idle(10s));
  EXPECT_EQ(probes(), 0u);
  // The flag has to be cleared by hand, as no real check is there to do it; otherwise the next
  // command would start nothing either.
  update::update_check_running() = false;
  offer("1.0.0");
  (void)update::update_check();
  EXPECT_TRUE(base::wait_background_idle(10s));
  EXPECT_EQ(update::pending_update_version(), "1.0.0");
}

// A check that waits inside the updater until the test lets it go. The held check outlives the test
// body (it finishes in the background after open()), so the state it waits on is shared with it.
class Gate {
 public:
  // The closure holds its own shared_ptr to the state, so it stays valid after the Gate is
  // destroyed. It counts itself as waiting before it blocks, which is what wait_held() looks for.
  std::function<void()> hold() {
    return [s = s_] {
      std::unique_lock lock(s->m);
      ++s->waiting;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
    };
  }
  // Gives up after 30 s and returns false, so a check that never reaches the updater fails the
  // test and does not hang here.
  bool wait_held() {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, 30s, [&] { return s_->waiting > 0; });
  }
  // The gate stays open, so a check that arrives later passes straight through.
  void open() {
    std::lock_guard lock(s_->m);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

TEST_F(Check, the_install_before_start_waits_for_more_than_seven_days) {
  const std::uint64_t now = clock.unix_seconds();
  auto handle = std::make_shared<webshell::FakeApp>();
  // Seven days are 604800 s. At exactly that age the answer is false and nothing is probed; one
  // second more starts the install.
  settings([&](config::Config& s) { s.update_seen = config::Stamp{"1.0.0", now - 604800}; });
  EXPECT_FALSE(update::install_before_start(handle, clock));
  EXPECT_EQ(probes(), 0u);
  settings([&](config::Config& s) { s.update_seen = config::Stamp{"1.0.0", now - 604801}; });
  // No update is on offer here, so true means that the attempt was made, not that something was
  // installed.
  EXPECT_TRUE(update::install_before_start(handle, clock));
  EXPECT_NE(log_text().find("update: ready for more than 7 days, installing before the bar starts"),
            std::string::npos);
}

TEST_F(Check, a_start_up_install_restarts_through_its_own_handle) {
  settings([&](config::Config& s) { s.update_seen = config::Stamp{"1.0.0", 1}; });
  offer("1.0.0");
  fake.set_download({}, webshell::Bytes{9});
  auto handle = std::make_shared<webshell::FakeApp>();
  // The answer comes without the clock moving at all.
  EXPECT_TRUE(update::install_before_start(handle, clock));
  ASSERT_TRUE(base::wait_background_idle(30s));
  ASSERT_EQ(fake.installs().size(), 1u);
  EXPECT_EQ(fake.installs()[0].update.version, "1.0.0");
  EXPECT_EQ(fake.installs()[0].bytes, webshell::Bytes{9});
  EXPECT_EQ(handle->exit_code(), 0) << "no published handle is needed";
  EXPECT_TRUE(update::restart_requested());
}

TEST_F(Check, the_start_up_wait_ends_at_20_s) {
  settings([&](config::Config& s) { s.update_seen = config::Stamp{"1.0.0", 1}; });
  Gate gate;
  fake.set_on_check(gate.hold());
  std::atomic<bool> returned{false};
  // The call blocks until the check ends or the clock reaches the limit, so it needs its own
  // thread while the test moves the clock.
  std::thread setup([&] {
    EXPECT_TRUE(update::install_before_start(std::make_shared<webshell::FakeApp>(), clock));
    returned = true;
  });
  // The clock may move only once the check is held in the updater, so that the wait cannot end
  // early because the check was done.
  ASSERT_TRUE(gate.wait_held());
  clock.advance(19999ms);
  // A real pause, giving the other thread time to return if it wrongly ended at 19999 ms. The next
  // millisecond makes it 20000.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  clock.advance(1ms);
  setup.join();
  EXPECT_TRUE(returned);
  // Opened after the join, so the call returned because of the time limit and not because the
  // check finished.
  gate.open();
}

// The schedule, on a clock that moves as soon as the loop sleeps.
TEST(UpdateLoop, the_schedule) {
  struct Case {
    const char* name;
    std::vector<bool> handle, auto_on, results;  // per wake-up
    std::vector<int> checks_at;                  // seconds after start
  } cases[] = {
      {"60 s, then 21600 s, 3600 s after a failure", {true, true, true, true}, {true, true, true, true},
       {true, false, true, true}, {60, 21660, 25260, 46860}},
      {"no handle yet", {false, true, true}, {true, true, true}, {true, true, true}, {21660, 43260}},
      {"automatic updates off", {true, true, true}, {false, true, true}, {true, true, true}, {21660, 43260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(true);
    const auto start = clock.now();
    std::stop_source stop;
    std::size_t wake = 0;
    std::vector<int> checks_at;
    update::LoopDeps deps;
    deps.clock = &clock;
    // Every wake-up asks for the handle first.
    deps.has_handle = [&] { return c.handle.at(wake++); };
    // The handle was asked for first and has already moved wake on, so this wake-up's entry is one
    // back. Asking in the other order would read the wrong entry.
    deps.auto_update = [&] { return c.auto_on.at(wake - 1); };
    deps.check = [&] {
      checks_at.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()));
      // Results are taken by check and not by wake-up, so a skipped wake-up uses none.
      bool ok = c.results.at(checks_at.size() - 1);
      // The loop has no end of its own here, so the last expected check asks it to stop.
      if (checks_at.size() == c.checks_at.size()) stop.request_stop();
      return ok;
    };
    update::update_check_loop(stop.get_token(), deps);
    EXPECT_EQ(checks_at, c.checks_at);
  }
}

}  // namespace
}  // namespace update_test
