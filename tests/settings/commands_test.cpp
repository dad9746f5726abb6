/*
 * Checks the commands behind the settings window and the account key by what they answer and by
 * what they leave behind in config.json, the credential store, the history and the log. The
 * Commands fixture gives each test a scratch data folder and a fresh in-memory credential store,
 * and Cloud adds a fake relay whose recorded requests can be counted. Most tests put a state in
 * place with update_config or a first command, call the command under test, then read the stored
 * state back by a separate route. Failed saves are provoked by putting a folder where the file
 * belongs.
 */
#include "account/commands.h"

#include <gtest/gtest.h>

#include "account/session.h"
#include "base/file.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "history/history.h"
#include "runtime/jobs.h"
#include "runtime/shortcut_status.h"
#include "settings/settings.h"
#include "support/fake_relay.h"
#include "support/scratch.h"
#include "webshell/fake.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

// The account session and the speech token outlive a single test within the process, so both are
// reset here; a key or token from an earlier test would otherwise change the answers.
class Commands : public scratch::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    cloud::forget_speech_token();
  }
  // Reads the file itself, so a check sees what was really saved and not just what the command
  // answered.
  config::Config saved() { return config::read_config_file(data_); }
  std::string config_bytes() { return base::read_file(data_ / "config.json").value_or(""); }
};

// Lists the keys as the object iterates them, so comparing with a vector checks their order as
// well as their presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

TEST_F(Commands, snapshot_has_every_key_in_order_with_labels_and_languages) {
  Json s = settings::settings_get();
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"shortcuts",  "mic",          "language",        "lang_name",     "theme",
                                      "user_name",  "mouse_button", "sounds",          "mute",          "show_bar",
                                      "cleanup",    "verbatim",     "history",         "crash_reports", "usage_stats",
                                      "auto_learn", "context",      "keep_audio_days", "autostart",     "auto_update",
                                      "store",      "version",      "data_dir",        "demo",          "langs"}));
  ASSERT_EQ(s["shortcuts"].size(), 6u);
  // Compared as dumped text, which makes the order of the keys inside the row count too.
  EXPECT_EQ(s["shortcuts"][0].dump(), Json({{"id", "hold_to_talk"},
                                            {"label", "Hold to talk"},
                                            {"desc", "Hold, speak, let go."},
                                            {"chord", "ctrl+alt+space"},
                                            {"keys", {"Ctrl", "Alt", "Space"}},
                                            {"status", ""},
                                            {"status_text", ""}})
                                          .dump());
  // A shortcut whose keys another program holds says so in its row.
  runtime::set_shortcut_status("polish", runtime::ShortcutStatus{"taken", "Taken by another program"});
  Json taken = settings::settings_get();
  // Cleared before the checks on the copy in taken, so a failing check cannot leave the status
  // behind for another test.
  runtime::set_shortcut_status("polish", std::nullopt);
  EXPECT_EQ(taken["shortcuts"][5]["id"], "polish");
  EXPECT_EQ(taken["shortcuts"][5]["status"], "taken");
  EXPECT_EQ(taken["shortcuts"][5]["status_text"], "Taken by another program");
  // The status belongs to one row: the first shortcut stays blank while polish is taken.
  EXPECT_EQ(taken["shortcuts"][0]["status"], "");
  EXPECT_EQ(s["shortcuts"][1]["keys"], Json({"Ctrl", "Super", "Space"}));
  EXPECT_EQ(s["shortcuts"][4]["keys"], Json({"Mouse 5"}));
  EXPECT_EQ(s["lang_name"], "English");
  EXPECT_EQ(s["keep_audio_days"], 7);
  EXPECT_EQ(s["version"], "0.9.9");
  EXPECT_EQ(s["store"], false);
  EXPECT_EQ(s["autostart"], false);
  EXPECT_EQ(s["data_dir"], data_.string());
  // The automatic choice is part of the 40 rows and comes first, so index 39 is the last language.
  ASSERT_EQ(s["langs"].size(), 40u);
  EXPECT_EQ(s["langs"][0].dump(),
            R"({"code":"auto","name":"Auto-detect","desc":"Orvel works out the language each time","lane":"multi"})");
  EXPECT_EQ(s["langs"][39]["code"], "zu");
}

// Just the first letter is raised, by Unicode rules and not byte by byte: "éx" gives "Éx", "ß"
// grows into the two letters "SS", and a letter that takes four bytes in UTF-8 still changes as
// one. An empty name stays empty.
TEST(KeyLabel, names_map_to_what_the_person_sees) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl", "Ctrl"},      {"alt", "Alt"}, {"shift", "Shift ⇧"}, {"windows", "Super"}, {"mouse4", "Mouse 4"},
      {"mouse5", "Mouse 5"}, {"", ""},       {"space", "Space"},   {"f5", "F5"},         {"a", "A"},
      {"ß", "SS"},           {"éx", "Éx"},   {"𐐨x", "𐐀x"},  // a letter outside the basic plane
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(settings::key_label(name), label) << name;
}

TEST_F(Commands, chord_pieces_skip_empty_parts) {
  ASSERT_TRUE(config::update_config([](config::Config& c) {
    // Cut at each plus sign this gives "", "shift", "", "z" and "", of which two pieces are left.
    // The empty chord on the next line must give an empty list, not a list with one empty label.
    c.paste_last = "+shift++z+";
    c.copy_last = "";
  }));
  Json s = settings::settings_get();
  EXPECT_EQ(s["shortcuts"][2]["keys"], Json({"Shift ⇧", "Z"}));
  EXPECT_EQ(s["shortcuts"][3]["keys"], Json::array());
  // An id that no shortcut has still gets a chord, the same mouse5 that row 4 shows by default,
  // instead of an error.
  EXPECT_EQ(settings::shortcut_chord(saved(), "unknown"), "mouse5");
  EXPECT_EQ(settings::shortcut_chord(saved(), "polish"), "ctrl+alt+p");
}

// Names and values are matched strictly: "Theme" and "Dark" fail on case alone, and 7.0 and "7"
// are refused although the whole number 7 is a valid choice. Switches take true or false, not 1 or
// "on".
TEST_F(Commands, refused_values_answer_their_text_and_store_nothing) {
  struct Case {
    const char* key;
    Json value;
    const char* error;
  };
  const Case cases[] = {
      {"nope", true, "Unknown setting."},
      {"Theme", "dark", "Unknown setting."},
      {"theme", "Dark", "Choose Light, Dark or Match system."},
      {"keep_audio_days", 7.0, "Choose 7 days, 1 day or Off."},
      {"keep_audio_days", "7", "Choose 7 days, 1 day or Off."},
      {"keep_audio_days", 2, "Choose 7 days, 1 day or Off."},
      {"keep_audio_days", -1, "Choose 7 days, 1 day or Off."},
      {"user_name", 5, "Expected a name."},
      {"language", "EN", "Unknown language."},
      {"language", 1, "Unknown language."},
      {"mic", nullptr, "Expected a device name."},
      {"sounds", "on", "Expected on or off."},
      {"context", 1, "Expected on or off."},
      {"mouse_button", nullptr, "Expected on or off."},
      {"cleanup", "medium", "Choose None, Light or Full."},
      {"history", "week", "Choose Forever, For 24 hours or Don't keep."},
  };
  // The comma runs settings_get() first and keeps the bytes read after it, so anything that first
  // call writes is already part of the text compared below.
  std::string before = (settings::settings_get(), config_bytes());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.value.dump());
    auto answer = settings::settings_set(c.key, c.value);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(config_bytes(), before);
  }
}

TEST_F(Commands, accepted_values_are_stored_and_answered) {
  // Shows that trimming comes before the cut to 60. The 74 characters trim to 70 and are cut to
  // 60; cutting first would keep two spaces and 58 letters, and trimming would then leave 58.
  std::string seventy = "  " + std::string(70, 'x') + "  ";
  std::string sixty_accented;
  // 61 letters of two bytes each make 122 bytes. The limit counts characters, so 60 letters in 120
  // bytes remain; a limit of 60 bytes would leave 30.
  for (int i = 0; i < 61; ++i) sixty_accented += "é";
  struct Case {
    const char* key;
    Json value;
    std::function<void(const config::Config&, const Json&)> check;
  };
  // The rows run in order on one config, so a later row sees what earlier ones stored; each check
  // therefore looks at its own setting alone. The blank name holds an ideographic space, which has
  // to be trimmed like a plain one.
  const Case cases[] = {
      {"theme", "dark",
       [](auto& c, auto& s) {
         EXPECT_EQ(c.theme, "dark");
         EXPECT_EQ(s["theme"], "dark");
       }},
      {"keep_audio_days", 1,
       [](auto& c, auto& s) {
         EXPECT_EQ(c.keep_audio_days, 1u);
         EXPECT_EQ(s["keep_audio_days"], 1);
       }},
      {"keep_audio_days", 0, [](auto& c, auto&) { EXPECT_EQ(c.keep_audio_days, 0u); }},
      {"user_name", seventy, [](auto& c, auto&) { EXPECT_EQ(c.user_name, std::string(60, 'x')); }},
      {"user_name", sixty_accented, [](auto& c, auto&) { EXPECT_EQ(base::scalar_count(c.user_name), 60u); }},
      {"user_name", " \u3000 ", [](auto& c, auto&) { EXPECT_EQ(c.user_name, ""); }},
      {"language", "auto",
       [](auto& c, auto& s) {
         EXPECT_EQ(c.language, "auto");
         EXPECT_EQ(s["lang_name"], "Auto-detect");
       }},
      {"mic", "",
       [](auto& c, auto& s) {
         EXPECT_EQ(c.mic, "");
         EXPECT_EQ(s["mic"], "");
       }},
      {"mic", "USB Mic", [](auto& c, auto&) { EXPECT_EQ(c.mic, "USB Mic"); }},
      {"sounds", false,
       [](auto& c, auto& s) {
         EXPECT_FALSE(c.sounds);
         EXPECT_EQ(s["sounds"], false);
       }},
      {"mute_while_talking", false,
       [](auto& c, auto& s) {
         // The setting is stored under its long name, but the snapshot shows it as "mute".
         EXPECT_FALSE(c.mute_while_talking);
         EXPECT_EQ(s["mute"], false);
       }},
      {"cleanup", "full", [](auto& c, auto&) { EXPECT_EQ(c.cleanup, "full"); }},
      {"verbatim", true, [](auto& c, auto&) { EXPECT_TRUE(c.verbatim); }},
      {"auto_update", false, [](auto& c, auto&) { EXPECT_FALSE(c.auto_update); }},
      {"mouse_button", false,
       [](auto& c, auto& s) {
         // The switch has no field of its own: off is stored as an empty mouse chord, and the
         // snapshot's true or false follows from it.
         EXPECT_EQ(c.hold_to_talk_mouse, "");
         EXPECT_EQ(s["mouse_button"], false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.value.dump());
    auto answer = settings::settings_set(c.key, c.value);
    ASSERT_TRUE(answer) << answer.error();
    c.check(saved(), *answer);
  }
}

TEST_F(Commands, mouse_button_on_always_means_the_fifth_button) {
  // Starts from another button to show that switching on does not keep an earlier choice: mouse4
  // is replaced.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.hold_to_talk_mouse = "mouse4"; }));
  ASSERT_TRUE(settings::settings_set("mouse_button", true));
  EXPECT_EQ(saved().hold_to_talk_mouse, "mouse5");
}

// Unlike the settings above, the value is not checked here: even a text is accepted and the stored
// position 10, 20 is dropped.
TEST_F(Commands, bar_pos_with_any_value_resets_the_position) {
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.bar_pos = config::BarPos{10, 20}; }));
  auto answer = settings::settings_set("bar_pos", "anything");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(saved().bar_pos, std::nullopt);
}

TEST_F(Commands, a_language_set_by_hand_outside_the_table_shows_as_other) {
  // Written straight into the config, because settings_set refuses a code that is not in the
  // table.
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.language = "xx"; }));
  EXPECT_EQ(settings::settings_get()["lang_name"], "Other");
}

TEST_F(Commands, theme_change_is_pushed_to_the_bar_and_polish_windows) {
  // Static because the shared slot outlives the test. The check below stops the test if the slot
  // holds another app, whose scripts this one would not see.
  static auto app = std::make_shared<webshell::FakeApp>();
  runtime::shared_app_handle().set(std::shared_ptr<webshell::App>(app));
  ASSERT_EQ(runtime::shared_app_handle().get()->get(), app.get()) << "the slot was filled elsewhere";
  for (const char* label : {"bar", "polish"}) {
    // The app keeps its windows between runs in one process, so a repeated run must not create
    // them twice.
    if (!app->has_window(label)) {
      ASSERT_TRUE(app->create_window({.label = label}));
    }
  }
  // Scripts add up over the app's life, so the checks compare with this count and not with a fixed
  // number.
  std::size_t bar_before = app->scripts("bar").size();
  ASSERT_TRUE(settings::settings_set("theme", "system"));
  ASSERT_EQ(app->scripts("bar").size(), bar_before + 1);
  // The guard in the script makes the push harmless on a page that has not defined veskTheme yet.
  EXPECT_EQ(app->scripts("bar").back(), R"(window.veskTheme&&window.veskTheme("system"))");
  EXPECT_EQ(app->scripts("polish").back(), R"(window.veskTheme&&window.veskTheme("system"))");
  ASSERT_TRUE(settings::settings_set("sounds", true));
  EXPECT_EQ(app->scripts("bar").size(), bar_before + 1);  // only a theme change is pushed
}

TEST_F(Commands, history_never_removes_rows_and_their_recordings_before_answering) {
  write_file(audio() / "1.wav", "RIFF");
  {
    auto db = history::open_history(data_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(history::history_insert(*db, "mail", "r", 1, "t", (audio() / "1.wav").string()));
  }
  auto answer = settings::settings_set("history", "never");
  ASSERT_TRUE(answer) << answer.error();
  // Checked straight after the answer, without waiting, so a removal left to run later would fail
  // here.
  EXPECT_FALSE(fs::exists(audio() / "1.wav"));
  auto db = history::open_history(data_);
  EXPECT_EQ(history::history_search(*db, "", 0, 10)->size(), 0u);
}

TEST_F(Commands, a_failed_save_answers_the_system_text) {
  settings::settings_get();
  fs::remove(data_ / "config.json");
  // A folder with something in it cannot be replaced by renaming a file over it, nor removed as an
  // empty one, so the save fails whatever rights the user running the test has.
  fs::create_directories(data_ / "config.json" / "blocker");
  auto answer = settings::settings_set("sounds", false);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // Not the text for a wrong value, so the call got past the value check and failed while saving.
  EXPECT_NE(answer.error(), "Expected on or off.");
}

TEST_F(Commands, autostart_set_switches_the_login_item_and_answers_the_snapshot) {
  auto on = settings::autostart_set(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["autostart"], true);
  auto off = settings::autostart_set(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["autostart"], false);
  // Works because switching off has just removed the entry, leaving its path free for a folder
  // that blocks the next write.
  fs::create_directories(settings::login_item_path(false) / "blocker");
  auto refused = settings::autostart_set(true);
  ASSERT_FALSE(refused);
  // Compares the start alone, since what follows the bracket depends on the system.
  EXPECT_TRUE(refused.error().starts_with("The desktop would not change the autostart entry (")) << refused.error();
}

class Cloud : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    relay_ = std::make_unique<support::FakeRelay>();
    env_ = std::make_unique<support::ScopedRelayEnv>(*relay_);
  }
  // Undone in reverse: the environment was built from the relay, so it goes before the relay does,
  // and the scratch folder's own clean-up comes last.
  void TearDown() override {
    env_.reset();
    relay_.reset();
    Commands::TearDown();
  }
  std::unique_ptr<support::FakeRelay> relay_;
  std::unique_ptr<support::ScopedRelayEnv> env_;
};

TEST_F(Cloud, without_a_key_the_status_is_nokey_and_the_relay_is_not_asked) {
  EXPECT_EQ(account::cloud_status().dump(), R"({"state":"nokey","token":false})");
  // No request at all was recorded, so the state is decided from the missing key before any
  // connection is made.
  EXPECT_TRUE(relay_->records().empty());
}

TEST_F(Cloud, a_new_key_is_stored_fetches_a_token_and_reports_connected) {
  auto answer = account::cloud_set_key("  vk_live_123  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"state":"connected","token":true})");
  EXPECT_EQ(credentials::account_session().store.get("veskkey"), "vk_live_123");
  EXPECT_EQ(config_bytes().find("vk_live_123"), std::string::npos) << "the key stays out of the file";
  ASSERT_EQ(relay_->requests("/token").size(), 1u);
  // The header carries the trimmed key, so the spaces around the input are gone before the key is
  // stored or sent.
  EXPECT_EQ(relay_->requests("/token")[0].header("authorization"), "Bearer vk_live_123");
  EXPECT_NE(log_text().find("Vesk key changed"), std::string::npos);
  EXPECT_EQ(log_text().find("vk_live_123"), std::string::npos);

  // The key and the token are still there; the relay's health alone turns the state to offline.
  relay_->set_healthy(false);
  EXPECT_EQ(account::cloud_status()["state"], "offline");
}

TEST_F(Cloud, blanks_clear_the_key_and_its_store_entry) {
  ASSERT_TRUE(account::cloud_set_key("vk_1"));
  // Blanks trim to nothing, so this takes the same way as an empty key: the store entry is
  // removed, not kept with an empty value.
  auto answer = account::cloud_set_key(" \t ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["state"], "nokey");
  EXPECT_EQ(credentials::account_session().store.get("veskkey"), std::nullopt);
  EXPECT_EQ(config::load_config().account_token, "");
}

TEST_F(Cloud, keys_with_control_or_non_ascii_characters_are_refused_and_nothing_changes) {
  ASSERT_TRUE(account::cloud_set_key("vk_good"));
  // The key travels in the Authorization header, where a line break would end the header and start
  // another. The refusal has to come before the store is written, so vk_good survives each try.
  for (const char* bad : {"vk\r\nX-Evil: 1", "vk\x01", "vk_é"}) {
    SCOPED_TRACE(bad);
    auto answer = account::cloud_set_key(bad);
    ASSERT_FALSE(answer);
    EXPECT_EQ(credentials::account_session().store.get("veskkey"), "vk_good");
  }
}

TEST_F(Cloud, a_failed_save_keeps_the_stored_key) {
  ASSERT_TRUE(account::cloud_set_key("vk_keep"));
  fs::remove(data_ / "config.json");
  fs::create_directories(data_ / "config.json" / "blocker");
  // Clearing touches both the file and the store. When the file cannot be saved, the store entry
  // must still be there, or the answer would report a failure while the key was already gone.
  auto answer = account::cloud_set_key("");
  ASSERT_FALSE(answer);
  EXPECT_EQ(credentials::account_session().store.get("veskkey"), "vk_keep");
  EXPECT_EQ(config::load_vesk_key(), "vk_keep");
}

}  // namespace
