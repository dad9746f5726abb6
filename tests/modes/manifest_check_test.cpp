// "--check-manifest FILE" through the program: one line, status 0, byte for byte.
#include "base/json.h"
#include "program.h"

namespace {

using base::Json;
using modes_test::ProgramTest;
namespace fs = std::filesystem;

// Builds update manifests as JSON, alters a detail and checks the exact line the program prints
// about it. The starting point is good_manifest; the with helpers return changed copies of it,
// which dump and dated turn into file text. A Case carries that text to CheckManifest::run_cases,
// which writes it to disk and runs the program on it. Since the rest of the manifest stays good,
// the printed line can be traced to the altered detail.
constexpr const char* kSig = "dW50cnVzdGVkIGNvbW1lbnQ=";

// The folder has to suit the platform key the entry is stored under: linux for linux-x86_64,
// windows for windows-x86_64 and mac for both darwin keys. Another pairing makes the manifest fail
// on its URL.
Json entry(std::string folder) {
  return Json{{"url", "https://updates.orvel.app/" + folder + "/orvel-1.0.0"}, {"signature", kSig}};
}

// Unchanged, this yields "manifest ok: 1.0.0". It lists a single platform, so a test that spoils
// the linux entry leaves no good one beside it.
Json good_manifest() {
  return Json{{"version", "1.0.0"},
              {"notes", "Fixes"},
              {"pub_date", "2026-01-02T03:04:05Z"},
              {"platforms", Json{{"linux-x86_64", entry("linux")}}}};
}

// Works on its own copy, so the caller's document stays as it was. The key is added or replaced,
// never removed: passing nullptr stores a JSON null, and a row that needs the key gone must erase
// it instead.
Json with(Json doc, const std::string& key, Json value) {
  doc[key] = std::move(value);
  return doc;
}
Json with_platforms(Json platforms) { return with(good_manifest(), "platforms", std::move(platforms)); }
// Starts from a fresh good entry, so a row with a bad url still has a good signature and the other
// way round. The result lists linux-x86_64 alone.
Json with_linux(const std::string& key, Json value) {
  Json e = entry("linux");
  e[key] = std::move(value);
  return with_platforms(Json{{"linux-x86_64", e}});
}

struct Case {
  const char* name;
  std::string text;  // the file's bytes
  // Includes the line feed, and is compared with the whole output, so a second line would fail the
  // row too.
  std::string line;  // what the program prints
};

class CheckManifest : public ProgramTest {
 protected:
  // Rewrites the same file for each row; its folder exists because the fixture's SetUp has made
  // the data folder beside it. The surplus word shows that further arguments change nothing.
  // Status 0 is expected for rejected manifests too, so the verdict is in the text alone.
  std::string check(const std::string& bytes) {
    fs::path file = root() / "case/latest.json";
    EXPECT_TRUE(base::atomic_write(file, bytes));
    auto r = run({"--check-manifest", file.string(), "ignored"});
    EXPECT_EQ(r.status, 0);
    return r.out;
  }
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(check(c.text), c.line);
    }
  }
};

// Rows whose bytes are not valid JSON or UTF-8 can't come from here and are written as literals.
std::string dump(const Json& j) { return j.dump(); }
// The date travels as a JSON string, so a line feed in it is escaped in the file and is back in
// the value once parsed. That is how the trailing line feed rows reach the date check.
std::string dated(const std::string& date) { return dump(with(good_manifest(), "pub_date", date)); }

TEST_F(CheckManifest, a_missing_file_prints_the_system_error_and_touches_nothing) {
  // The data folder is pointed at a path that does not exist, so a run that created it would be
  // noticed below. SetUp sets the variable afresh for the next test.
  fs::path untouched = root() / "case/untouched";
  ::setenv("VESK_DATA_DIR", untouched.c_str(), 1);
  std::string missing = (root() / "case/none.json").string();
  auto r = run({"--check-manifest", missing});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "manifest error: " + missing + ": No such file or directory\n");
  // A folder exists but can't be read as a file, which gives a different system error from a
  // missing path.
  r = run({"--check-manifest", (root() / "case").string()});
  EXPECT_EQ(r.out, "manifest error: " + (root() / "case").string() + ": Is a directory\n");
  EXPECT_FALSE(fs::exists(untouched));
  // HOME and XDG_DATA_HOME both point into this folder, which SetUp left empty, so stray files
  // written there would show.
  EXPECT_TRUE(fs::is_empty(home));
}

// The date is checked for its shape, not its meaning: month 13 passes, while a lower-case t or an
// offset without a colon fails. Notes may be empty but must be a string. The version is printed
// back whole, build metadata included, and 0.1.0 is not refused for being old. In the bad JSON row
// the text ends after 11 characters, hence column 11.
TEST_F(CheckManifest, document_version_and_date_rules) {
  run_cases({
      {"bad JSON", "{\"version\":", "manifest error: invalid JSON at line 1 column 11\n"},
      {"not UTF-8", "{\"version\":\"1.0.0\xff\"}", "manifest error: stream did not contain valid UTF-8\n"},
      {"an array", "[1, 2]", "manifest error: no version\n"},
      {"a string", "\"1.0.0\"", "manifest error: no version\n"},
      {"a numeric version", dump(with(good_manifest(), "version", 1)), "manifest error: no version\n"},
      {"a leading v", dump(with(good_manifest(), "version", "v1.0.0")),
       "manifest error: bad version: major version is not a number: \"v1\"\n"},
      {"two parts", dump(with(good_manifest(), "version", "1.0")),
       "manifest error: bad version: expected major.minor.patch, found 2 parts\n"},
      {"no date", dump(with(good_manifest(), "pub_date", nullptr)), "manifest error: no pub_date\n"},
      {"lower-case t", dated("2026-01-02t03:04:05Z"), "manifest error: pub_date is not RFC 3339\n"},
      {"lower-case z", dated("2026-01-02T03:04:05z"), "manifest error: pub_date is not RFC 3339\n"},
      {"offset without colon", dated("2026-01-02T03:04:05+0100"), "manifest error: pub_date is not RFC 3339\n"},
      {"trailing line feed", dated("2026-01-02T03:04:05Z\n"), "manifest error: pub_date is not RFC 3339\n"},
      {"trailing CR LF", dated("2026-01-02T03:04:05Z\r\n"), "manifest error: pub_date is not RFC 3339\n"},
      {"nine fraction digits", dated("2026-01-02T03:04:05.123456789+01:00"), "manifest ok: 1.0.0\n"},
      {"month 13", dated("2026-13-02T03:04:05Z"), "manifest ok: 1.0.0\n"},
      {"Arabic-Indic digits", dated("\u0662\u0660\u0662\u0666-\u0660\u0661-\u0660\u0662T\u0660\u0663:\u0660\u0664:"
                                    "\u0660\u0665Z"),
       "manifest ok: 1.0.0\n"},
      {"no notes", dump(with(good_manifest(), "notes", false)), "manifest error: no notes\n"},
      {"empty notes", dump(with(good_manifest(), "notes", "")), "manifest ok: 1.0.0\n"},
      {"build metadata kept", dump(with(good_manifest(), "version", "1.2.3-rc.1+build.07")),
       "manifest ok: 1.2.3-rc.1+build.07\n"},
      {"an older release", dump(with(good_manifest(), "version", "0.1.0")), "manifest ok: 0.1.0\n"},
  });
}

// Entries for other platforms are checked as well, so one bad mac URL spoils a manifest whose
// windows entry is good. A null entry counts as absent and an unknown key does not count at all,
// but a string entry is present and fails for want of a url. In the order row both entries lack a
// url and darwin-x86_64 is the one reported, so it comes before linux-x86_64.
TEST_F(CheckManifest, platform_entries_in_table_order) {
  // Erased rather than set to null, to cover a key that is truly absent; the empty object has a
  // row of its own.
  Json no_platforms = good_manifest();
  no_platforms.erase("platforms");
  Json bad_url = entry("mac");
  bad_url["url"] = "https://updates.orvel.app/windows/orvel";
  run_cases({
      {"platforms missing", dump(no_platforms), "manifest error: no platform in the manifest\n"},
      {"platforms empty", dump(with_platforms(Json::object())), "manifest error: no platform in the manifest\n"},
      {"platforms an array", dump(with_platforms(Json::array({entry("linux")}))),
       "manifest error: no platform in the manifest\n"},
      {"only an unknown key", dump(with_platforms(Json{{"freebsd-x86_64", entry("linux")}})),
       "manifest error: no platform in the manifest\n"},
      {"this platform alone", dump(good_manifest()), "manifest ok: 1.0.0\n"},
      {"a null entry is skipped", dump(with_platforms(Json{{"windows-x86_64", nullptr}, {"linux-x86_64", entry("linux")}})),
       "manifest ok: 1.0.0\n"},
      {"only null entries", dump(with_platforms(Json{{"darwin-x86_64", nullptr}})),
       "manifest error: no platform in the manifest\n"},
      {"a string entry", dump(with_platforms(Json{{"darwin-x86_64", "https://updates.orvel.app/mac/x"}})),
       "manifest error: no url for darwin-x86_64\n"},
      {"a number url", dump(with_linux("url", 7)), "manifest error: no url for linux-x86_64\n"},
      {"url equal to the prefix", dump(with_linux("url", "https://updates.orvel.app/linux/")), "manifest ok: 1.0.0\n"},
      {"the other folder word", dump(with_linux("url", "https://updates.orvel.app/mac/orvel")),
       "manifest error: the installer URL must be https://updates.orvel.app/linux/...\n"},
      {"case counts", dump(with_linux("url", "https://Updates.orvel.app/linux/orvel")),
       "manifest error: the installer URL must be https://updates.orvel.app/linux/...\n"},
      {"a bad second entry",
       dump(with_platforms(Json{{"windows-x86_64", entry("windows")}, {"darwin-aarch64", bad_url},
                                {"darwin-x86_64", entry("mac")}})),
       "manifest error: the installer URL must be https://updates.orvel.app/mac/...\n"},
      {"table order, not file order",
       dump(with_platforms(Json{{"linux-x86_64", Json::object()}, {"darwin-x86_64", "x"}})),
       "manifest error: no url for darwin-x86_64\n"},
      {"all four", dump(with_platforms(Json{{"windows-x86_64", entry("windows")}, {"darwin-aarch64", entry("mac")},
                                            {"darwin-x86_64", entry("mac")}, {"linux-x86_64", entry("linux")}})),
       "manifest ok: 1.0.0\n"},
  });
}

// Blanks are trimmed at both ends, the wide blank U+3000 included, but not inside. The length must
// be a multiple of four and not zero: "abcdef" has six characters and fails. "ab-d" has the right
// length, so its minus alone is to blame. A null value reads as no signature, whereas an empty
// string is reported as not base64.
TEST_F(CheckManifest, signature_rules) {
  run_cases({
      {"missing", dump(with_linux("signature", nullptr)), "manifest error: no signature\n"},
      {"blanks around it", dump(with_linux("signature", std::string(" \n\t") + kSig + "\r\n\u3000")),
       "manifest ok: 1.0.0\n"},
      {"empty", dump(with_linux("signature", "")), "manifest error: signature is not base64\n"},
      {"blanks alone", dump(with_linux("signature", "  \n ")), "manifest error: signature is not base64\n"},
      {"six characters", dump(with_linux("signature", "abcdef")), "manifest error: signature is not base64\n"},
      {"URL-safe minus", dump(with_linux("signature", "ab-d")), "manifest error: signature is not base64\n"},
      {"URL-safe underscore", dump(with_linux("signature", "ab_d")), "manifest error: signature is not base64\n"},
      {"a blank inside", dump(with_linux("signature", "ab d")), "manifest error: signature is not base64\n"},
      {"padding anywhere", dump(with_linux("signature", "a=b=")), "manifest ok: 1.0.0\n"},
  });
}

}  // namespace
