#pragma once
// A private data folder for the tests of the clean-up, styles and vocabulary:
// "VESK_DATA_DIR" points at it (and the credential store stays in memory) for
// the object's life.

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "support/scoped_env.h"

namespace support {

class ScratchSettings {
 public:
  ScratchSettings();
  ~ScratchSettings();
  ScratchSettings(const ScratchSettings&) = delete;
  ScratchSettings& operator=(const ScratchSettings&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Saves the record as "config.json"; fails the test when that does not work.
  void write(const config::Config& config) const;
  config::Config read() const { return config::load_config(); }
  // The bytes of "config.json" ("" when missing).
  std::string file_text() const;
  // The log lines written so far, without their time stamps.
  std::string log_text() const;
  // Points the data folder below a plain file, so every save fails.
  void break_saves();

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> data_env_;
  std::optional<ScopedEnv> cred_env_;
};

}  // namespace support
