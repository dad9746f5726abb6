#pragma once
// A scripted updater for the update tests: what build, check, download,
// install and restart answer, and a record of what was asked.

#include <mutex>

#include "update/state.h"
#include "webshell/updater.h"

namespace update_test {

struct Chunk {
  std::size_t length = 0;
  std::optional<std::uint64_t> total;
};

struct Script {
  std::optional<std::string> build_error;
  base::Result<std::optional<webshell::Update>> check = std::optional<webshell::Update>{};
  std::vector<Chunk> chunks;
  webshell::DownloadResult download = webshell::Bytes{1, 2, 3};
  base::Result<void> install = {};
  base::Result<void> restart = base::fail("exec failed");
  std::function<void()> on_check;
};

struct Record {
  std::vector<webshell::UpdaterSettings> builds;
  int checks = 0;
  int downloads = 0;
  std::vector<std::pair<std::string, webshell::Bytes>> installs;
  int restarts = 0;
};

class FakeUpdater {
 public:
  std::mutex mutex;
  Script script;
  Record record;

  update::UpdaterPlugin plugin(std::vector<std::string> endpoints = {"https://127.0.0.1:9/latest.json"}) {
    update::UpdaterPlugin p;
    p.settings.endpoints = std::move(endpoints);
    p.factory = [this](const webshell::UpdaterSettings& s) -> base::Result<std::unique_ptr<webshell::Updater>> {
      std::lock_guard lock(mutex);
      record.builds.push_back(s);
      if (script.build_error) return base::fail(*script.build_error);
      for (const auto& e : s.endpoints)
        if (!e.starts_with("https://")) return base::fail("the update endpoint must be https: {}", e);
      return std::make_unique<Handle>(this);
    };
    return p;
  }

 private:
  struct Handle final : webshell::Updater {
    explicit Handle(FakeUpdater* f) : f(f) {}
    FakeUpdater* f;
    base::Result<std::optional<webshell::Update>> check() override {
      std::function<void()> hook;
      {
        std::lock_guard lock(f->mutex);
        ++f->record.checks;
        hook = f->script.on_check;
      }
      if (hook) hook();
      std::lock_guard lock(f->mutex);
      return f->script.check;
    }
    webshell::DownloadResult download(const webshell::Update&, const webshell::ChunkFn& on_chunk) override {
      std::vector<Chunk> chunks;
      {
        std::lock_guard lock(f->mutex);
        ++f->record.downloads;
        chunks = f->script.chunks;
      }
      for (const auto& c : chunks) on_chunk(c.length, c.total);
      std::lock_guard lock(f->mutex);
      return f->script.download;
    }
    base::Result<void> install(const webshell::Update& u, std::span<const std::uint8_t> bytes) override {
      std::lock_guard lock(f->mutex);
      f->record.installs.emplace_back(u.version, webshell::Bytes(bytes.begin(), bytes.end()));
      return f->script.install;
    }
    base::Result<void> restart() override {
      std::lock_guard lock(f->mutex);
      ++f->record.restarts;
      return f->script.restart;
    }
  };
};

inline webshell::Update release(std::string version) {
  webshell::Update u;
  u.version = std::move(version);
  u.target = "linux-x86_64";
  u.url = "https://127.0.0.1:9/linux/orvel";
  return u;
}

}  // namespace update_test
