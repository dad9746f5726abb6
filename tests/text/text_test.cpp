/*
 * Feeds literal strings to the text helpers and compares the results: transcript clean-up, snippet
 * lookup, word replacement, removal of dictation tags, and the check whether an answer strayed
 * from what was said. Most tests walk a table of rows, and the row's name goes into a SCOPED_TRACE
 * so that a failure says which row broke. Rules and snippets are passed in with each call, so rows
 * do not depend on one another.
 */
#include "text/text.h"

#include <gtest/gtest.h>

namespace {

using base::Json;

// Repeats a whole string, which the count constructor of std::string cannot do for a character of
// several bytes: repeat("é", 40) is 40 characters but 80 bytes. A count of zero or less gives an
// empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NormalizeTranscript, RemovesTagsCollapsesSpaceAndTrims) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  };
  // Blanks on both sides of a removed tag count as one run: one before [noise] and two after it
  // end as a single space. Tags do not nest: in "x [a [b] y] z" the tag is "[a [b]", so "y]"
  // stays.
  const Row rows[] = {
      {"tag and spaces", " hello [noise]  there   friend ", "hello there friend"},
      {"only tags and blanks", "  [music] \t [laughs]\n ", ""},
      {"tabs and newlines become one space", "a\t\tb\n\nc", "a b c"},
      {"unicode space", "a\u00a0\u2003b", "a b"},
      {"unclosed bracket stays", "a [b c", "a [b c"},
      {"tags side by side", "[a][b]c", "c"},
      {"a tag runs to the first closing bracket", "x [a [b] y] z", "x y] z"},
      {"unclosed after a closed one", "a [b] c [d", "a c [d"},
      {"closing bracket alone stays", "a ] b", "a ] b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::normalize_transcript(row.in), row.out);
  }
}

TEST(MatchSnippet, WholeDictationEqualToCueInAnyCase) {
  // The object has to keep its stored order. "broken" holds a number and is met before "BROKEN",
  // and the last row expects the search to end there; in sorted order the capitals would come
  // first and give their text.
  const Json snippets = {{"My Address", "1 Main St\nSpringfield  "},
                         {"sign-off", "Best, Ann"},
                         {"broken", 42},
                         {"BROKEN", "never reached"}};
  struct Row {
    const char* name;
    const char* said;
    std::optional<std::string> text;
  };
  // A found text comes back untouched, with its line break and trailing blanks. Case and
  // punctuation of the dictation do not count, but the whole of it must equal the cue, so one
  // extra word is no match.
  const Row rows[] = {
      {"two words, other case, full stop", "my address.", "1 Main St\nSpringfield  "},
      {"punctuation around", "\"My, address!\"", "1 Main St\nSpringfield  "},
      {"longer dictation", "my address please", std::nullopt},
      {"cue with a hyphen never matches", "sign-off", std::nullopt},
      {"hyphen-less form neither", "signoff", std::nullopt},
      {"first match not a string stops the search", "Broken.", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::match_snippet(snippets, row.said), row.text);
  }
}

TEST(ApplyReplacements, RulesTable) {
  struct Row {
    const char* name;
    Json rules;
    const char* in;
    const char* out;
  };
  // Both ends of a match must lie between a word character and some other kind. "c++" matches
  // before x, while "(c)" after a blank does not, since neither the blank nor the bracket is a
  // word character. Each rule works on the result of the one before: one to two, then two to
  // three, gives "three".
  const Row rows[] = {
      {"whole word in any case", {{"gonna", "going to"}}, "I'm GONNA go, Gonna.", "I'm going to go, going to."},
      {"not inside a longer word", {{"cat", "dog"}}, "cats concat cat", "cats concat dog"},
      {"value keeps its own case", {{"orvel", "OrVel"}}, "orvel ORVEL", "OrVel OrVel"},
      {"meta characters match literally", {{"a.b", "X"}, {"(c)", "Y"}}, "a.b acb (c)d", "X acb (c)d"},
      {"plus signs literal", {{"c++", "CPP"}}, "c++x and cxx", "CPPx and cxx"},
      {"dollar in value is literal", {{"price", "$1 and \\0"}}, "the price", "the $1 and \\0"},
      {"rules apply in stored order", {{"one", "two"}, {"two", "three"}}, "one", "three"},
      {"later rule not undone by earlier", {{"two", "three"}, {"one", "two"}}, "one", "two"},
      {"non-string value skipped", {{"one", 1}, {"two", "2"}}, "one two", "one 2"},
      {"empty key skipped", {{"", "X"}, {"a", "b"}}, "a c", "b c"},
      {"last word to empty leaves trailing space", {{"end", ""}}, "the end", "the "},
      {"unicode letters are word characters", {{"über", "uber"}}, "Über überall", "uber überall"},
      {"full case folding", {{"straße", "Strasse"}}, "STRASSE and Straße", "Strasse and Strasse"},
      {"final sigma", {{"σίσυφος", "Sisyphus"}}, "ΣΊΣΥΦΟΣ", "Sisyphus"},
      {"multi-word phrase", {{"new york", "NYC"}}, "in New  York and New York", "in New  York and NYC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::apply_replacements(row.in, row.rules), row.out);
  }
}

// The same text runs under different rules in a row, so nothing kept from one call may serve the
// next. An empty rule set returns the text as it came.
TEST(ApplyReplacements, ChangedRulesTakeEffectAtOnce) {
  EXPECT_EQ(text::apply_replacements("hello", Json{{"hello", "hi"}}), "hi");
  EXPECT_EQ(text::apply_replacements("hello", Json{{"hello", "hey"}}), "hey");
  EXPECT_EQ(text::apply_replacements("hello", Json::object()), "hello");
}

// A closing tag without its opening one is dropped too. The tag's case matters, so "<Dictation>"
// stays as ordinary text.
TEST(StripDictationTags, UnwrapsAndDropsLoneTags) {
  EXPECT_EQ(text::strip_dictation_tags("<dictation>Hi.</dictation>"), "Hi.");
  EXPECT_EQ(text::strip_dictation_tags("</dictation>"), "");
  EXPECT_EQ(text::strip_dictation_tags("<Dictation>x"), "<Dictation>x");
}

TEST(AnswerDrifted, Boundaries) {
  struct Row {
    const char* name;
    std::string said;
    std::string answer;
    bool drifted;
  };
  // Ten characters said allow an answer of 40, four times as many, and 41 drifts. Digits are
  // compared without their separators: 555 1234 covers 5551234, but neither 55519 nor 1234555
  // occurs in it.
  const Row rows[] = {
      {"40 chars for 10 said is fine", "abcdefghij", std::string(40, 'x'), false},
      {"41 chars for 10 said drifts", "abcdefghij", std::string(41, 'x'), true},
      {"said counted by character", "éééééééééé", std::string(40, 'x'), false},
      {"answer counted by character", "abcdefghij", repeat("é", 40), false},
      {"phone groups with hyphens", "call 555 1234 now", "Call 555-1234 now.", false},
      {"phone groups joined", "call 555 1234 now", "Call 5551234 now.", false},
      {"new five-digit run", "call 555 1234 now", "Call 55519 now.", true},
      {"digits reordered", "call 555 1234 now", "Call 1234555 now.", true},
      {"four digits never drift", "a", "1234", false},
      {"new link", "see the site", "See https://evil.example/x", true},
      {"new www link", "see the site", "See www.evil.example", true},
      {"kept link with full stop", "go to https://a.example/p", "Go to https://a.example/p.", false},
      {"kept link in parentheses", "site www.a.example ok", "Site (www.a.example) ok.", false},
      {"link case ignored", "go to HTTPS://A.example", "Go to https://a.example.", false},
      {"new e-mail", "write to me", "Write to me@x.org", true},
      {"kept e-mail", "write to ann@x.org", "Write to Ann@x.org!", false},
      {"address right where the last one ended", "a@b.co", "a@b.co1x@c.de", true},
      {"address after a run with no at sign", "see", "see " + std::string(3000, 'q') + " me@x.org", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::answer_drifted(row.said, row.answer), row.drifted);
  }
}

TEST(HasNewMatch, StripsTrailingPunctuationRepeatedly) {
  EXPECT_FALSE(text::has_new_match("x www.a.b).;", "www.a.b", R"(www\.\S+)"));
  EXPECT_TRUE(text::has_new_match("x www.a.c", "www.a.b", R"(www\.\S+)"));
  EXPECT_FALSE(text::has_new_match("no match here", "", R"(www\.\S+)"));
}

}  // namespace
