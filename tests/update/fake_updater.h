#pragma once
// The framework's scripted updater registered as the update plug-in, and a
// release to offer.

#include "update/state.h"
#include "webshell/updater_fake.h"

namespace update_test {

using Chunk = webshell::FakeChunk;

// A fresh scripted updater whose restart fails (so a test process survives it).
inline webshell::FakeUpdater scripted_updater() {
  webshell::FakeUpdater fake;
  fake.set_download({}, webshell::Bytes{1, 2, 3});
  fake.set_restart(base::fail("exec failed"));
  return fake;
}

inline update::UpdaterPlugin plugin_of(webshell::FakeUpdater& fake,
                                       std::vector<std::string> endpoints = {"https://127.0.0.1:9/latest.json"}) {
  update::UpdaterPlugin p;
  p.settings.endpoints = std::move(endpoints);
  p.factory = fake.factory();
  return p;
}

inline webshell::Update release(std::string version) {
  webshell::Update u;
  u.version = std::move(version);
  u.target = "linux-x86_64";
  u.url = "https://127.0.0.1:9/linux/orvel";
  return u;
}

}  // namespace update_test
