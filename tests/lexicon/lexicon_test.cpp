#include "lexicon/lexicon.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "support/fake_llm_settings.h"

namespace {

using base::Json;
using Words = std::vector<std::string>;

TEST(SameWord, FullLowerCasingOfWholeTexts) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"ÉCOLE", "école", true},
      {"Straße", "STRASSE", false},  // lower-casing, not case folding
      {"ΑΘΗΝΑ", "αθηνα", true},
      {"word ", "word", false},
      {"", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(lexicon::same_word(row.a, row.b), row.same);
  }
}

TEST(MapUpsert, KeepsPlaceOrAppends) {
  Json map = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  lexicon::map_upsert(map, std::string("a"), "A", "one");
  EXPECT_EQ(map.dump(), R"({"A":"one","b":"2","c":"3"})");
  lexicon::map_upsert(map, std::string("gone"), "d", "4");
  EXPECT_EQ(map.dump(), R"({"A":"one","b":"2","c":"3","d":"4"})");
  lexicon::map_remove_key(map, "A");
  EXPECT_EQ(map.dump(), R"({"b":"2","c":"3","d":"4"})");
  lexicon::map_remove_key(map, "B");
  EXPECT_EQ(map.dump(), R"({"b":"2","c":"3","d":"4"})");
}

// One step of the dictionary editor on a small record.
struct DictRow {
  const char* name;
  Words words;
  Json rules;
  std::optional<lexicon::OldEntry> old;
  const char* from;
  const char* to;
  std::optional<std::string> error;
  Words words_after;
  Json rules_after;
};

TEST(DictEntrySave, MovesAndDuplicates) {
  const Json abc = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  const DictRow rows[] = {
      {"padded word on empty lists", {}, Json::object(), std::nullopt, "  Orvel \t", "", std::nullopt, {"Orvel"}, Json::object()},
      {"blank from", {}, Json::object(), std::nullopt, "  ", "x", "Type a word first.", {}, Json::object()},
      {"word in other case", {"Orvel"}, Json::object(), std::nullopt, "ORVEL", "", "That word is already in your dictionary.", {"Orvel"}, Json::object()},
      {"editing a word into its other case keeps its place", {"x", "Orvel", "y"}, Json::object(),
       lexicon::OldEntry{"word", "Orvel"}, "ORVEL", "", std::nullopt, {"x", "ORVEL", "y"}, Json::object()},
      {"word into rule moves to the end of the rules", {"x", "y", "z"}, {{"r", "R"}},
       lexicon::OldEntry{"word", "y"}, "y", "why", std::nullopt, {"x", "z"}, {{"r", "R"}, {"y", "why"}}},
      {"rule into word goes to the end of the words", {"x"}, abc,
       lexicon::OldEntry{"replacement", "b"}, "b", " ", std::nullopt, {"x", "b"}, {{"a", "A"}, {"c", "C"}}},
      {"rule into an existing word fails and stays", {"B"}, abc,
       lexicon::OldEntry{"replacement", "b"}, "b", "", "That word is already in your dictionary.", {"B"}, abc},
      {"editing the first rule keeps it first", {}, abc,
       lexicon::OldEntry{"replacement", "a"}, "aa", "AA", std::nullopt, {}, {{"aa", "AA"}, {"b", "B"}, {"c", "C"}}},
      {"editing a rule into its other case", {}, abc,
       lexicon::OldEntry{"replacement", "a"}, "A", "x", std::nullopt, {}, {{"A", "x"}, {"b", "B"}, {"c", "C"}}},
      {"new rule duplicating a key in other case", {}, abc, std::nullopt, "B", "x", "That phrase already has a replacement.", {}, abc},
      {"word and rule key may share a text", {}, abc, std::nullopt, "a", "", std::nullopt, {"a"}, abc},
      {"unknown old kind counts as new", {"Orvel"}, Json::object(), lexicon::OldEntry{"thing", "Orvel"}, "orvel", "",
       "That word is already in your dictionary.", {"Orvel"}, Json::object()},
      {"edited rule whose key is gone is appended", {}, {{"a", "A"}}, lexicon::OldEntry{"replacement", "zz"}, "q", "Q",
       std::nullopt, {}, {{"a", "A"}, {"q", "Q"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = config::default_config();
    config.words = row.words;
    config.replacements = row.rules;
    const auto result = lexicon::dict_entry_save(config, row.old, row.from, row.to);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *row.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(config.words, row.words_after);
    EXPECT_EQ(config.replacements.dump(), row.rules_after.dump());
  }
}

TEST(SnippetSave, RulesOfTheEditor) {
  struct Row {
    const char* name;
    std::optional<std::string> old;
    const char* cue;
    const char* text;
    std::optional<std::string> error;
    Json after;
  };
  const Json stored = {{"Hi", "Hello there"}, {"bye", "Cheers"}};
  const Row rows[] = {
      {"new cue in other case", std::nullopt, "HI", "x", "You already have a snippet with that name.", stored},
      {"same cue as edit keeps the place", std::string("Hi"), " HI ", " Hey\nyou ", std::nullopt,
       {{"HI", "Hey\nyou"}, {"bye", "Cheers"}}},
      {"blank text", std::nullopt, "x", "  \t", "Fill in both Say and Type.", stored},
      {"blank cue", std::nullopt, "", "x", "Fill in both Say and Type.", stored},
      {"new one is appended", std::nullopt, "addr", "1 Main St", std::nullopt,
       {{"Hi", "Hello there"}, {"bye", "Cheers"}, {"addr", "1 Main St"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = config::default_config();
    config.snippets = stored;
    const auto result = lexicon::snippet_save(config, row.old, row.cue, row.text);
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), row.error);
    EXPECT_EQ(config.snippets.dump(), row.after.dump());
  }
}

class LexiconCommands : public ::testing::Test {
 protected:
  support::ScratchSettings settings;
  void store(Words words, Json rules, Json snippets = Json::object()) {
    auto config = config::default_config();
    config.words = std::move(words);
    config.replacements = std::move(rules);
    config.snippets = std::move(snippets);
    settings.write(config);
  }
};

TEST_F(LexiconCommands, SaveAnswersTheViewOfTheSavedRecord) {
  store({}, Json::object());
  const auto answer = lexicon::dict_save(std::nullopt, std::nullopt, " Orvel ", "");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"words":["Orvel"],"replacements":[],"snippets":[]})");
  EXPECT_EQ(settings.read().words, Words{"Orvel"});
}

TEST_F(LexiconCommands, OnlyOneOldKeyCountsAsNew) {
  store({"Orvel"}, Json::object());
  const auto answer = lexicon::dict_save("word", std::nullopt, "ORVEL", "");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "That word is already in your dictionary.");
}

TEST_F(LexiconCommands, RefusalWritesNothing) {
  store({"Orvel"}, Json::object());
  const auto before = settings.file_text();
  ASSERT_FALSE(lexicon::dict_save(std::nullopt, std::nullopt, "orvel", "").has_value());
  EXPECT_EQ(settings.file_text(), before);
}

TEST_F(LexiconCommands, DeleteByKind) {
  store({"Orvel", "orvel", "Orvel", "x"}, {{"Orvel", "ORVEL"}, {"b", "B"}, {"c", "C"}});
  auto answer = lexicon::dict_delete("word", "Orvel");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["words"], (Json{"orvel", "x"}));
  EXPECT_EQ((*answer)["replacements"].size(), 3u);
  answer = lexicon::dict_delete("rule", "Orvel");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["replacements"].dump(), R"([["b","B"],["c","C"]])");
  answer = lexicon::dict_delete("replacement", "nothing");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["replacements"].size(), 2u);
}

TEST_F(LexiconCommands, HandWrittenNumberValueSurvives) {
  store({}, {{"n", 7}, {"b", "B"}});
  auto answer = lexicon::dict_save("replacement", "b", "b", "bee");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["replacements"].dump(), R"([["n",""],["b","bee"]])");
  EXPECT_EQ(settings.read().replacements.dump(), R"({"n":7,"b":"bee"})");
}

TEST_F(LexiconCommands, SnippetsSaveAndDelete) {
  store({}, Json::object(), {{"Hi", "Hello"}, {"bye", "Cheers"}});
  auto answer = lexicon::snip_save("Hi", "hi", "Hey");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["snippets"].dump(), R"([["hi","Hey"],["bye","Cheers"]])");
  answer = lexicon::snip_delete("hi");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["snippets"].dump(), R"([["bye","Cheers"]])");
  EXPECT_EQ(settings.read().snippets.dump(), R"({"bye":"Cheers"})");
}

TEST_F(LexiconCommands, FailedSaveAnswersTheSystemError) {
  store({}, Json::object());
  settings.break_saves();
  const auto answer = lexicon::snip_save(std::nullopt, "a", "b");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("Not a directory"), std::string::npos) << answer.error();
}

TEST_F(LexiconCommands, GetNeverFails) {
  store({"w"}, {{"r", "R"}}, {{"s", 1}});
  const auto answer = lexicon::lex_get();
  EXPECT_EQ(answer.dump(), R"({"words":["w"],"replacements":[["r","R"]],"snippets":[["s",""]]})");
}

}  // namespace

namespace {

class LexiconImport : public LexiconCommands {};

TEST_F(LexiconImport, DictionaryLines) {
  struct Row {
    const char* name;
    std::string text;
    Words words;
    Json rules;
    int added;
    int skipped;
  };
  const Row rows[] = {
      {"empty text", "", {"Old"}, Json::object(), 0, 0},
      {"blank and comment lines only", "\n  \n# note\r\n   # indented note\n", {"Old"}, Json::object(), 0, 0},
      {"two byte-order marks before the first line", "\uFEFF\uFEFFFirst\nsecond", {"Old", "First", "second"},
       Json::object(), 2, 0},
      {"arrow beats an earlier comma", "a, b → c", {"Old"}, {{"a, b", "c"}}, 1, 0},
      {"ascii arrow beats a comma", "x,y -> z", {"Old"}, {{"x,y", "z"}}, 1, 0},
      {"first of two commas", "p,q,r", {"Old"}, {{"p", "q,r"}}, 1, 0},
      {"double quotes and blanks stripped", "\" Orvel \"", {"Old", "Orvel"}, Json::object(), 1, 0},
      {"other quotes stay", "'single'\n\u201Ctypo\u201D", {"Old", "'single'", "\u201Ctypo\u201D"}, Json::object(), 2, 0},
      {"arrow at the end makes a word", "lonely \u2192", {"Old", "lonely"}, Json::object(), 1, 0},
      {"arrow at the start is skipped", "-> orphan", {"Old"}, Json::object(), 0, 1},
      {"stored word in other case", "OLD", {"Old"}, Json::object(), 0, 1},
      {"repeat inside the import", "new\nNEW\nnew, N\nNew -> x", {"Old", "new"}, {{"new", "N"}}, 2, 2},
      {"carriage returns", "one\r\ntwo\r\nthree", {"Old", "one", "two", "three"}, Json::object(), 3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store({"Old"}, Json::object());
    const auto answer = lexicon::dict_import(row.text);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["added"], row.added);
    EXPECT_EQ((*answer)["skipped"], row.skipped);
    const auto saved = settings.read();
    EXPECT_EQ(saved.words, row.words);
    EXPECT_EQ(saved.replacements.dump(), row.rules.dump());
    EXPECT_EQ((*answer)["words"], Json(row.words));
  }
}

TEST_F(LexiconImport, SnippetLines) {
  store({}, Json::object(), {{"Hi", "Hello"}});
  const auto answer = lexicon::snip_import(
      "addr\t1 Main St\nno tab here\nsig\t   \nhi\tdup\n\tleading tab\n\"q\"\t\"kept\"\r\n");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["added"], 2);
  EXPECT_EQ((*answer)["skipped"], 4);
  EXPECT_EQ(settings.read().snippets.dump(), R"({"Hi":"Hello","addr":"1 Main St","\"q\"":"\"kept\""})");
  const auto keys = std::vector<std::string>{"words", "replacements", "snippets", "added", "skipped"};
  std::vector<std::string> got;
  for (const auto& [key, value] : answer->items()) got.push_back(key);
  EXPECT_EQ(got, keys);
}

TEST_F(LexiconImport, AFileOverTheLimitChangesNothing) {
  store({"Old"}, Json::object());
  const auto path = settings.dir() / "config.json";
  const auto before = base::read_file(path);
  ASSERT_TRUE(before.has_value());
  const std::string over(lexicon::kMaxImportBytes + 1, 'w');
  for (const auto& import : {lexicon::dict_import, lexicon::snip_import}) {
    const auto answer = import(over);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "That file is too big. Import files up to 1 MiB.");
    EXPECT_EQ(base::read_file(path), before);
  }
  // At the limit the text is taken.
  std::string at = "Fresh\n";
  at.resize(lexicon::kMaxImportBytes, '#');
  const auto answer = lexicon::dict_import(at);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["added"], 1);
}

TEST_F(LexiconImport, FailedWriteStoresNothing) {
  store({}, Json::object());
  settings.break_saves();
  const auto answer = lexicon::dict_import("word");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("Not a directory"), std::string::npos);
}

}  // namespace
