#include "support/fake_llm_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace support {

namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ScratchSettings::ScratchSettings()
    : old_data_dir_(get_env("VESK_DATA_DIR")), old_cred_memory_(get_env("VESK_CRED_MEMORY")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-settings-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
}

ScratchSettings::~ScratchSettings() {
  restore_env("VESK_DATA_DIR", old_data_dir_);
  restore_env("VESK_CRED_MEMORY", old_cred_memory_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ScratchSettings::write(const config::Config& config) const {
  const auto saved = config::save_config(config);
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

std::string ScratchSettings::file_text() const { return slurp(dir_ / "config.json"); }

std::string ScratchSettings::log_text() const {
  std::istringstream in(slurp(dir_ / "vesk.log"));
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    out += line.substr(space == std::string::npos ? 0 : space + 1) + "\n";
  }
  return out;
}

void ScratchSettings::break_saves() {
  std::ofstream(dir_ / "plain-file") << "x";
  ::setenv("VESK_DATA_DIR", (dir_ / "plain-file" / "data").c_str(), 1);
}

}  // namespace support
