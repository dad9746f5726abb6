#pragma once
// Runs the orvel program as a child against the fake relay program, in a
// private data folder and home, with speech recordings made by espeak-ng and sox.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"

namespace modes_test {

namespace fs = std::filesystem;

inline fs::path binary_dir() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  if (dir) return dir;
  // Run by hand: the test program sits in <build>/tests.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

// A child program whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> cargv;
      for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line with its line feed, or none at the end of the output.
  std::optional<std::string> line() {
    char buf[4096];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return std::nullopt;
    return std::string(buf);
  }
  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The fake relay program, serving until the suite ends.
class RelayProgram {
 public:
  // extra: e.g. {"--garbage", "deep-json"}
  explicit RelayProgram(std::vector<std::string> extra = {}) : child_(with_program(std::move(extra))) {
    while (url_.empty() || ca_.empty()) {
      auto l = child_.line();
      if (!l) return;
      if (l->ends_with('\n')) l->pop_back();
      if (l->starts_with("url ")) url_ = l->substr(4);
      if (l->starts_with("ca ")) ca_ = l->substr(3);
    }
  }
  bool ready() const { return !url_.empty() && !ca_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& ca() const { return ca_; }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), (binary_dir() / "tests/orvel-fake-relay").string());
    return args;
  }
  Child child_;
  std::string url_, ca_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

// One expected output: "{ms}" stands for whole milliseconds, "{s}" for seconds
// with one decimal; every other byte must match exactly.
inline bool output_matches(const std::string& expected, const std::string& actual) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::size_t at = 0;
  while (at < expected.size()) {
    std::size_t ms = expected.find("{ms}", at), s = expected.find("{s}", at);
    std::size_t next = std::min(ms, s);
    pattern += std::regex_replace(expected.substr(at, next - at), special, R"(\$&)");
    if (next == std::string::npos) break;
    pattern += next == ms ? "[0-9]+" : "[0-9]+\\.[0-9]";
    at = next + (next == ms ? 4 : 3);
  }
  return std::regex_match(actual, std::regex(pattern));
}

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new RelayProgram();
    std::string tmpl = (fs::temp_directory_path() / "orvel-modes-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) root_ = tmpl;
    speech_ = root_ / "speech.wav";
    fs::path raw = root_ / "speech-22k.wav";
    auto said = base::run_program({"espeak-ng", "-w", raw.string(), "hello from orvel"});
    if (said && said->exit_code == 0) {
      (void)base::run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", speech_.string()});
    }
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(relay_ && relay_->ready()) << "the fake relay program did not start";
    ASSERT_TRUE(fs::exists(speech_)) << "espeak-ng and sox did not make the recording";
    std::error_code ec;
    fs::remove_all(root_ / "case", ec);
    data = root_ / "case/data";
    home = root_ / "case/home";
    fs::create_directories(data);
    fs::create_directories(home);
    ::setenv("VESK_RELAY_URL", relay_->url().c_str(), 1);
    ::setenv("VESK_CA_FILE", relay_->ca().c_str(), 1);
    ::setenv("VESK_DATA_DIR", data.c_str(), 1);
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    ::setenv("VESK_PLATFORM", "sim", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("VESK_INSTANCE_TAG");
  }

  // The memory credential store lives for one process: every run gets the key from the file.
  void signed_in(bool with_key = true) const {
    ASSERT_TRUE(base::atomic_write(data / "config.json", with_key ? R"({"account_token": "vk-test"})" : "{}"));
  }

  static RunResult run(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    args.insert(args.begin(), program());
    auto r = base::run_program(args, {.capture_stdout = true, .timeout = timeout});
    if (!r) return {-1, r.error()};
    return {r->exit_code, r->out};
  }

  static std::string program() { return (binary_dir() / "orvel").string(); }
  static const fs::path& speech() { return speech_; }
  static const fs::path& root() { return root_; }

  fs::path data, home;

 private:
  static inline RelayProgram* relay_ = nullptr;
  static inline fs::path root_;
  static inline fs::path speech_;
};

}  // namespace modes_test
