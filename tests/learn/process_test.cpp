// One watched paste processed against the fake relay on the simulated desktop,
// the thread around the step, the learned-word notice and its undo.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/unicode.h"
#include "config/config.h"
#include "learn/learn.h"
#include "main/dispatch.h"
#include "platform/sim/sim_desktop.h"
#include "runtime/jobs.h"
#include "support/fake_llm.h"
#include "support/fake_relay.h"
#include "support/scratch.h"
#include "webshell/fake.h"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;
using Words = std::vector<std::string>;

// Runs the learning step directly, with a fake relay and a simulated desktop. The notice waiting
// to be shown and the watch flag belong to the whole process, so they are cleared around each
// test.
class LearnProcess : public scratch::RelayScratchTest {
 public:
  void SetUp() override {
    RelayScratchTest::SetUp();
    ASSERT_TRUE(config::store_vesk_key("learn-key"));
    desktop = platform::install_sim_desktop();
    // add_app returns the process id. The editor is where pastes land, and the other application
    // is there to be switched to.
    editor = desktop->add_app("textedit", "Notes");
    other = desktop->add_app("safari", "News");
    desktop->set_frontmost(editor);
    (void)learn::take_pending_learned_words();
    runtime::learn_watch().store(false);
  }
  void TearDown() override {
    runtime::learn_watch().store(false);
    RelayScratchTest::TearDown();
  }

  void field(std::int64_t pid, const std::string& text, bool secure = false) {
    // The cursor goes after the last character, counted in UTF-16 units and not bytes. For "Dear
    // team: Hello John." that is position 22 with nothing selected.
    auto units = static_cast<std::int64_t>(base::utf16_length(text));
    desktop->set_focused_field(pid, platform::SimField{.text = text, .selection = platform::AxRange{units, 0}, .secure = secure});
  }
  runtime::PasteReport report(std::string pasted, std::int64_t pid = 0) const {
    // The text before the paste is fixed, so a field meant to contain the paste must start with
    // "Dear team: ". A pid of 0 stands for the editor.
    return {.pasted = std::move(pasted), .before = "Dear team: ", .after = "", .pid = pid ? pid : editor};
  }
  void settings(const std::function<void(config::Config&)>& change) const {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(config::update_config(change).has_value());
  }
  // The auto-learn lines of the log, without their time stamps.
  Words learn_lines() const {
    Words out;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("auto-learn");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  // Counts the requests the relay has received since the test began, so in a looped test the
  // number covers the earlier cases as well.
  std::size_t learn_requests() const { return support::llm_bodies(*relay_, "learn").size(); }

  std::shared_ptr<platform::SimDesktop> desktop;
  std::int64_t editor = 0, other = 0;
};

TEST_F(LearnProcess, only_an_exact_case_match_is_learned_and_left_for_the_notice) {
  relay_->set_llm_handler("learn", [](const support::HttpExchange&, const base::Json&) {
    // "john" differs in case from the candidate "John", and 5 is not text, so both are passed
    // over. "Kristin" matches a candidate exactly and is the one word learned.
    return HttpAnswer::json({{"words", {"john", "Kristin", 5}}});
  });
  field(editor, "Dear team: Ask John and Kristin today.");
  learn::process_learn_event(report("Ask Jon and Kirsten today."));

  EXPECT_EQ(config::load_config().words, Words{"Kristin"});
  EXPECT_EQ(learn_lines(), Words{"auto-learn: 1 word(s) added"});
  EXPECT_EQ(learn::take_pending_learned_words(), Words{"Kristin"});
  // Taking the words also clears them, so a second take finds nothing and a notice is not shown
  // twice.
  EXPECT_EQ(learn::take_pending_learned_words(), std::nullopt);
  auto bodies = support::llm_bodies(*relay_, "learn");
  ASSERT_EQ(bodies.size(), 1u);
  // Comparing the whole text fixes the key order and shows what leaves the machine: the edited
  // part is sent without the "Dear team: " that stood before the paste.
  EXPECT_EQ(base::dump_compact(bodies[0]),
            R"({"candidates":["John","Kristin"],"pasted":"Ask Jon and Kirsten today.",)"
            R"("edited":"Ask John and Kristin today.","task":"learn"})");
}

TEST_F(LearnProcess, a_reply_without_a_word_list_or_a_failing_relay_adds_nothing) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    // An empty line means the exact wording is left open, as for the failing relay; the loop then
    // checks only what the line must not contain.
    std::string line;
  };
  const Case cases[] = {
      {"not an object", HttpAnswer::json(base::Json::array({"John"})), "auto-learn: relay sent no word list"},
      {"no words", HttpAnswer::json({{"text", "John"}}), "auto-learn: relay sent no word list"},
      {"words not a list", HttpAnswer::json({{"words", "John"}}), "auto-learn: relay sent no word list"},
      {"a failing relay", HttpAnswer::json(500, {{"error", "down"}}), ""},
      {"no candidate accepted", HttpAnswer::json({{"words", {"Johnny"}}}), "auto-learn: nothing to learn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is removed for each case, so the single line expected below belongs to this case.
    std::filesystem::remove(data_ / "vesk.log");
    // The answer is copied into the handler, because the relay belongs to the fixture and keeps
    // the handler after this test's local data is gone.
    relay_->set_llm_handler("learn", [answer = c.answer](const support::HttpExchange&, const base::Json&) {
      return answer;
    });
    field(editor, "Dear team: Hello John.");
    learn::process_learn_event(report("Hello Jon."));
    auto lines = learn_lines();
    ASSERT_EQ(lines.size(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines[0].starts_with("auto-learn: ")) << lines[0];
      EXPECT_EQ(lines[0].find("word(s)"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find("John"), std::string::npos) << "no word in the log: " << lines[0];
    }
    EXPECT_TRUE(config::load_config().words.empty());
    EXPECT_EQ(learn::take_pending_learned_words(), std::nullopt);
  }
}

TEST_F(LearnProcess, a_failed_save_counts_zero_and_leaves_no_notice) {
  field(editor, "Dear team: Hello John.");
  // A folder where config.json should be: loads give the defaults, saves fail.
  std::filesystem::remove(data_ / "config.json");
  // The folder has a child of its own, so it could not be cleared away even by a call that removes
  // empty folders.
  std::filesystem::create_directories(data_ / "config.json" / "in-the-way");
  learn::process_learn_event(report("Hello Jon."));
  // No handler is set, and the fake relay's default answer accepts the candidate. The request was
  // made, so the zero in the log comes from the save and not from an earlier stop.
  EXPECT_EQ(learn_requests(), 1u);
  EXPECT_EQ(learn_lines(), Words{"auto-learn: 0 word(s) added"});
  EXPECT_EQ(learn::take_pending_learned_words(), std::nullopt);
}

TEST_F(LearnProcess, a_word_the_hub_added_meanwhile_is_kept_and_not_added_twice) {
  // The handler runs while the step waits for its answer, which places this change between the
  // step's first look at the settings and its save.
  relay_->set_llm_handler("learn", [](const support::HttpExchange&, const base::Json&) {
    // The person adds a word in the hub while the relay thinks.
    EXPECT_TRUE(config::update_config([](config::Config& c) { c.words = {"Hubword", "JOHN"}; }).has_value());
    return HttpAnswer::json({{"words", {"John"}}});
  });
  field(editor, "Dear team: Hello John.");
  learn::process_learn_event(report("Hello Jon."));
  // "Hubword" survives because the save works on the settings as they are now, not on a copy read
  // before the request. "JOHN" already covers "John" when case is ignored, so zero words are
  // added.
  EXPECT_EQ(config::load_config().words, (Words{"Hubword", "JOHN"}));
  EXPECT_EQ(learn_lines(), Words{"auto-learn: 0 word(s) added"});
  EXPECT_EQ(learn::take_pending_learned_words(), std::nullopt);
}

TEST_F(LearnProcess, silent_stops_and_nothing_to_learn) {
  struct Case {
    const char* name;
    std::function<void(LearnProcess&)> arrange;
    std::string pasted;
    // Stops caused by a setting or by where the focus is leave no log line; once the field has
    // been read and compared, the outcome is logged.
    Words lines;
  };
  const std::vector<Case> cases = {
      {"auto-learn off", [](LearnProcess& t) { t.settings([](config::Config& c) { c.auto_learn = false; }); },
       "Hello Jon.", {}},
      {"context off", [](LearnProcess& t) { t.settings([](config::Config& c) { c.context = false; }); },
       "Hello Jon.", {}},
      {"clean-up none", [](LearnProcess& t) { t.settings([](config::Config& c) { c.cleanup = "none"; }); },
       "Hello Jon.", {}},
      {"a private application",
       [](LearnProcess& t) {
         auto vault = t.desktop->add_app("keepassxc", "Vault");
         t.field(vault, "Dear team: Hello John.");
         t.desktop->set_frontmost(vault);
       },
       "Hello Jon.", {}},
      {"no field", [](LearnProcess& t) { t.desktop->set_focused_field(t.editor, std::nullopt); }, "Hello Jon.", {}},
      {"a secret field", [](LearnProcess& t) { t.field(t.editor, "Dear team: Hello John.", true); }, "Hello Jon.",
       {}},
      {"the paste is gone", [](LearnProcess& t) { t.field(t.editor, "Something else entirely"); },
       "Hello Jon, this is a long pasted text.", {"auto-learn: nothing to learn"}},
      {"unchanged", [](LearnProcess& t) { t.field(t.editor, "Dear team: Hello Jon."); }, "Hello Jon.",
       {"auto-learn: nothing to learn"}},
      {"no candidate", [](LearnProcess& t) { t.field(t.editor, "Dear team: Hello JON."); }, "Hello Jon.",
       {"auto-learn: nothing to learn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases switch settings off, so each one starts again from the defaults.
    settings([](config::Config& cfg) { cfg = config::default_config(); });
    desktop->set_frontmost(editor);
    // With this field and "Hello Jon." the step would learn "John", so in each case what follows
    // is the one reason it stops.
    field(editor, "Dear team: Hello John.");
    std::filesystem::remove(data_ / "vesk.log");
    c.arrange(*this);
    learn::process_learn_event(report(c.pasted));
    EXPECT_EQ(learn_lines(), c.lines);
    // None of the cases may send text to the relay, not even those that get as far as comparing
    // the field.
    EXPECT_EQ(learn_requests(), 0u);
    EXPECT_TRUE(config::load_config().words.empty());
  }
}

TEST_F(LearnProcess, undo_removes_exact_matches_only) {
  settings([](config::Config& c) { c.words = {"Kristin", "kristin", "PT12", "KRISTIN", "Tobin"}; });
  // Case counts here, unlike when words are added: "kristin" and "KRISTIN" stay. A word that is
  // not in the list is ignored, and the others keep their order.
  learn::learn_undo({"Kristin", "Tobin", "absent"});
  EXPECT_EQ(config::load_config().words, (Words{"kristin", "PT12", "KRISTIN"}));
}

// The loop thread on a fake clock: the step's decisions with the real desktop reads.
class LearnLoop : public LearnProcess {
 protected:
  // Makes a new channel and a new loop thread. The fixture keeps the only sender, so the loop's
  // channel stays open until tx is replaced or emptied.
  void start() {
    auto [t, rx] = base::channel<runtime::LearnEvent>();
    tx = std::move(t);
    thread = std::jthread([this, rx = std::move(rx)](std::stop_token stop) mutable {
      learn::auto_learn_loop(std::move(rx), stop, clock);
      // Set after the loop has returned, so a test can see that it ended without joining the
      // thread.
      ended = true;
    });
  }
  bool wait_for(const std::function<bool()>& pred) const {
    // The limit runs on the real clock, since the fake one moves only when a test advances it. The
    // condition is tried once more after the limit.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  void TearDown() override {
    // Assigning an empty thread asks the old one to stop and joins it. This must come before the
    // base TearDown, because the loop may still be using the watch flag, the relay and the
    // settings.
    thread = {};
    LearnProcess::TearDown();
  }
  base::FakeClock clock;
  runtime::LearnSender tx;
  std::atomic<bool> ended{false};
  // Declared last, so it is destroyed first and joined before the clock and the flag it uses are
  // gone.
  std::jthread thread;
};

TEST_F(LearnLoop, another_application_at_the_deadline_drops_the_paste_silently) {
  start();
  field(editor, "Dear team: Hello John.");
  tx.send(report("Hello Jon."));
  // The watch flag shows that the loop has taken the paste. Advancing the clock before that could
  // move time before the deadline is set.
  ASSERT_TRUE(wait_for([] { return runtime::learn_watch().load(); }));
  desktop->set_frontmost(other);
  tx.send(runtime::TypingNotice{});  // typing elsewhere decides nothing
  clock.advance(19s);
  // A short real pause gives the loop a chance to act too early. At 19 of 20 seconds the watch
  // must still be on; the next second reaches the deadline.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(runtime::learn_watch().load());
  clock.advance(1s);
  ASSERT_TRUE(wait_for([] { return !runtime::learn_watch().load(); }));
  EXPECT_TRUE(learn_lines().empty());
  EXPECT_EQ(learn_requests(), 0u);
}

TEST_F(LearnLoop, the_deadline_with_the_application_in_front_decides) {
  start();
  field(editor, "Dear team: Hello John.");
  tx.send(report("Hello Jon."));
  ASSERT_TRUE(wait_for([] { return runtime::learn_watch().load(); }));
  clock.advance(20s);
  ASSERT_TRUE(wait_for([&] { return !learn_lines().empty(); }));
  // Checked without waiting, so the watch must already be off by the time the log line is written.
  EXPECT_FALSE(runtime::learn_watch().load());
  EXPECT_EQ(learn_lines(), Words{"auto-learn: 1 word(s) added"});
  EXPECT_EQ(config::load_config().words, Words{"John"});
}

TEST_F(LearnLoop, a_second_paste_replaces_the_first) {
  start();
  tx.send(report("Hello Jon."));
  tx.send(report("Bye Kirsten."));
  // The flag may come from the first paste alone. That is enough, since the second is already
  // queued ahead of the typing notice sent below.
  ASSERT_TRUE(wait_for([] { return runtime::learn_watch().load(); }));
  field(editor, "Dear team: Bye Kristin.");
  tx.send(runtime::TypingNotice{});
  // Decided once typing has paused.
  ASSERT_TRUE(wait_for([&] {
    // Each try moves the fake clock by a tenth of a second, so the test gets past the typing pause
    // without having to know its length.
    clock.advance(100ms);
    return !learn_lines().empty();
  }));
  EXPECT_FALSE(runtime::learn_watch().load());
  EXPECT_EQ(config::load_config().words, Words{"Kristin"});
  auto bodies = support::llm_bodies(*relay_, "learn");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["pasted"], "Bye Kirsten.");
}

TEST_F(LearnLoop, ends_when_asked_or_when_every_sender_is_gone_and_clears_the_watch) {
  start();
  tx.send(report("Hello Jon."));
  ASSERT_TRUE(wait_for([] { return runtime::learn_watch().load(); }));
  // The sender is still alive here, so the stop request alone has to wake the loop and end it.
  thread.request_stop();
  ASSERT_TRUE(wait_for([&] { return ended.load(); }));
  EXPECT_FALSE(runtime::learn_watch().load());

  // The flag is still true from the first loop and must be cleared before a new one starts, or the
  // last wait would succeed at once. Emptying the thread joins the first loop.
  ended = false;
  thread = {};
  start();
  tx.send(report("Hello Jon."));
  ASSERT_TRUE(wait_for([] { return runtime::learn_watch().load(); }));
  // Drops the only sender. No stop is requested this time, so the closed channel is what ends the
  // loop.
  tx = {};
  ASSERT_TRUE(wait_for([&] { return ended.load(); }));
  EXPECT_FALSE(runtime::learn_watch().load());
}

// Calls the learning commands by name through a fake window and the real dispatcher, so argument
// checks and answers are covered along with the effect on the settings.
class LearnCommands : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_TRUE(app.create_window({.label = "main", .commands = orvel::window_access("main")}));
    app.set_command_handler([this](webshell::Invoke c) { return orvel::dispatch_command(app, std::move(c)); });
    (void)learn::take_pending_learned_words();
  }
  webshell::FakeAnswer call(const std::string& name, base::Json args = base::Json::object()) {
    auto answer = app.invoke("main", name, std::move(args));
    EXPECT_TRUE(answer && answer->has_value());
    // Without an answer the failure is already recorded above, and an empty one is returned so
    // that the caller does not read a value that is not there.
    return answer && answer->has_value() ? **answer : webshell::FakeAnswer{};
  }
  webshell::FakeApp app;
};

TEST_F(LearnCommands, toast_takes_the_learned_words_once_and_undo_reads_a_list_of_texts) {
  EXPECT_EQ(call("hub_toast").value, base::Json(nullptr));
  learn::set_pending_learned_words({"Old"});
  learn::set_pending_learned_words({"Kristin", "PT12"});  // replaces a list not taken yet
  auto toast = call("hub_toast");
  EXPECT_TRUE(toast.ok);
  EXPECT_EQ(toast.value, base::Json({"Kristin", "PT12"}));
  EXPECT_EQ(call("hub_toast").value, base::Json(nullptr));

  ASSERT_TRUE(config::update_config([](config::Config& c) { c.words = {"a", "A"}; }).has_value());
  // One entry that is not text refuses the whole list: "a" is valid but stays in the settings, and
  // the error names the argument.
  auto refused = call("learn_undo", {{"words", {"a", 1}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("words"), std::string::npos) << refused.value;
  EXPECT_EQ(config::load_config().words, (Words{"a", "A"}));
  // An empty list is valid and is answered with null like any other undo, not refused.
  auto empty = call("learn_undo", {{"words", base::Json::array()}});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, base::Json(nullptr));
  // Removes "a" and leaves "A", so the exact match also holds when undo comes through the command.
  auto undone = call("learn_undo", {{"words", {"a"}}});
  EXPECT_TRUE(undone.ok);
  EXPECT_EQ(config::load_config().words, Words{"A"});
}

}  // namespace
