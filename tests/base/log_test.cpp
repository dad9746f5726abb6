#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder with HOME and XDG_DATA_HOME pointing into it, and the working
// directory moved there; everything is put back afterwards.
class LogAndFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-log-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so root may be taken from tmpl
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    for (const char* name : {"VESK_DATA_DIR", "HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // unset variable is kept as nullopt, apart from one set to an empty string, so TearDown can
      // unset it again.
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    old_cwd = fs::current_path();
    fs::create_directory(root / "home");
    fs::create_directory(root / "cwd");
    fs::current_path(root / "cwd");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("VESK_DATA_DIR");
  }
  void TearDown() override {
    // Leave the scratch folder first, since remove_all below deletes the directory the process is
    // standing in.
    fs::current_path(old_cwd);
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root);
  }
  static std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }
  // Gives the permission bits alone, without the file type, and 0 when stat fails, so a missing
  // file cannot match 0600 or 0700.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path root, old_cwd;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LogAndFolder, the_data_folder_follows_the_environment) {
  struct Row {
    const char* name;
    std::optional<std::string> vesk;  // relative to root
    std::optional<std::string> xdg;
    fs::path expected;  // relative to root
    // False where SetUp has already made the folder: its mode then comes from the umask, not from
    // data_dir.
    bool created = true;
  };
  // Paths compare element by element, so "t/u/" differs from "t/u" and that row also demands that
  // the trailing slash survives.
  const Row rows[] = {
      {"forced existing folder", "home", std::nullopt, "home", false},
      {"forced deep folder", "a/b/c/d", std::nullopt, "a/b/c/d"},
      {"forced with a trailing slash", "t/u/", std::nullopt, "t/u/"},
      {"xdg data home", std::nullopt, "xdg", "xdg/Orvel"},
      {"home fallback", std::nullopt, std::nullopt, "home/.local/share/Orvel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets or unsets both variables, otherwise a value from the row before would decide
    // the result. HOME stays at root/home throughout.
    row.vesk ? (void)::setenv("VESK_DATA_DIR", (root / *row.vesk).c_str(), 1) : (void)::unsetenv("VESK_DATA_DIR");
    row.xdg ? (void)::setenv("XDG_DATA_HOME", (root / *row.xdg).c_str(), 1) : (void)::unsetenv("XDG_DATA_HOME");
    fs::path got = base::data_dir();
    EXPECT_EQ(got, root / row.expected);
    EXPECT_TRUE(fs::is_directory(got));
    if (row.created) {
      EXPECT_EQ(mode_of(got), 0700u);
    }
  }
}

TEST_F(LogAndFolder, a_forced_folder_creates_nothing_under_home) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  base::log_line("hello");
  EXPECT_TRUE(fs::exists(root / "data/vesk.log"));
  EXPECT_TRUE(fs::is_empty(root / "home"));
}

TEST_F(LogAndFolder, an_empty_forced_folder_is_the_working_directory) {
  ::setenv("VESK_DATA_DIR", "", 1);
  // Set but empty is not the same as unset: the path comes back empty instead of falling back to
  // HOME, and the log name then resolves against the working directory.
  EXPECT_EQ(base::data_dir(), fs::path());
  base::log_line("here");
  EXPECT_TRUE(read(root / "cwd/vesk.log").ends_with(" here\n"));
  EXPECT_TRUE(fs::is_empty(root / "home"));
}

TEST_F(LogAndFolder, log_lines_carry_the_time_and_stay_one_physical_line) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::log_line("paste: first\nsecond line");
  base::log_line("");
  std::string text = read(root / "data/vesk.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("([1-9][0-9]*) paste: first\\?second line\n([1-9][0-9]*) \n")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), before + 5);
  EXPECT_EQ(mode_of(root / "data/vesk.log"), 0600u);
}

TEST_F(LogAndFolder, a_deleted_log_is_created_again_with_only_the_new_line) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  base::log_line("old");
  // The folder goes as well as the file, so the second call has to create both again.
  fs::remove_all(root / "data");
  base::log_line("new");
  std::string text = read(root / "data/vesk.log");
  EXPECT_TRUE(text.ends_with(" new\n")) << text;
  EXPECT_EQ(text.find("old"), std::string::npos);
}

TEST_F(LogAndFolder, lines_from_many_threads_never_interleave) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  constexpr int kThreads = 6, kLines = 150;
  {
    // The jthreads join at the end of this block, so the file is read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) base::log_line(body);
      });
    }
  }
  std::string text = read(root / "data/vesk.log");
  // One letter plus 199 repeats of it makes the 200 of a body; a mixed line fails. The range a-f
  // fits six threads, so raising kThreads means widening it.
  std::regex line_re("[0-9]+ ([a-f])\\1{199}");
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line_re)) << "line " << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Outside texts reach the log: each case gives exactly one capped, masked line.
TEST_F(LogAndFolder, hostile_messages_give_one_capped_masked_line) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  const std::string key = "vk-live-0123456789abcdef";
  base::add_log_secret(key);
  base::add_log_secret("abc");  // too short to mask: ordinary words would go
  base::add_log_secret("at-registered-42/x");
  struct Row {
    const char* name;
    std::string message;
    std::string expected;  // the whole message part of the line
  };
  const std::string mb(1 << 20, 'x');
  const Row rows[] = {
      {"a forged line", "relay answered 500 oops\r\n1700000000 forged", "relay answered 500 oops??1700000000 forged"},
      {"a NUL and escapes", std::string("path a\0b\x1b[31m\x7f", 14), "path a?b?[31m?"},
      {"a megabyte", "relay answered 500 " + mb,
       "relay answered 500 " + std::string(base::kLogLineChars - 19, 'x') + std::string(base::kLogCutMarker)},
      {"an echoed bearer value", "relay answered 400 got Authorization: Bearer " + key + "\nnext",
       "relay answered 400 got Authorization: Bearer [hidden]?next"},
      {"an unknown bearer value", R"(echo {"h":"Bearer tok.en-1"} end)", R"(echo {"h":"Bearer [hidden]"} end)"},
      {"the key anywhere", "key=" + key + "&abc=1", "key=[hidden]&abc=1"},
      {"a lower-case bearer", "relay answered 400 authorization: bearer at-unknown-77 ok",
       "relay answered 400 authorization: bearer [hidden] ok"},
      {"the key in capitals", "echo VK-LIVE-0123456789ABCDEF end", "echo [hidden] end"},
      {"a bare registered token", "echo at-registered-42/x end", "echo [hidden] end"},
      {"a token percent-encoded", "echo at-registered-42%2Fx end", "echo [hidden] end"},
      {"a refresh token member", R"(echo {"refresh_token": "rt-unknown-1", "n": 2})",
       R"(echo {"refresh_token": "[hidden]", "n": 2})"},
      {"an e-mailed code member cut short", R"(echo {"email":"a@b.c","code":"123)",
       R"(echo {"email":"a@b.c","code":"[hidden])"},
      {"an escaped echo", R"(echo "{\"refresh_token\":\"rt-esc-1\"}")", R"(echo "{\"refresh_token\":\"[hidden]\"}")"},
      {"a form field", "refresh_token=rt-form-1&x=1", "refresh_token=[hidden]&x=1"},
      {"ordinary words stay", R"(hotkey=alt "mode": "account" code 400)", R"(hotkey=alt "mode": "account" code 400)"},
      {"invalid UTF-8", "caf\xc3 \xff ok \xc3\xa9", "caf? ? ok \xc3\xa9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root / "data/vesk.log");
    base::log_line(row.message);
    std::string text = read(root / "data/vesk.log");
    ASSERT_TRUE(text.ends_with('\n'));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.substr(text.find(' ') + 1), row.expected + "\n");
    EXPECT_EQ(text.find(key), std::string::npos);
  }
}

TEST(MaskTexts, what_was_sent_goes_in_every_place_and_form_it_is_echoed) {
  const std::vector<std::string> sent = {"my private transcript", "short"};
  auto is_text = [](std::string_view name) { return name == "text" || name == "selected"; };
  struct Row {
    const char* name;
    std::string echo;
    std::string expected;
  };
  const Row rows[] = {
      {"whole", "bad body: my private transcript!", "bad body: [hidden]!"},
      {"in its member, cut by the relay", R"(bad {"text":"my private tr)", R"(bad {"text":"[hidden])"},
      {"another sent member", R"(bad {"selected": "pick"})", R"(bad {"selected": "[hidden]"})"},
      {"short texts stay unless in their member", "short words", "short words"},
      {"nothing sent", "plain error", "plain error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::mask_texts(row.echo, sent, is_text), row.expected);
  }
}

TEST_F(LogAndFolder, a_linked_log_writes_to_the_persons_file_and_stays_a_link) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  fs::create_directories(root / "data");
  const fs::path kept = root / "kept.log";
  fs::create_symlink(kept, root / "data/vesk.log");  // a name still free: the first line makes it
  base::log_line("first");
  base::log_line("second");
  EXPECT_EQ(fs::symlink_status(root / "data/vesk.log").type(), fs::file_type::symlink);
  const std::string text = read(kept);
  EXPECT_NE(text.find(" first\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" second\n"), std::string::npos) << text;
  EXPECT_EQ(mode_of(kept), 0600u);
}

TEST_F(LogAndFolder, the_log_rotates_before_its_cap_keeping_one_older_file) {
  ::setenv("VESK_DATA_DIR", (root / "data").c_str(), 1);
  const std::string body(900, 'r');
  // With a ten-digit time, a space and the line break, a line has 912 bytes, so this many lines
  // force at least two rotations and the check for vesk.log.2 means something.
  const std::uint64_t lines = base::kLogRotateBytes / 900 * 2 + 100;  // over two caps' worth
  for (std::uint64_t i = 0; i < lines; ++i) base::log_line(body);
  const fs::path log = root / "data/vesk.log";
  EXPECT_LE(fs::file_size(log), base::kLogRotateBytes);
  EXPECT_LE(fs::file_size(root / "data/vesk.log.1"), base::kLogRotateBytes);
  // Rotation has to wait until the next line would not fit; the 2000 bytes leave room for about
  // two lines.
  EXPECT_GT(fs::file_size(root / "data/vesk.log.1"), base::kLogRotateBytes - 2000);
  EXPECT_FALSE(fs::exists(root / "data/vesk.log.2"));
  EXPECT_EQ(mode_of(root / "data/vesk.log.1"), 0600u);
  EXPECT_TRUE(read(log).ends_with(body + "\n"));
}

TEST(LogText, outside_texts_are_cut_and_cleaned_before_they_are_shown) {
  EXPECT_EQ(base::clip_outside_text("short\r\ntext"), "short??text");
  std::string long_text(5000, 'e');
  EXPECT_EQ(base::clip_outside_text(long_text),
            std::string(base::kOutsideTextChars, 'e') + std::string(base::kLogCutMarker));
  // Characters, not bytes: a cut never splits a UTF-8 sequence.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  std::string cut = base::clip_outside_text(accents, 10);
  EXPECT_EQ(cut, accents.substr(0, 20) + std::string(base::kLogCutMarker));
}

TEST(LogFormat, times_before_1970_are_written_as_zero) {
  // A negative time is clamped, so the line still starts with plain digits.
  EXPECT_EQ(base::format_log_line(-86400, "early"), "0 early\n");
  EXPECT_EQ(base::format_log_line(0, "x"), "0 x\n");
  EXPECT_EQ(base::format_log_line(1800000000, "a b"), "1800000000 a b\n");
}

}  // namespace
