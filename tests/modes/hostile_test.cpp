// The program against hostile relays: replies and speech frames nested far
// too deep, and 3 MB error texts that forge lines and echo the credential. The
// process lives, answers an error or falls back, and keeps the stored files.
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
      {"a 3 MB transcript error", "big-error", {"--try", speech().string()}, "error: speech service: relay answered 500"},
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

}  // namespace
