// Auto-learn end to end on the simulated desktop: the controller's own
// auto-learn thread, a dictation pasted into a field, the person's retyped
// name and key press through the simulated tap, the notice and its undo.
#include <gtest/gtest.h>

#include "e2e/road.h"
#include "learn/learn.h"
#include "main/dispatch.h"
#include "platform/sim/event_tap_sim.h"
#include "runtime/jobs.h"
#include "webshell/fake.h"

namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void dictate(road::Road& r) {
  road::PhaseLog phases;
  r.press_chord();
  ASSERT_TRUE(r.wait_speech_played());
  r.release_chord();
  ASSERT_TRUE(r.wait_settled(phases));
}

TEST(LearnRoad, a_retyped_name_is_learned_shown_once_and_undone) {
  // The slot is filled once per process; ctest gives each test its own.
  if (runtime::learn_sender().get()) GTEST_SKIP() << "auto-learn already started in this process";
  road::Road r;
  ASSERT_TRUE(r.speech_ok);
  constexpr platform::Key kKeyA = platform::Key::A;

  // A private application: the dictation pastes, but no field is ever read.
  auto vault = r.desktop->add_app("keepassxc", "Vault");
  r.desktop->set_focused_field(vault, platform::SimField{.text = "", .selection = platform::AxRange{0, 0}});
  r.desktop->set_frontmost(vault);
  ASSERT_NO_FATAL_FAILURE(dictate(r));
  ASSERT_EQ(r.field_text(vault), "Hello, world.");
  ASSERT_TRUE(r.wait_for([] { return runtime::learn_watch().load(); }));
  r.desktop->set_focused_field(vault, platform::SimField{.text = "Hello, Marta.", .selection = platform::AxRange{13, 0}});
  r.deliver(platform::sim::key_event(kKeyA, true));
  r.deliver(platform::sim::key_event(kKeyA, false));
  ASSERT_TRUE(r.wait_for([] { return !runtime::learn_watch().load(); }));

  // The editor: the person retypes one word and presses a key.
  r.desktop->set_frontmost(r.editor);
  ASSERT_NO_FATAL_FAILURE(dictate(r));
  ASSERT_EQ(r.field_text(r.editor), "Dear team: Hello, world.");
  ASSERT_TRUE(r.wait_for([] { return runtime::learn_watch().load(); }));
  r.desktop->set_focused_field(r.editor, platform::SimField{.text = "Dear team: Hello, Marta.",
                                                            .selection = platform::AxRange{24, 0}});
  r.deliver(platform::sim::key_event(kKeyA, true));
  r.deliver(platform::sim::key_event(kKeyA, false));
  ASSERT_TRUE(r.wait_for([&] { return r.log_text().find("auto-learn: 1 word(s) added") != std::string::npos; }))
      << r.log_text();

  EXPECT_EQ(config::load_config().words, std::vector<std::string>{"Marta"});
  EXPECT_EQ(count_of(r.log_text(), "word(s) added"), 1u) << r.log_text();
  EXPECT_EQ(r.desktop->field_value_reads(vault), 0u) << "the private application's field was read";
  EXPECT_GT(r.desktop->field_value_reads(r.editor), 0u);
  auto learn_bodies = r.relay.requests("/llm");
  EXPECT_EQ(std::count_if(learn_bodies.begin(), learn_bodies.end(),
                          [](const support::HttpExchange& e) { return e.json_body().value("task", "") == "learn"; }),
            1);

  webshell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .commands = orvel::window_access("main")}));
  app.set_command_handler([&](webshell::Invoke c) { return orvel::dispatch_command(app, std::move(c)); });
  auto value = [&](const std::string& name, base::Json args = base::Json::object()) {
    auto answer = app.invoke("main", name, std::move(args));
    return answer && answer->has_value() && (*answer)->ok ? (*answer)->value : base::Json("refused");
  };
  EXPECT_EQ(value("hub_toast"), base::Json({"Marta"}));
  EXPECT_EQ(value("hub_toast"), base::Json(nullptr));
  EXPECT_EQ(value("learn_undo", {{"words", {"Marta"}}}), base::Json(nullptr));
  EXPECT_TRUE(config::load_config().words.empty());
}

}  // namespace
