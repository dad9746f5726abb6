#pragma once
// A scripted updater for tests: every updater its factory builds shares one
// script (what check, download, install and restart answer) and one record of
// what was asked. It refuses endpoints that are not https, as the real one does.

#include <mutex>

#include "webshell/updater.h"

namespace webshell {

struct FakeChunk {
  std::size_t length = 0;
  std::optional<std::uint64_t> total;
};

class FakeUpdater {
 public:
  FakeUpdater();

  // Builds updaters that answer from this script; keep the FakeUpdater alive
  // as long as they are used.
  UpdaterFactory factory();

  // The script. Defaults: builds, finds no update, downloads nothing, installs
  // and restarts successfully.
  void set_build_error(std::optional<std::string> error);
  void set_check(base::Result<std::optional<Update>> answer);
  // download calls the chunk callback with each chunk, then answers `answer`.
  void set_download(std::vector<FakeChunk> chunks, DownloadResult answer);
  void set_install(base::Result<void> answer);
  void set_restart(base::Result<void> answer);
  // Runs inside check or download before it answers (a test may block there).
  void set_on_check(std::function<void()> fn);
  void set_on_download(std::function<void()> fn);
  // Runs inside restart, where the new program would start.
  void set_on_restart(std::function<void()> fn);

  // The record.
  std::vector<UpdaterSettings> builds() const;
  int checks() const;
  std::vector<Update> downloads() const;
  struct Install {
    Update update;
    Bytes bytes;
  };
  std::vector<Install> installs() const;
  int restarts() const;

 private:
  class Handle;
  struct State {
    mutable std::mutex mutex;
    std::optional<std::string> build_error;
    base::Result<std::optional<Update>> check_answer = std::optional<Update>{};
    std::vector<FakeChunk> chunks;
    DownloadResult download_answer = Bytes{};
    base::Result<void> install_answer = {};
    base::Result<void> restart_answer = {};
    std::function<void()> on_check, on_download, on_restart;
    std::vector<UpdaterSettings> builds;
    int checks = 0;
    std::vector<Update> downloads;
    std::vector<Install> installs;
    int restarts = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace webshell
