#pragma once
// A test fixture: the fake relay, the process pointed at it, a scratch data
// folder and an in-memory credential store; sign-in answers can be replaced.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "support/fake_relay.h"

namespace support {

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Own-key settings: the credential is "own-key".
  config::Config settings() const;
  // Account mode: credentials "acc-1", "acc-2", ... renewed after each forget.
  void use_account_mode();
  std::string log_text() const;

  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<ScopedRelayEnv> env;
  std::filesystem::path data_dir;
  std::shared_ptr<std::atomic<int>> forgets = std::make_shared<std::atomic<int>>(0);
};

}  // namespace support
