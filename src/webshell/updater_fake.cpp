#include "webshell/updater_fake.h"

namespace webshell {

class FakeUpdater::Handle final : public Updater {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  base::Result<std::optional<Update>> check() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      // Counted before the hook runs, so a test blocked in the hook already sees this check in
      // checks().
      ++state_->checks;
      hook = state_->on_check;
    }
    // Called without the lock because the mutex is not recursive: a hook that calls set_check or
    // checks() would otherwise deadlock. The answer is read afterwards, so a hook can still change
    // it.
    if (hook) hook();
    std::lock_guard lock(state_->mutex);
    return state_->check_answer;
  }

  DownloadResult download(const Update& update, const ChunkFn& on_chunk) override {
    std::vector<FakeChunk> chunks;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      state_->downloads.push_back(update);
      // The chunks are copied before the hook, the answer is read after it. A set_download made
      // inside the hook therefore changes this download's answer but not its chunks.
      chunks = state_->chunks;
      hook = state_->on_download;
    }
    if (hook) hook();
    // The callback runs without the lock, as the real download's does.
    for (const auto& c : chunks)
      if (on_chunk) on_chunk(c.length, c.total);
    std::lock_guard lock(state_->mutex);
    return state_->download_answer;
  }

  base::Result<void> install(const Update& update, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    // The span does not own its bytes, so the record keeps its own copy.
    state_->installs.push_back({update, Bytes(bytes.begin(), bytes.end())});
    return state_->install_answer;
  }

  base::Result<void> restart() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->restarts;
      hook = state_->on_restart;
    }
    if (hook) hook();
    std::lock_guard lock(state_->mutex);
    return state_->restart_answer;
  }

 private:
  std::shared_ptr<State> state_;
};

FakeUpdater::FakeUpdater() : state_(std::make_shared<State>()) {}

UpdaterFactory FakeUpdater::factory() {
  // Captures the shared pointer by value, not the FakeUpdater itself.
  return [state = state_](const UpdaterSettings& settings) -> base::Result<std::unique_ptr<Updater>> {
    std::lock_guard lock(state->mutex);
    // Recorded before any refusal, so builds() also lists the settings of failed builds. A
    // scripted build error wins over the endpoint checks.
    state->builds.push_back(settings);
    if (state->build_error) return base::fail(*state->build_error);
    if (settings.endpoints.empty()) return base::fail("no update endpoint");
    for (const auto& e : settings.endpoints)
      if (!e.starts_with("https://")) return base::fail("the update endpoint must use https: {}", e);
    return std::unique_ptr<Updater>(std::make_unique<Handle>(state));
  };
}

void FakeUpdater::set_build_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(error);
}
void FakeUpdater::set_check(base::Result<std::optional<Update>> answer) {
  std::lock_guard lock(state_->mutex);
  state_->check_answer = std::move(answer);
}
void FakeUpdater::set_download(std::vector<FakeChunk> chunks, DownloadResult answer) {
  std::lock_guard lock(state_->mutex);
  state_->chunks = std::move(chunks);
  state_->download_answer = std::move(answer);
}
void FakeUpdater::set_install(base::Result<void> answer) {
  std::lock_guard lock(state_->mutex);
  state_->install_answer = std::move(answer);
}
void FakeUpdater::set_restart(base::Result<void> answer) {
  std::lock_guard lock(state_->mutex);
  state_->restart_answer = std::move(answer);
}
void FakeUpdater::set_on_check(std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  state_->on_check = std::move(fn);
}
void FakeUpdater::set_on_download(std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  state_->on_download = std::move(fn);
}
void FakeUpdater::set_on_restart(std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  state_->on_restart = std::move(fn);
}

// Returns a copy made under the lock, so a test can read it while an updater on another thread
// appends.
std::vector<UpdaterSettings> FakeUpdater::builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->builds;
}
int FakeUpdater::checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->checks;
}
std::vector<Update> FakeUpdater::downloads() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloads;
}
std::vector<FakeUpdater::Install> FakeUpdater::installs() const {
  std::lock_guard lock(state_->mutex);
  return state_->installs;
}
int FakeUpdater::restarts() const {
  std::lock_guard lock(state_->mutex);
  return state_->restarts;
}

}  // namespace webshell
