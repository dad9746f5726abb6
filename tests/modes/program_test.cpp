// The test modes run as the program itself against the fake relay program;
// their outputs are pinned byte for byte (timings as digits).
#include <thread>

#include "history/history.h"
#include "main/modes.h"
#include "program.h"

namespace {

using modes_test::output_matches;
using modes_test::ProgramTest;
namespace fs = std::filesystem;

// Runs the program as a child in its test modes and compares what it prints with pinned text, in
// which {ms} and {s} stand for timings. Modes::run_cases writes fresh settings before each row,
// runs the program and matches the output. Rows of one test share a data folder, so a recording or
// history row left by one run is there for the next, while each fixture test starts with a new
// folder. Cases that need a living child or an unreachable relay are driven directly, and the last
// test calls the number parsers without a child.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string expected;
  // False writes settings without a key, for rows that expect "not signed in" or that show no
  // request is made.
  bool signed_in = true;
};

class Modes : public ProgramTest {
 protected:
  // The settings are rewritten for each row because a run keeps the key in a store that ends with
  // its process; without this the next row would be signed out. It also discards settings an
  // earlier row changed. Error rows expect status 0 like the others.
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      signed_in(c.signed_in);
      auto r = run(c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(output_matches(c.expected, r.out)) << "got:\n" << r.out << "expected:\n" << c.expected;
    }
  }
  // A log that can't be read gives an empty text, so a search in it fails the test rather than
  // stopping it.
  std::string log_text() const { return base::read_file(data / "vesk.log").value_or(""); }
};

// Shared by the rows that end in a plain upload: first the transcript, then the cleaned text,
// which the fake relay marks with "Tidy: ".
constexpr const char* kUploaded = "raw:  hello from the relay\ntext: Tidy: hello from the relay\nseconds: {s}\n";

// The raw line tells which path was taken: the stream yields "hello world" and the upload "hello
// from the relay". In the stalled row first_turn_ms is a dash because no turn arrived before the
// fallback. With --keep the output stops after the raw line.
TEST_F(Modes, try_runs_the_pipeline_on_a_recording) {
  std::string wav = speech().string();
  fs::path text_file = root() / "not-a-wav.txt";
  ASSERT_TRUE(base::atomic_write(text_file, "hello"));
  run_cases({
      {"upload and clean-up", {"--try", wav}, kUploaded},
      {"a failed stream needs the stream", {"--try", wav, "--fail-stream"}, kUploaded},
      {"context of process 0", {"--try", wav, "--with-context"}, std::string("context: None\n") + kUploaded},
      {"streaming",
       {"--try", wav, "--stream"},
       "via: stream\nraw:  hello world\ntext: Tidy: hello world\nlane: \nsession_ms: -\nengine: -\n"
       "connect_ms: {ms}\nfirst_turn_ms: {ms}\nkeyup_to_final_ms: {ms}\ntidy_ms: {ms}\ntotal_ms: {ms}\n"},
      {"a stalled stream falls back to the upload",
       {"--try", wav, "--stream", "--fail-stream"},
       "stream failed: commit timeout\nvia: fallback upload\nraw:  hello from the relay\n"
       "text: Tidy: hello from the relay\nlane: \nsession_ms: -\nengine: -\nconnect_ms: {ms}\nfirst_turn_ms: -\n"
       "keyup_to_final_ms: {ms}\ntidy_ms: {ms}\ntotal_ms: {ms}\n"},
      {"kept recording", {"--try", wav, "--keep"}, "raw:  hello from the relay\n"},
      {"missing file", {"--try", "/nonexistent/a.wav"}, "error: /nonexistent/a.wav: No such file or directory\n"},
      {"not a recording", {"--try", text_file.string()}, "error: not a WAV file\n"},
      {"no credential", {"--try", wav}, "error: speech service: not signed in\n", false},
  });
}

TEST_F(Modes, try_keeps_the_recording_only_with_keep) {
  signed_in();
  ASSERT_EQ(run({"--try", speech().string()}).status, 0);
  // Either no audio folder or an empty one will do.
  EXPECT_FALSE(fs::exists(data / "audio") && !fs::is_empty(data / "audio"));
  // The first run moved the key out of the settings file and its store is gone, so it has to be
  // written again.
  signed_in();
  ASSERT_EQ(run({"--try", speech().string(), "--keep"}).status, 0);
  ASSERT_TRUE(fs::exists(data / "audio"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "audio"), fs::directory_iterator()), 1);
  // The mode itself stores no row.
  auto rows = history::open_history(data)->prepare("select count(*) from history");
  // A count query yields one row even for an empty table, so a false step here means the query
  // itself failed.
  ASSERT_TRUE(rows->step().value());
  EXPECT_EQ(rows->int64(0), 0);
}

// Both counts can be worked out from the text: "hello there" is 11 characters once trimmed, and
// the answer has 11 for the opening tag, 17 for "Tidy: hello there" and 12 for the closing tag, 40
// in all. The tags stay in because this mode prints the reply as it came. Style and application
// leave the fake relay's answer unchanged.
TEST_F(Modes, tidy_sends_the_trimmed_text_alone) {
  fs::path padded = root() / "padded.txt";
  fs::path bad = root() / "bad.txt";
  ASSERT_TRUE(base::atomic_write(padded, "\n\n  hello there  \n\n"));
  // The last byte opens a two-byte UTF-8 character whose second byte is missing.
  ASSERT_TRUE(base::atomic_write(bad, "caf\xC3"));
  std::string answer = "tidy_ms: {ms}\nchars_in: 11\nchars_out: 40\ntext: <dictation>Tidy: hello there</dictation>\n";
  run_cases({
      {"trimmed text, no tag removal", {"--tidy", padded.string()}, answer},
      {"style and application", {"--tidy", padded.string(), "--style", "formal", "--app", "slack"}, answer},
      {"missing file", {"--tidy", "/nonexistent/t.txt"}, "error: /nonexistent/t.txt: No such file or directory\n"},
      {"not UTF-8", {"--tidy", bad.string()}, "error: " + bad.string() + ": stream did not contain valid UTF-8\n"},
      {"no credential", {"--tidy", padded.string()}, "error: not signed in\n", false},
  });
}

// The order matters: the signed-out run must fail first so that row 1 exists in the new history,
// and the first table row then signs in and retries it. "-0" is a valid number, 0, so it gets past
// the number check and fails on the recording instead. 9223372036854775808 is one more than a
// signed 64-bit value can hold.
TEST_F(Modes, retry_transcribes_a_failed_row_again) {
  // A kept recording whose transcription failed leaves a failed row with the recording.
  signed_in(false);
  auto failed = run({"--try", speech().string(), "--keep"});
  ASSERT_EQ(failed.out, "error: speech service: not signed in\n");
  run_cases({
      {"the failed row", {"--retry", "1"}, "text: Tidy: hello from the relay\n"},
      {"a row without recording", {"--retry", "-0"}, "error: the saved audio for that row is gone\n"},
      {"a sign alone", {"--retry", "+"}, "error: row id must be a number\n"},
      {"out of range", {"--retry", "9223372036854775808"}, "error: row id must be a number\n"},
      {"not a number", {"--retry", "1x"}, "error: row id must be a number\n"},
  });
}

// A well-formed number whose field can't be read is an ordinary answer, not an error; the error
// line is kept for text that is no number, such as a prefix without digits.
TEST_F(Modes, context_reads_the_field_of_a_process) {
  run_cases({
      {"hex", {"--context", "0x1F"}, "none (password field, not a text box, or unreadable) password=maybe\n"},
      {"prefix alone", {"--context", "0x"}, "error: hwnd must be a number\n"},
      {"foreign character", {"--context", "12g"}, "error: hwnd must be a number\n"},
  });
}

// The counts follow from the folder built here: two words, one snippet, one history row, and no
// replacements because the settings name none.
TEST_F(Modes, import_old_reports_counts_before_and_after) {
  fs::path older = root() / "case/older";
  fs::create_directories(older);
  ASSERT_TRUE(base::atomic_write(older / "config.json", R"({"words":["Larkfield","PT12"],"snippets":{"sig":"Best"}})"));
  {
    // The inner block closes this database before the program opens the same folder.
    auto db = history::open_history(older);
    ASSERT_TRUE(db);
    ASSERT_TRUE(history::history_insert(*db, "slack", "one", 1.0, "One.", ""));
  }
  // Derived from XDG_DATA_HOME as SetUp sets it. The folder is not created, so the error text
  // reveals which path the mode picks when none is given.
  fs::path xdg_older = home / ".local/share/Vesk";
  std::string missing = (root() / "case/none").string();
  run_cases({
      {"a given folder",
       {"--import-old", older.string()},
       "migrated from " + older.string() + "\ninto " + data.string() +
           "\nbefore: words 0, replacements 0, snippets 0, history rows 0"
           "\nafter:  words 2, replacements 0, snippets 1, history rows 1\n"},
      {"a folder without settings",
       {"--import-old", missing},
       "error: " + missing + "/config.json: No such file or directory\n"},
      {"the older installation's folder",
       {"--import-old"},
       "error: " + xdg_older.string() + "/config.json: No such file or directory\n"},
  });
  // Read once after all three runs, so it holds the lines of the success and of the failures. The
  // searched texts begin with a blank because each follows a prefix on its line.
  std::string log = log_text();
  EXPECT_NE(log.find(" migrated from " + older.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" import-old before: words 0, replacements 0, snippets 0, history rows 0; after: words 2, "
                     "replacements 0, snippets 1, history rows 1\n"),
            std::string::npos);
  EXPECT_NE(log.find(" import-old failed: " + missing + "/config.json: No such file or directory\n"),
            std::string::npos);
}

// The blanks show what is kept: selection and instruction are printed exactly as given, while the
// rewrite of " hi there " keeps the leading blank and loses the trailing one.
TEST_F(Modes, polish_rewrite_prints_the_selection_instruction_and_rewrite) {
  run_cases({
      {"selection kept as given, instruction trimmed",
       {"--polish-demo", " hi there ", "--instruction", "  shorter  "},
       "selected:     hi there \ninstruction:   shorter  \npolished:    Polish:  hi there\nseconds: {s}\n"},
      {"instruction first", {"--instruction", "formal", "--polish-demo", "hello"},
       "selected:    hello\ninstruction: formal\npolished:    Polish: hello\nseconds: {s}\n"},
      {"no credential", {"--polish-demo", "hello", "--instruction", "formal"}, "error: not signed in\n", false},
  });
}

TEST_F(Modes, test_edit_prints_zero_and_waits) {
  // A Child is used because run waits for the program to end, and this mode does not end by
  // itself. Its destructor stops the process.
  modes_test::Child child({program(), "--test-edit"});
  EXPECT_EQ(child.line(), "0\n");
  // Reading the line proves that the program started; the pause then gives it time to exit if it
  // were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(child.running());
}

// Candidates are printed before the relay is asked, so they appear even when the request fails. A
// change of case alone gives no candidate, and that row runs signed out without an error, which
// shows that no request was made. Lists are printed with JSON escapes, so a quote or backslash
// inside a word stays unambiguous.
TEST_F(Modes, learn_prints_the_candidates_and_what_the_relay_accepted) {
  // Grows to 100000 bytes, 20000 times "word ". The differing name comes after that, beyond the
  // cap, so no difference is found.
  std::string many_words;
  while (many_words.size() < 100000) many_words += "word ";
  run_cases({
      {"candidates and an accepted list",
       {"--learn", "Ask Jon and kirsten today", "Ask John and kristen today"},
       "candidates: [\"John\", \"kristen\"]\nrelay accepted: [\"John\"]\n"},
      {"no candidate, no request", {"--learn", "Hello Jon", "Hello JON"}, "candidates: []\n", false},
      {"a failing relay", {"--learn", "Hello Jon", "Hello John"}, "candidates: [\"John\"]\nerror: not signed in\n",
       false},
      {"a word holding a quote and a backslash",
       {"--learn", "Hi Jon there", "Hi Jo\"h\\n there"},
       "candidates: [\"Jo\\\"h\\\\n\"]\nrelay accepted: [\"Jo\\\"h\\\\n\"]\n"},
      {"oversized texts are capped", {"--learn", many_words + "Jon", many_words + "John"}, "candidates: []\n"},
  });
  // A relay that cannot be reached.
  ::setenv("VESK_RELAY_URL", "https://127.0.0.1:1", 1);
  // Signed in, so that the error comes from the connection and not from a missing key.
  signed_in();
  auto unreachable = run({"--learn", "Hello Jon", "Hello John"});
  // Just the start is pinned, as the rest is the wording of the connection error.
  EXPECT_TRUE(unreachable.out.starts_with("candidates: [\"John\"]\nerror: ")) << unreachable.out;
}

// --update-demo wins over --hub-demo, and the run ends with status 0 and no output.
TEST_F(Modes, modes_of_later_subsystems_and_the_update_demo_print_nothing) {
  run_cases({
      {"update demo", {"--hub-demo", "--update-demo"}, ""},
  });
}

// Both parsers take decimal digits with one optional sign, but hexadecimal needs the 0x prefix and
// works for process ids alone: "0x1F" is 16 + 15 = 31 there and no row id, and "1F" is neither.
// For process ids the prefix may be repeated, and a sign may follow it, as in "0x-1F" for -31. A
// value past the 64-bit range gives no number instead of wrapping or being clamped.
TEST(ArgumentNumbers, row_and_process_ids) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> row;
    std::optional<std::int64_t> process;
  } cases[] = {
      {"12", 12, 12},
      {"-0", 0, 0},
      {"+7", 7, 7},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"0x1F", std::nullopt, 31},
      {"0x0x1f", std::nullopt, 31},
      {"0x-1F", std::nullopt, -31},
      {"0x", std::nullopt, std::nullopt},
      {"0xG", std::nullopt, std::nullopt},
      {"1F", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvel::parse_row_id(c.text), c.row);
    EXPECT_EQ(orvel::parse_process_id(c.text), c.process);
  }
}

}  // namespace
