// The program against hostile relays: replies and speech frames nested far
// too deep, and 3 MB error texts that forge lines and echo the credential. The
// process lives, answers an error or falls back, and keeps the stored files.
#include <algorithm>
#include <memory>

#include "base/json.h"
#include "program.h"

namespace {

using modes_test::ProgramTest;
using modes_test::RelayProgram;
namespace fs = std::filesystem;

class Hostile : public ProgramTest {
 protected:
  void use_relay(const RelayProgram& r) {
    ASSERT_TRUE(r.ready());
    ::setenv("VESK_RELAY_URL", r.url().c_str(), 1);
    ::setenv("VESK_CA_FILE", r.ca().c_str(), 1);
  }
};

TEST_F(Hostile, the_modes_live_through_deep_json_and_huge_errors) {
  struct Case {
    const char* name;
    const char* garbage;
    std::vector<std::string> args;
    std::string expected_start;
  };
  fs::path text = root() / "hostile.txt";
  ASSERT_TRUE(base::atomic_write(text, "hello there"));
  const Case cases[] = {
      {"a deep tidy reply", "deep-json", {"--tidy", text.string()}, "error: "},
      {"a deep transcript reply", "deep-json", {"--try", speech().string()}, "error: speech service: "},
      {"deep speech-socket frames", "deep-frames", {"--try", speech().string(), "--stream"}, "stream failed: "},
      {"a 3 MB tidy error", "big-error", {"--tidy", text.string()}, "error: relay answered 500 overloaded??"},
      {"a 3 MB transcript error",
       "big-error",
       {"--try", speech().string()},
       "error: speech service: relay answered 500"},
  };
  const std::string settings = R"({"account_token": "vk-test-hostile-key", "user_name": "Ada", "words": ["Orvel"]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProgram relay({"--garbage", c.garbage});
    use_relay(relay);
    std::error_code ec;
    fs::remove(data / "vesk.log", ec);
    ASSERT_TRUE(base::atomic_write(data / "config.json", settings));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.expected_start)) << r.out.substr(0, 400);
    EXPECT_EQ(r.out.find("vk-test-hostile-key"), std::string::npos);
    EXPECT_LT(r.out.size(), 4000u);
    std::string log = base::read_file(data / "vesk.log").value_or("");
    EXPECT_EQ(log.find("vk-test-hostile-key"), std::string::npos);
    EXPECT_EQ(log.find("\n1700000000 forged"), std::string::npos);  // no line was forged
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      EXPECT_LT(end - start, 1100u) << "a log line of " << end - start << " bytes";
      EXPECT_NE(log.substr(start, end - start).find(' '), std::string::npos);
      start = end + 1;
    }
    // The settings are the person's still: the key moved into the store, the rest kept.
    auto saved = base::parse_json(base::read_file(data / "config.json").value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["user_name"], "Ada");
    EXPECT_EQ((*saved)["words"], base::Json::array({"Orvel"}));
  }
}

// A relay that echoes every request in a 3 MB error with terminal escapes: what the
// modes print and log is one cleaned, cut line with no key, code or transcript in it.
TEST_F(Hostile, an_echoing_relay_gets_nothing_sent_onto_the_terminal_or_into_the_log) {
  RelayProgram relay({"--garbage", "echo-error"});
  use_relay(relay);
  fs::path text = root() / "said.txt";
  ASSERT_TRUE(base::atomic_write(text, "my very private transcript"));
  ASSERT_TRUE(base::atomic_write(data / "config.json", R"({"account_token": "vk-test-echoed-key"})"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_start;
  };
  const Case cases[] = {
      {"a clean-up", {"--tidy", text.string()}, "error: relay answered 400 bad request ?]0;owned??[2J"},
      {"a code request", {"--signin", "a@b.c"}, "error: email bad request ?]0;owned??[2J"},
      {"a verification", {"--signin", "a@b.c", "314159"}, "error: wrong bad request ?]0;owned??[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(data / "vesk.log", ec);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.expected_start)) << r.out.substr(0, 400);
    EXPECT_LT(r.out.size(), 2000u);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out.substr(0, 400);
    std::string log = base::read_file(data / "vesk.log").value_or("");
    for (const std::string& shown : {r.out, log}) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos);
      for (const char* secret : {"vk-test-echoed-key", "314159", "private transcript"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown.substr(0, 600);
      }
    }
  }
}

}  // namespace
