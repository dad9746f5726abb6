// The updater's minisign verifier and the test writer, for the cross-check
// with the minisign program (tests/extra/minisign_check.sh).
//   orvel-minisign-check verify PUBKEY FILE SIGFILE VERSION   prints "ok" or "error: ..."
//   orvel-minisign-check sign DIR FILE VERSION                writes DIR/test.pub, FILE.ed.minisig, FILE.legacy.minisig
//   orvel-minisign-check release PUBKEY MANIFEST INSTALLER PROGRAM
//       prints the release check's line for the manifest under the key; when it
//       passes, the real updater takes the release from a fake update host that
//       stands in for the update host and installs it over PROGRAM ("installed V")
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "support/fake_update_host.h"
#include "support/minisign_writer.h"
#include "update/manifest.h"
#include "webshell/updater.h"
#include "webshell/updater_minisign.h"

namespace {

// Prints its verdict on standard output and returns 0 only after each stage has passed, in this
// order: read, parse key, parse signature, verify, compare version. In the early returns the comma
// operator prints first and then yields 1 as the exit code.
int verify(const char* pub_path, const char* file_path, const char* sig_path, const std::string& version) {
  namespace ms = webshell::minisign;
  auto pub = base::read_file(pub_path);
  auto file = base::read_file(file_path);
  auto sig = base::read_file(sig_path);
  if (!pub || !file || !sig) return std::printf("error: cannot read the inputs\n"), 1;
  // Through base64, as the manifest and the application manifest carry them.
  auto key = ms::parse_public_key(support::base64(*pub));
  if (!key) return std::printf("error: %s\n", key.error().c_str()), 1;
  auto parsed = ms::parse_signature(support::base64(*sig));
  if (!parsed) return std::printf("error: %s\n", parsed.error().c_str()), 1;
  // The span borrows the bytes held by file, so file must stay alive until the call returns.
  auto ok = ms::verify(*key, *parsed, std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size()));
  if (!ok) return std::printf("error: %s\n", ok.error().c_str()), 1;
  // Looked at only once the signature has passed. A signature naming no version and one naming
  // another version get the same message.
  auto v = ms::signed_version(*parsed);
  if (!v || *v != version) return std::printf("error: the signature does not name version %s\n", version.c_str()), 1;
  std::printf("ok\n");
  return 0;
}

// One key pair signs both variants, so the single test.pub serves for both. The signatures land
// beside FILE, not in DIR.
int sign(const std::string& dir, const std::string& file_path, const std::string& version) {
  auto file = base::read_file(file_path);
  if (!file) return 1;
  support::MinisignKeyPair key;
  std::span data(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
  const auto comment = support::release_comment(version);
  // The && chain stops at the first write that fails; files written before it stay in place.
  bool written = base::atomic_write(dir + "/test.pub", key.public_key_file(), 0644).has_value() &&
                 base::atomic_write(file_path + ".ed.minisig", key.signature_file(data, comment), 0644).has_value() &&
                 base::atomic_write(file_path + ".legacy.minisig",
                                    key.signature_file(data, comment, support::MinisignAlgorithm::Legacy), 0644)
                     .has_value();
  return written ? 0 : 1;
}

// The manifest's addresses on the update host moved to the fake host.
std::string moved_to(std::string text, const std::string& host) {
  const std::string from(update::update_base_url());
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + host.size()))
    text.replace(at, from.size(), host);
  return text;
}

int release(const char* pub_path, const char* manifest_path, const char* installer_path, const char* program) {
  auto pub = base::read_file(pub_path);
  auto manifest = base::read_file(manifest_path);
  auto installer = base::read_file(installer_path);
  if (!pub || !manifest || !installer) return std::printf("error: cannot read the inputs\n"), 1;
  const std::string pubkey = support::base64(*pub);
  const std::string line = update::check_manifest_line(manifest_path, pubkey);
  std::fputs(line.c_str(), stdout);
  if (!line.starts_with("manifest ok: ")) return 1;

  support::FakeRelay relay;
  support::FakeUpdateHost host{relay};
  const std::string served = moved_to(*manifest, relay.base_url());
  host.serve_manifest("/latest.json", served);
  auto doc = base::parse_json(served);
  const std::string url = doc->at("platforms").at("linux-x86_64").at("url").get<std::string>();
  host.serve_installer(url.substr(relay.base_url().size()), webshell::Bytes(installer->begin(), installer->end()));

  webshell::UpdaterSettings settings;
  settings.endpoints = {host.url("/latest.json")};
  settings.pubkey = pubkey;
  settings.roots_pem = base::read_file(relay.ca_file()).value_or("");
  settings.program_path = program;
  auto updater = webshell::make_updater(settings);
  if (!updater) return std::printf("error: %s\n", updater.error().c_str()), 1;
  auto found = (*updater)->check();
  if (!found || !*found) return std::printf("error: %s\n", found ? "no update" : found.error().c_str()), 1;
  auto bytes = (*updater)->download(**found, {});
  if (!bytes) return std::printf("error: %s\n", bytes.error().message.c_str()), 1;
  if (auto done = (*updater)->install(**found, *bytes); !done)
    return std::printf("error: %s\n", done.error().c_str()), 1;
  std::printf("installed %s\n", (*found)->version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 6) return verify(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "sign" && argc == 5) return sign(argv[2], argv[3], argv[4]);
  if (mode == "release" && argc == 6) return release(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: orvel-minisign-check verify PUB FILE SIG VERSION | sign DIR FILE VERSION | "
               "release PUB MANIFEST INSTALLER PROGRAM\n");
  return 2;
}
