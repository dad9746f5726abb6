/*
 * Stands in for the platform workspace in tests: open launches nothing, appends its target to a
 * list and reports success. One mutex guards the list, so targets may arrive from another thread
 * while a test looks.
 */
#pragma once
// A workspace that records what it was asked to open.

#include <mutex>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace account_test {

class RecordingWorkspace final : public platform::Workspace {
 public:
  std::optional<platform::RunningApp> frontmost_application() override { return std::nullopt; }
  bool activate(std::int64_t) override { return false; }
  base::Result<void> open(const std::string& target) override {
    std::lock_guard lock(mutex);
    opened.push_back(target);
    return {};
  }
  // Returns a copy, so the caller can walk it without holding the mutex.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

}  // namespace account_test
