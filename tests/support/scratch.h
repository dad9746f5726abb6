#pragma once
// A scratch data folder for one test: VESK_DATA_DIR and XDG_CONFIG_HOME point
// into a fresh temporary folder that is removed afterwards; optionally with a
// fake relay.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "account/session.h"
#include "base/file.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"

namespace scratch {

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential store is chosen once per process: keep it in memory.
    ::setenv("VESK_CRED_MEMORY", "1", 1);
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
  std::optional<support::ScopedEnv> data_env_;
  std::optional<support::ScopedEnv> config_env_;
};

// The scratch folder, an in-memory account session, and the process pointed at
// a fake relay.
class RelayScratchTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    account::testing::reset_account_session(credentials::CredentialStore::memory());
    relay_ = std::make_unique<support::FakeRelay>();
    env_ = std::make_unique<support::ScopedRelayEnv>(*relay_);
  }
  void TearDown() override {
    env_.reset();
    relay_.reset();
    ScratchTest::TearDown();
  }

  std::unique_ptr<support::FakeRelay> relay_;
  std::unique_ptr<support::ScopedRelayEnv> env_;
};

}  // namespace scratch
