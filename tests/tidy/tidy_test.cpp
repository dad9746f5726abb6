#include "tidy/tidy.h"

#include <gtest/gtest.h>

#include "support/fake_llm.h"
#include "support/fake_llm_settings.h"
#include "support/fake_relay.h"

namespace {

using base::Json;
using support::HttpAnswer;

// Builds a new config at each call, so a test can change its snippets, rules or styles without
// touching another test.
config::Config settings_at(std::string_view level) {
  auto config = config::default_config();
  config.cleanup = std::string(level);
  config.account_token = "test-key";
  return config;
}

TEST(TidyText, LevelNoneEdgeCases) {
  support::ScratchSettings scratch;
  auto config = settings_at("none");
  config.snippets = {{"my address", "1 Main St\n  Springfield "}};
  config.replacements = {{"main", "MAIN"}, {"um", ""}, {"end", ""}, {"gonna", "going to"}};
  struct Row {
    const char* name;
    const char* transcript;
    std::optional<std::string> raw;
    std::string text;
  };
  // The raw text is the normalized transcript before the rules, so it still holds "um" and
  // "gonna". Taking out "um" would leave a space in front, which is dropped, while the space left
  // after taking out "end" stays. The snippet keeps "Main" although a rule turns it into "MAIN".
  const Row rows[] = {
      {"only tags and blanks", " [music]  [noise] ", std::nullopt, ""},
      {"tag, runs of spaces, trailing space", "[noise] hello   there friend ", "hello there friend",
       "hello there friend"},
      {"snippet wins as stored, no rules", "My Address.", "My Address.", "1 Main St\n  Springfield "},
      {"rule on the first word leaves no leading space", "um I'm gonna go", "um I'm gonna go", "I'm going to go"},
      {"rule on the last word leaves a trailing space", "that is the end", "that is the end", "that is the "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = tidy::tidy_text(row.transcript, "gimp", "", config, std::nullopt);
    // A row without raw text expects no result at all, which is not the same as a result with
    // empty text.
    if (!row.raw) {
      EXPECT_FALSE(result.has_value());
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->raw, *row.raw);
    EXPECT_EQ(result->text, row.text);
  }
}

TEST(TidyText, VerbatimForcesNone) {
  support::ScratchSettings scratch;
  auto config = settings_at("full");
  config.verbatim = true;
  config.relay_url = "https://127.0.0.1:1";  // never asked
  const auto result = tidy::tidy_text("hello", "gimp", "", config, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "hello");
}

// The member order matters: env is built from relay, so relay has to be declared before it, and is
// then also destroyed after it.
class TidyRelay : public ::testing::Test {
 protected:
  support::ScratchSettings scratch;
  support::FakeRelay relay;
  support::ScopedRelayEnv env{relay};
  void SetUp() override { support::install_fake_llm(relay); }
};

TEST_F(TidyRelay, FallbackChain) {
  const std::string said = "call me at 555 1234 tomorrow";
  struct Row {
    const char* name;
    const char* level;
    std::optional<HttpAnswer> polish;
    std::optional<HttpAnswer> tidy;
    std::string text;
    std::vector<std::string> log;
  };
  const auto text = [](const char* t) { return HttpAnswer::json({{"text", t}}); };
  const auto dropped = [] {
    HttpAnswer a;
    a.drop = true;
    return a;
  };
  const Row rows[] = {
      {"light answer unwrapped", "light", {}, {}, "Tidy: " + said, {}},
      {"light closing tag only", "light", {}, text("</dictation>"), said, {}},
      {"light blank answer", "light", {}, text("  "), said, {}},
      {"light relay error",
       "light",
       {},
       HttpAnswer::json(500, {{"error", "boom"}}),
       said,
       {"tidy failed, pasting raw text: relay answered 500 boom"}},
      {"light reply without text",
       "light",
       {},
       HttpAnswer::json({{"txt", "x"}}),
       said,
       {"tidy failed, pasting raw text: no text in the answer"}},
      {"light reply with a number as text",
       "light",
       {},
       HttpAnswer::json({{"text", 5}}),
       said,
       {"tidy failed, pasting raw text: no text in the answer"}},
      {"light drift",
       "light",
       {},
       text("Call me at 555 1234 tomorrow, see www.x.example"),
       said,
       {"tidy: the answer is not what was said (much longer, or new links or numbers), pasting raw text"}},
      {"full answer used", "full", {}, {}, "Polish: " + said, {}},
      {"full answer trimmed",
       "full",
       text("  Call me at 555-1234 tomorrow.\n"),
       {},
       "Call me at 555-1234 tomorrow.",
       {}},
      {"full keeps dictation tags",
       "full",
       text("<dictation>Call me.</dictation>"),
       {},
       "<dictation>Call me.</dictation>",
       {}},
      {"full drift falls back to light",
       "full",
       text("Call me at 5559999 tomorrow."),
       {},
       "Tidy: " + said,
       {"full cleanup failed or drifted, using Light"}},
      {"full blank falls back to light",
       "full",
       text(" "),
       {},
       "Tidy: " + said,
       {"full cleanup failed or drifted, using Light"}},
      {"full error falls back to light",
       "full",
       HttpAnswer::json(502, Json::object()),
       {},
       "Tidy: " + said,
       {"full cleanup failed or drifted, using Light"}},
      {"both unreachable",
       "full",
       dropped(),
       dropped(),
       said,
       {"full cleanup failed or drifted, using Light", "tidy failed, pasting raw text: relay unreachable:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    support::install_fake_llm(relay);
    if (row.polish) support::set_llm_answer(relay, "polish", *row.polish);
    if (row.tidy) support::set_llm_answer(relay, "tidy", *row.tidy);
    std::filesystem::remove(scratch.dir() / "vesk.log");
    const auto result = tidy::tidy_text(said, "gimp", "", settings_at(row.level), std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->raw, said);
    EXPECT_EQ(result->text, row.text);
    const auto log = scratch.log_text();
    std::size_t from = 0;
    for (const auto& line : row.log) {
      const auto at = log.find(line, from);
      EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << "\nlog:\n" << log;
      if (at != std::string::npos) from = at + line.size();
    }
    if (row.log.empty()) {
      EXPECT_EQ(log, "");
    }
  }
}

// Both requests are dropped, so the text is the raw transcript, and the rule still turns "orvel"
// into "Orvel". Rules therefore do not depend on an answer from the relay.
TEST_F(TidyRelay, RulesApplyAfterTheFallback) {
  HttpAnswer dropped;
  dropped.drop = true;
  support::set_llm_answer(relay, "polish", dropped);
  support::set_llm_answer(relay, "tidy", dropped);
  auto config = settings_at("full");
  config.replacements = {{"orvel", "Orvel"}};
  const auto result = tidy::tidy_text("try orvel now", "gimp", "", config, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "try Orvel now");
}

TEST_F(TidyRelay, LightBodyWithContext) {
  auto config = settings_at("light");
  config.words = {"Orvel", "Ann"};
  config.language = "de";
  config.user_name = "Ann";
  config.styles["work"] = "casual";
  const focus::FieldContext context{"Dear Bob, ", "é", "\nThanks", false};
  ASSERT_TRUE(tidy::tidy_text("hi bob", "soffice.bin", "Report.docx", config, context).has_value());
  const auto bodies = support::llm_bodies(relay, "tidy");
  ASSERT_EQ(bodies.size(), 1u);
  const Json expected = {
      {"text", "hi bob"},          {"app", "LibreOffice"}, {"category", "work"}, {"style", "casual"},
      {"words", {"Orvel", "Ann"}}, {"language", "de"},     {"user_name", "Ann"}, {"before", "Dear Bob, "},
      {"selected", "é"},           {"after", "\nThanks"},  {"task", "tidy"}};
  EXPECT_EQ(bodies[0].dump(), expected.dump());
  EXPECT_NE(scratch.log_text().find("tidy: context sent, 10/1/7 chars"), std::string::npos) << scratch.log_text();
}

// The last context field marks a password field. The three keys must then be absent, not just
// empty, and the line with the character counts must not be logged either.
TEST_F(TidyRelay, PasswordFlagKeepsTheFieldOut) {
  const focus::FieldContext context{"secret", "", "", true};
  const auto body = tidy::tidy_request("x", "formal", "gimp", "", settings_at("light"), context);
  EXPECT_FALSE(body.contains("before"));
  EXPECT_FALSE(body.contains("selected"));
  EXPECT_FALSE(body.contains("after"));
  EXPECT_EQ(scratch.log_text(), "");
}

TEST_F(TidyRelay, FullBodyCarriesTheInstructionAndNoContext) {
  auto config = settings_at("full");
  const focus::FieldContext context{"before", "", "after", false};
  ASSERT_TRUE(tidy::tidy_text("hi", "firefox", "Inbox - Gmail", config, context).has_value());
  const auto bodies = support::llm_bodies(relay, "polish");
  ASSERT_EQ(bodies.size(), 1u);
  // The context passed in has no place in a polish body, and the empty word list and user name are
  // sent as empty values and not left out. Since the polish answer is usable, no tidy request
  // follows.
  const Json expected = {
      {"text", "hi"},
      {"instruction",
       "This is dictated speech. Remove fillers and false starts, keep only the speaker's corrections, add "
       "punctuation and capitals, smooth the grammar, and follow the style. Reword only a little and never change "
       "what was meant."},
      {"app", "Firefox"},
      {"category", "email"},
      {"style", "formal"},
      {"words", Json::array()},
      {"language", "en"},
      {"user_name", ""},
      {"task", "polish"},
  };
  EXPECT_EQ(bodies[0].dump(), expected.dump());
  EXPECT_TRUE(support::llm_bodies(relay, "tidy").empty());
}

// The full level would normally ask the relay twice at most, but here not even one request may be
// recorded under /llm.
TEST_F(TidyRelay, SnippetNeedsNoRelay) {
  auto config = settings_at("full");
  config.snippets = {{"sign off", "Best,\nAnn"}};
  const auto result = tidy::tidy_text("Sign off.", "gimp", "", config, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "Best,\nAnn");
  EXPECT_TRUE(relay.requests("/llm").empty());
}

}  // namespace
