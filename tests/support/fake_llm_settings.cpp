/*
 * Gives a test its own temporary data folder by redirecting environment variables, then saves and
 * reads the settings and log inside it. The variables must be set before the code under test looks
 * up its folder.
 */
#include "support/fake_llm_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace support {

ScratchSettings::ScratchSettings() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and afterwards
  // holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-settings-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  data_env_.emplace("VESK_DATA_DIR", dir_.string());
  cred_env_.emplace("VESK_CRED_MEMORY", "1");
}

ScratchSettings::~ScratchSettings() {
  cred_env_.reset();
  data_env_.reset();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void ScratchSettings::write(const config::Config& config) const {
  const auto saved = config::save_config(config);
  // A failed ASSERT leaves only this function, and the calling test runs on.
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

std::string ScratchSettings::file_text() const { return base::read_file(dir_ / "config.json").value_or(""); }

std::string ScratchSettings::log_text() const {
  std::istringstream in(base::read_file(dir_ / "vesk.log").value_or(""));
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    // "1700000000 saved" becomes "saved", and a line without a space is kept whole.
    out += line.substr(space == std::string::npos ? 0 : space + 1) + "\n";
  }
  return out;
}

void ScratchSettings::break_saves() {
  std::ofstream(dir_ / "plain-file") << "x";
  ::setenv("VESK_DATA_DIR", (dir_ / "plain-file" / "data").c_str(), 1);
}

}  // namespace support
