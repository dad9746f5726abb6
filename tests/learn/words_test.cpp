// The pure parts of auto-learn: the word helpers, the candidate walk, one
// substitution's tests, the edited region and the loop's step.
#include <gtest/gtest.h>

#include "learn/learn.h"

namespace {

using learn::EditRun;
using learn::FieldAround;
using learn::LearnAction;
using learn::PendingLearn;
using Words = std::vector<std::string>;

TEST(LearnWords, split_trims_ends_at_unicode_white_space_and_anchors_count_characters) {
  EXPECT_EQ(learn::split_learn_words("  Dear\u00a0Jon,\u3000(thanks!) -- ok\t"),
            (Words{"Dear", "Jon", "thanks", "ok"}));
  EXPECT_EQ(learn::split_learn_words("\u00a0 ... "), Words{});
  EXPECT_EQ(learn::trim_word_ends("\u00bfÉlodie?\u201d"), "Élodie");
  EXPECT_EQ(learn::trim_word_ends("\u0663rd!"), "\u0663rd");  // an Arabic-Indic digit is numeric

  std::string twenty_five = "ééééé" "abcdefghij" "klmnopqrst";
  EXPECT_EQ(learn::first_20_chars(twenty_five), "ééééé" "abcdefghijklmno");
  EXPECT_EQ(learn::last_20_chars("é" + twenty_five), "abcdefghijklmnopqrst");
  EXPECT_EQ(learn::last_20_chars("xyz" "ééé" "abcdefghijklmnopq"), "ééé" "abcdefghijklmnopq");
  EXPECT_EQ(learn::first_20_chars("short"), "short");
  EXPECT_EQ(learn::last_20_chars(""), "");
  EXPECT_EQ(learn::replacement_target(base::Json("PageTally")), "PageTally");
  EXPECT_EQ(learn::replacement_target(base::Json(5)), std::nullopt);
  EXPECT_EQ(learn::stop_words.size(), 78u);
}

struct ConsiderCase {
  const char* name;
  EditRun run;
  Words words;
  Words targets;
  Words found_before;
  bool accepted;
};

TEST(ConsiderCandidate, accepts_only_one_fit_word_replacing_one_word) {
  const ConsiderCase cases[] = {
      {"one for one", {1, 1, "Kristin"}, {}, {}, {}, true},
      {"letters and digits", {1, 1, "PT12"}, {}, {}, {}, true},
      {"two deleted", {2, 1, "Kristin"}, {}, {}, {}, false},
      {"two inserted", {1, 2, "Kristin"}, {}, {}, {}, false},
      {"only inserted", {0, 1, "Kristin"}, {}, {}, {}, false},
      {"one character", {1, 1, "C"}, {}, {}, {}, false},
      {"a number", {1, 1, "2024"}, {}, {}, {}, false},
      {"ascii apostrophe", {1, 1, "O'Neil"}, {}, {}, {}, false},
      {"typographic apostrophe", {1, 1, "O\u2019Neil"}, {}, {}, {}, false},
      {"kana", {1, 1, "\u30ab\u30bf"}, {}, {}, {}, false},
      {"ideograph", {1, 1, "\u6f22\u5b57"}, {}, {}, {}, false},
      {"ideograph extension a", {1, 1, "\u3400\u3401"}, {}, {}, {}, false},
      {"hangul", {1, 1, "\ud55c\uae00"}, {}, {}, {}, false},
      {"stop word in capitals", {1, 1, "THERE"}, {}, {}, {}, false},
      {"already a word in another case", {1, 1, "Kristin"}, {"KRISTIN"}, {}, {}, false},
      {"a replacement's value", {1, 1, "pagetally"}, {}, {"PageTally"}, {}, false},
      {"already a candidate", {1, 1, "Kristin"}, {}, {}, {"kristin"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words found = c.found_before;
    EXPECT_EQ(learn::consider_candidate(c.run, c.words, c.targets, found), c.accepted);
    Words expected = c.found_before;
    if (c.accepted) expected.push_back(c.run.last_inserted);
    EXPECT_EQ(found, expected);
  }
}

struct CandidateCase {
  const char* name;
  std::string pasted;
  std::string edited;
  Words words;
  base::Json replacements;
  Words expected;
};

std::string repeated(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + " ";
  return out;
}

TEST(LearnCandidates, walk_finds_one_for_one_substitutions_upper_case_first) {
  const base::Json none = base::Json::object();
  const CandidateCase cases[] = {
      {"a retyped name", "Please send it to Jon Smith today.", "Please send it to John Smith today.", {}, none,
       {"John"}},
      {"punctuation stays off the word", "Dear Jon, thanks", "Dear Jonn, thanks", {}, none, {"Jonn"}},
      {"two words by one", "meet Anna Lee there", "meet Annalee there", {}, none, {}},
      {"one word by two", "meet Annalee there", "meet Anna Lee there", {}, none, {}},
      {"a change of case only", "call jon later", "call JON later", {}, none, {}},
      {"unchanged", "call Jon later", "call Jon later", {}, none, {}},
      {"a stop word", "go tomorrow please", "go there please", {}, none, {}},
      {"a word already known", "call Kirsten now", "call Kristin now", {"kristin"}, none, {}},
      {"a replacement's value", "open page now", "open PageTally now", {}, {{"page tally", "PageTally"}}, {}},
      {"a replacement that is not a text is no value", "open page now", "open Pagetally now", {},
       {{"x", 5}}, {"Pagetally"}},
      {"the same word twice", "x Jon y Jon z", "x John y john z", {}, none, {"John"}},
      {"five substitutions give four, capitals first",
       "one alpha two beta three gamma four delta five epsilon six",
       "one alfa two Élodie three gama four Zed five Omar six", {}, none, {"Élodie", "Zed", "Omar", "alfa"}},
      {"a tie counts as a deletion", "ping ping", "Marta ping", {}, none, {"Marta"}},
      {"a change at the end", "see you Jon", "see you Joan", {}, none, {"Joan"}},
      {"empty texts", "", "", {}, none, {}},
      {"words past the cap are left out", repeated("w", 2000) + "Jon", repeated("w", 2000) + "John", {}, none,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(learn::learn_candidates(c.pasted, c.edited, c.words, c.replacements), c.expected);
  }
}

TEST(LearnCandidates, oversized_texts_are_capped_without_a_crash) {
  std::string pasted = repeated("alpha beta", 20000);
  std::string edited = repeated("alpha Gamma", 20000);
  auto found = learn::learn_candidates(pasted, edited, {}, base::Json::object());
  EXPECT_EQ(found, Words{"Gamma"});
}

struct RegionCase {
  const char* name;
  std::string field;
  std::string pasted;
  std::optional<FieldAround> around;
  std::optional<std::string> expected;
};

TEST(EditedRegion, anchors_then_fallback_then_nothing) {
  const std::string long_paste = "We will meet at the office with Jon Smith next Friday at noon sharp.";
  const std::string long_edit = "We will meet at the office with John Smith next Friday at noon sharp.";
  const RegionCase cases[] = {
      {"both anchors found", "Dear team: Hello, John Smith. Best", "Hello, Jon Smith.",
       FieldAround{"Dear team: ", " Best"}, "Hello, John Smith."},
      {"an empty before text starts at the field start", "Hello, John. Best", "Hello, Jon.",
       FieldAround{"", " Best"}, "Hello, John."},
      {"an empty after text ends at the field end", "Dear team: Hello, John.", "Hello, Jon.",
       FieldAround{"Dear team: ", ""}, "Hello, John."},
      {"only the last 20 characters of before anchor", "xx Long intro text that goes on: Hi John", "Hi Jon",
       FieldAround{"Some other start. Long intro text that goes on: ", ""}, "Hi John"},
      {"a missing anchor takes the fallback", "Notes: " + long_edit + " End", long_paste,
       FieldAround{"text that is gone", ""}, long_edit},
      {"no anchors at all take the fallback", "Notes: " + long_edit + " End", long_paste, std::nullopt,
       long_edit},
      {"fallback end before its start gives nothing",
       "bbbbbbbbbbbbbbbbbbbb and then aaaaaaaaaaaaaaaaaaaa",
       "aaaaaaaaaaaaaaaaaaaaXbbbbbbbbbbbbbbbbbbbb", std::nullopt, std::nullopt},
      {"fallback start not found gives nothing", "Nothing of it is here", long_paste, std::nullopt, std::nullopt},
      {"a region equal to the pasted text gives nothing", "Dear team: Hello, world.", "Hello, world.",
       FieldAround{"Dear team: ", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(learn::edited_region(c.field, c.pasted, c.around), c.expected);
  }
}

struct StepCase {
  const char* name;
  bool pending;                                // an event of pid 7, deadline at 20 s
  std::optional<int> settle_ms;                // the pending event's pause after typing
  std::optional<runtime::LearnEvent> message;  // none: the wait ended
  int now_ms;
  std::int64_t front;
  LearnAction action;
  std::optional<bool> watch;
  std::optional<std::int64_t> pending_pid;  // the pending event's pid afterwards
  int wait_until_ms;
};

TEST(LearnStep, arms_settles_decides_drops_and_waits) {
  const base::MonoTime t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const int idle = 3600 * 1000;
  runtime::PasteReport second{.pasted = "second", .pid = 9};
  const runtime::LearnEvent key = runtime::TypingNotice{};
  const StepCase cases[] = {
      {"a paste arms the watch", false, {}, runtime::PasteReport{.pasted = "p", .pid = 7}, 0, 0, LearnAction::Arm,
       true, 7, 20000},
      {"a key press in the application waits for typing to pause", true, {}, key, 3000, 7, LearnAction::Settle,
       std::nullopt, 7, 4500},
      {"another key press moves the pause", true, 4500, key, 4000, 7, LearnAction::Settle, std::nullopt, 7, 5500},
      {"the pause decides", true, 4500, std::nullopt, 4500, 7, LearnAction::Decide, false, std::nullopt,
       4500 + idle},
      {"typing just before the deadline decides at the deadline", true, {}, key, 19000, 7, LearnAction::Settle,
       std::nullopt, 7, 20000},
      {"a key press while another is in front keeps waiting", true, {}, key, 3000, 8, LearnAction::Wait,
       std::nullopt, 7, 20000},
      {"typed, then left: the deadline decides", true, 4500, std::nullopt, 4500, 8, LearnAction::Wait,
       std::nullopt, 7, 20000},
      {"the deadline with the application in front decides", true, {}, std::nullopt, 20000, 7,
       LearnAction::Decide, false, std::nullopt, 20000 + idle},
      {"the deadline with another in front drops", true, {}, std::nullopt, 20000, 8, LearnAction::Drop, false,
       std::nullopt, 20000 + idle},
      {"a key press elsewhere after the deadline drops", true, {}, key, 20500, 8, LearnAction::Drop, false,
       std::nullopt, 20500 + idle},
      {"a wait that ends early keeps waiting", true, {}, std::nullopt, 5000, 7, LearnAction::Wait, std::nullopt, 7,
       20000},
      {"a second paste within 20 s replaces the first", true, 4500, second, 10000, 7, LearnAction::Arm, true, 9,
       30000},
      {"a key press with nothing pending is ignored", false, {}, key, 4000, 7, LearnAction::Wait, std::nullopt,
       std::nullopt, 4000 + idle},
      {"an idle wait that ends waits again", false, {}, std::nullopt, 5000, 7, LearnAction::Wait, std::nullopt,
       std::nullopt, 5000 + idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PendingLearn> pending;
    if (c.pending) {
      pending = PendingLearn{{.pasted = "first", .pid = 7}, at(20000), std::nullopt};
      if (c.settle_ms) pending->settle = at(*c.settle_ms);
    }
    auto step = learn::learn_step(pending, c.message, at(c.now_ms), c.front);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.watch, c.watch);
    EXPECT_EQ(step.pending ? std::optional(step.pending->event.pid) : std::nullopt, c.pending_pid);
    EXPECT_EQ(step.wait_until, at(c.wait_until_ms));
    EXPECT_EQ(step.decide.has_value(), c.action == LearnAction::Decide);
    if (step.decide) {
      EXPECT_EQ(step.decide->pasted, "first");
    }
    // The frontmost application matters only for a pending event and no new paste.
    bool paste = c.message && std::holds_alternative<runtime::PasteReport>(*c.message);
    EXPECT_EQ(learn::needs_frontmost(pending, c.message), c.pending && !paste);
  }
}

}  // namespace
