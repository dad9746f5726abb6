#include "styles/styles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "support/fake_llm_settings.h"

namespace {

using base::Json;

TEST(AppCategory, DefaultListsAndTheirOrder) {
  const auto config = config::default_config();
  struct Row {
    const char* name;
    const char* app;
    const char* title;
    const char* category;
  };
  const Row rows[] = {
      {"mail site inside a browser", "firefox", "Inbox (3) - ann@x.org - Gmail", "email"},
      {"slack without an email site", "slack", "general | Team", "work"},
      {"email site beats the work app", "slack", "Link to Outlook web", "email"},
      {"personal app under X11", "signal-desktop", "", "personal"},
      {"personal app by its Wayland app id", "org.telegram.desktop", "", "personal"},
      {"mail app by its Wayland app id", "org.gnome.geary", "", "email"},
      {"office program", "soffice.bin", "Report.odt - LibreOffice Writer", "work"},
      {"another platform's mail app", "mail", "", "other"},
      {"site word in title", "chrome", "WhatsApp Web", "personal"},
      {"app names compare exactly", "slack beta", "", "other"},
      {"upper-case app name is not lowered", "Slack", "", "other"},
      {"unknown", "gimp", "picture.png", "other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(styles::app_category(row.app, row.title, config), row.category);
  }
}

TEST(StyleForApp, StoredValueOrFormal) {
  auto config = config::default_config();
  config.styles = {{"work", "pirate"}, {"email", ""}};
  EXPECT_EQ(styles::style_for_app("slack", "", config), "pirate");
  EXPECT_EQ(styles::style_for_app("thunderbird", "", config), "");
  EXPECT_EQ(styles::style_for_app("gimp", "", config), "formal");
}

TEST(StylesView, PicksAndChips) {
  auto config = config::default_config();
  config.styles = {{"personal", "very casual"}, {"work", "pirate"}};
  // Chips take the apps first, then the sites, with a capital first letter and repeats dropped:
  // "slack", "SLACK" and "Slack" give one chip. The capital of "ß" is "SS", and an empty name
  // stays as an empty chip.
  config.apps = {{"work", {"slack", "SLACK", "ßtudio", ""}}, {"other", {"x"}}};
  config.sites = {{"work", {"Slack", "jira"}}};
  // "very casual" becomes the card name "verycasual", a stored style with no card becomes an empty
  // pick, and a missing one becomes "formal".
  const Json expected = {
      {"picks", {{"personal", "verycasual"}, {"work", ""}, {"email", "formal"}, {"other", "formal"}}},
      {"chips",
       {{"personal", Json::array()},
        {"work", {"Slack", "SStudio", "", "Jira"}},
        {"email", Json::array()},
        {"other", {"X"}}}},
  };
  EXPECT_EQ(styles::styles_view(config), expected);
}

class StyleCommands : public ::testing::Test {
 protected:
  support::ScratchSettings settings;
  // Runs before each test, so each one starts from the defaults whatever an earlier one saved.
  void SetUp() override { settings.write(config::default_config()); }
};

TEST_F(StyleCommands, AddRefusalsLeaveTheFileAlone) {
  struct Row {
    const char* name;
    const char* cat;
    std::string app;
    const char* error;
  };
  // Names are compared trimmed and in lower case, but the messages quote them as sent, which is
  // why " JIRA " keeps its spaces. 41 characters is one past the limit.
  const Row rows[] = {
      {"other tab", "other", "gimp", "Other covers every app that is not in the other tabs."},
      {"unknown tab", "games", "gimp", "Other covers every app that is not in the other tabs."},
      {"blank name", "work", " \t ", "Type an app or window name."},
      {"41 characters", "work", std::string(41, 'a'), "That name is too long."},
      {"same list, name as sent", "work", " JIRA ", " JIRA  is already in this list."},
      {"other category", "personal", "Slack", "Slack already counts as Work messages."},
      {"email label", "work", "gmail", "gmail already counts as Email."},
  };
  // Read once before the loop: each refusal must leave the text identical, so the rows cannot
  // influence each other.
  const auto before = settings.file_text();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = styles::style_add(row.cat, row.app);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), row.error);
    EXPECT_EQ(settings.file_text(), before);
  }
}

TEST_F(StyleCommands, AddStoresTrimmedLowerCasedName) {
  // 42 characters as sent but 40 once trimmed, so this passes only if the length is measured after
  // trimming.
  const auto answer = styles::style_add("work", std::string(" ") + std::string(40, 'Q') + " ");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto saved = settings.read();
  // A name without a space is appended to both the app list and the site list.
  EXPECT_EQ(saved.apps.at("work").back(), std::string(40, 'q'));
  EXPECT_EQ(saved.sites.at("work").back(), std::string(40, 'q'));
  const auto& chips = (*answer)["chips"]["work"];
  EXPECT_NE(std::find(chips.begin(), chips.end(), "Q" + std::string(39, 'q')), chips.end());
}

TEST_F(StyleCommands, NameWithSpaceGoesToSitesOnly) {
  ASSERT_TRUE(styles::style_add("personal", "Family Chat").has_value());
  const auto saved = settings.read();
  EXPECT_EQ(saved.sites.at("personal").back(), "family chat");
  EXPECT_NE(saved.apps.at("personal").back(), "family chat");
  // The stored lower-case name is found in the title despite its capitals. As an app name it is in
  // no list, so with an empty title the answer is "other".
  EXPECT_EQ(styles::app_category("browser", "Family Chat - Web", saved), "personal");
  EXPECT_EQ(styles::app_category("family chat", "", saved), "other");
}

TEST_F(StyleCommands, AddCreatesMissingLists) {
  auto config = config::default_config();
  config.apps.erase("email");
  config.sites.erase("email");
  settings.write(config);
  ASSERT_TRUE(styles::style_add("email", "Mutt").has_value());
  const auto saved = settings.read();
  // at() throws on a missing key, so these lines also prove that the add created both lists.
  EXPECT_EQ(saved.apps.at("email"), std::vector<std::string>{"mutt"});
  EXPECT_EQ(saved.sites.at("email"), std::vector<std::string>{"mutt"});
}

TEST_F(StyleCommands, Pick) {
  struct Row {
    const char* name;
    const char* cat;
    const char* card;
    std::optional<std::string> error;
  };
  // The first row has both values wrong and shows that the card is checked before the tab.
  const Row rows[] = {
      {"unknown card wins over unknown tab", "games", "loud", "Unknown style."},
      {"unknown tab", "games", "casual", "Unknown tab."},
      {"other is allowed", "other", "verycasual", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = styles::style_pick(row.cat, row.card);
    if (row.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["picks"]["other"], "verycasual");
    // The file holds the style with its space, while the view answers with the card name.
    EXPECT_EQ(settings.read().styles.at("other"), "very casual");
  }
}

TEST_F(StyleCommands, RemoveTakesEveryCaseOfTheChip) {
  auto config = config::default_config();
  config.apps["work"] = {"zed", "ZED", "code"};
  config.sites["work"] = {"Zed", "jira"};
  settings.write(config);
  const auto answer = styles::style_remove("work", "Zed");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["chips"]["work"], (Json{"VS Code", "Jira"}));
  const auto saved = settings.read();
  EXPECT_EQ(saved.apps.at("work"), (std::vector<std::string>{"code"}));
  EXPECT_EQ(saved.sites.at("work"), (std::vector<std::string>{"jira"}));
  // A known application's chip shows the desktop's name, and removes by it.
  const auto known = styles::style_remove("work", "VS Code");
  ASSERT_TRUE(known.has_value()) << known.error();
  EXPECT_EQ((*known)["chips"]["work"], (Json{"Jira"}));
  EXPECT_TRUE(settings.read().apps.at("work").empty());
}

TEST_F(StyleCommands, RemoveDoesNotTrim) {
  // The leading space keeps this from matching any chip; the call still succeeds and "Slack" stays
  // first.
  const auto answer = styles::style_remove("work", " slack");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["chips"]["work"][0], "Slack");
}

TEST_F(StyleCommands, FailedSaveAnswersItsText) {
  settings.break_saves();
  const auto answer = styles::style_pick("work", "casual");
  ASSERT_FALSE(answer.has_value());
  // The reason given by the system for the failed write has to reach the caller inside the error
  // text.
  EXPECT_NE(answer.error().find("Not a directory"), std::string::npos) << answer.error();
}

TEST_F(StyleCommands, GetAnswersTheView) {
  const auto answer = styles::style_get();
  EXPECT_EQ(answer, styles::styles_view(config::default_config()));
}

}  // namespace
