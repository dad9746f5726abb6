#pragma once
// The framework's updater: finds a newer release in the release manifest of an
// https endpoint, downloads its installer with progress, verifies the minisign
// signature against the built-in public key, installs it over the running
// program and restarts. `make_updater` builds the real one; FakeUpdater
// (webshell/updater_fake.h) is a scripted stand-in for tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace webshell {

// This build's entry in the release manifest and the template words it fills in.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
inline constexpr std::string_view kUpdateOs = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "bin";

// Replaces the running program's argv: the path to start and its arguments
// (argv[0] included). The real one is execv and returns only on failure.
using ExecFn = std::function<int(const std::string& path, const std::vector<std::string>& argv)>;

struct UpdaterSettings {
  // The release manifest's addresses; the first that answers is used. Every
  // one must be https, else building the updater fails.
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public-key file. Only ever given here.
  std::string pubkey;
  // The running version; only a newer release is offered.
  std::string current_version = "0.9.9";
  // Bounds the connection and every silence of a transfer, not the whole of it.
  std::chrono::milliseconds timeout{20000};
  // PEM bundle of trusted TLS roots (the caller passes cloud::trusted_roots_pem()).
  std::string roots_pem;
  // The program file to replace; empty means the running one (/proc/self/exe).
  std::string program_path;
  // How restart starts the installed program; empty means execv.
  ExecFn exec;
  // The arguments to restart with; empty means this process's own (/proc/self/cmdline).
  std::vector<std::string> argv;
};

// One release on offer: the manifest's fields for this build's entry.
struct Update {
  std::string version;    // as written in the manifest
  std::string notes;
  std::string pub_date;
  std::string target;     // "linux-x86_64"
  std::string url;        // the installer's address
  std::string signature;  // base64 of the minisign signature file
};

enum class UpdateErrorKind {
  Signature,  // the signature does not verify, is not base64, or does not decode to text
  Other,      // status, network, time-out, size
};

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Other;
  std::string message;  // readable; may hold the address

  bool is_signature() const { return kind == UpdateErrorKind::Signature; }
};

// Called for every chunk received: its length, and the answer's total length
// when the answer gave one.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

using Bytes = std::vector<std::uint8_t>;
using DownloadResult = std::expected<Bytes, UpdateError>;

class Updater {
 public:
  virtual ~Updater() = default;

  // Fetches the release manifest. No update when the endpoint answers 204, or
  // when the entry's version is not newer than the running one. An error for a
  // status of 300 or more, a manifest without this build's entry, bad JSON.
  [[nodiscard]] virtual base::Result<std::optional<Update>> check() = 0;

  // Downloads the installer and verifies it; answers the verified bytes.
  [[nodiscard]] virtual DownloadResult download(const Update& update, const ChunkFn& on_chunk) = 0;

  // Puts verified bytes in place of the program; the previous one is kept as
  // "orvel.previous". On failure nothing has changed.
  [[nodiscard]] virtual base::Result<void> install(const Update& update, std::span<const std::uint8_t> bytes) = 0;

  // Starts the installed program in place of this process with the same
  // arguments. Returns only on failure, after the previous program is back.
  [[nodiscard]] virtual base::Result<void> restart() = 0;
};

// Builds an updater; fails for an endpoint that is not https or a public key
// that does not read.
using UpdaterFactory = std::function<base::Result<std::unique_ptr<Updater>>(const UpdaterSettings&)>;

[[nodiscard]] base::Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings);

// The endpoint with its template words filled in, bare ("{{target}}") or
// percent-encoded ("%7B%7Btarget%7D%7D").
std::string fill_update_url(std::string_view endpoint, std::string_view current_version);

}  // namespace webshell
