#pragma once
// The update host on a FakeRelay: the release manifest as given, installers
// (slow, stalled, without a length, cut in the middle), plain statuses and
// redirects, each at a path of the test's choosing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_relay.h"

namespace support {

struct InstallerServe {
  std::size_t chunk_bytes = 0;  // 0: all at once
  std::chrono::milliseconds chunk_gap{0};
  bool no_length = false;
  std::optional<std::size_t> drop_after;
  std::optional<std::size_t> stall_after;
};

class FakeUpdateHost {
 public:
  explicit FakeUpdateHost(FakeRelay& relay) : relay_(relay) {}

  std::string url(const std::string& path) const { return relay_.base_url() + path; }

  // The manifest text exactly as given, or as JSON.
  void serve_manifest(const std::string& path, std::string text);
  void serve_manifest(const std::string& path, const base::Json& manifest) { serve_manifest(path, manifest.dump()); }
  void serve_status(const std::string& path, int status);
  void serve_installer(const std::string& path, std::vector<std::uint8_t> bytes, InstallerServe how = {});
  void serve_redirect(const std::string& path, const std::string& location, int status = 302);

  // How many requests reached the path, and their targets (path and query).
  std::vector<std::string> targets(const std::string& path) const;

 private:
  FakeRelay& relay_;
};

// A release manifest with one entry for this platform.
base::Json release_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& target = "linux-x86_64");

}  // namespace support
