/*
 * Gives each test its own data and config folders by redirecting two environment variables. SetUp
 * creates the folder tree and then sets the variables; TearDown puts the old values back before it
 * deletes the tree. A fixture that overrides either one has to call the base version, first in
 * SetUp and last in TearDown.
 */
#pragma once
// A scratch data folder for one test: VESK_DATA_DIR and XDG_CONFIG_HOME point
// into a fresh temporary folder that is removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/file.h"

namespace scratch {

// Sets one variable for as long as the object lives. The name is kept as a pointer, so it must
// outlive the object, as a string literal does. A variable that was unset before is unset again,
// not left empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential store is chosen once per process: keep it in memory.
    ::setenv("VESK_CRED_MEMORY", "1", 1);
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    std::filesystem::create_directories(data_);
    data_env_.emplace("VESK_DATA_DIR", data_.string());
    config_env_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
  }
  void TearDown() override {
    config_env_.reset();
    data_env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string log_text() const { return base::read_file(data_ / "vesk.log").value_or(""); }
  std::filesystem::path audio() const { return data_ / "audio"; }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::filesystem::path root_;
  std::filesystem::path data_;

 private:
  std::optional<ScopedEnv> data_env_;
  std::optional<ScopedEnv> config_env_;
};

}  // namespace scratch
