/*
 * Parses minisign keys and signatures and checks them with libsodium. The outer base64 is decoded
 * to the text file, the file is split into lines, and the base64 line in it is cut into algorithm,
 * key id and key or signature. verify then checks the file and the trusted comment against the
 * key. signed_version reads the comment without checking it, so call verify on the same signature
 * first.
 */
#include "webshell/updater_minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace webshell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The largest base64 text accepted: signature files are a few hundred bytes.
constexpr std::size_t kMaxBase64 = 64u << 10;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It answers 0 on the first start,
  // 1 when already started and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Demands exactly N bytes, so callers can use fixed offsets without further length checks.
template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> decode_exact(std::string_view line, std::string_view what) {
  auto raw = decode_base64(line);
  if (!raw) return base::fail("{} is not base64", what);
  if (raw->size() != N) return base::fail("{} has {} bytes, expected {}", what, raw->size(), N);
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

}  // namespace

base::Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return base::fail("libsodium did not start");
  if (text.empty() || text.size() > kMaxBase64) return base::fail("not base64");
  // Four characters carry three bytes, and the extra 3 cover a remainder. 56 characters get room
  // for 45 bytes, enough for the 42 of a public key.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first foreign character without failing.
  // Comparing `end` with the end of the text is what rejects trailing text such as a newline.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return base::fail("not base64");
  out.resize(len);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  (void)sodium_ready();
  // The encoded length includes a closing NUL. Three bytes need 5, and the resize below cuts the
  // string back to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

base::Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  // Lines after the second are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return base::fail("the public key is not a minisign key");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  auto raw = TRY(decode_exact<42>(lines[1], "the public key"));
  if (raw[0] != 'E' || raw[1] != 'd') return base::fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

base::Result<PublicKey> parse_public_key(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return base::fail("the public key is not base64");
  return parse_public_key_file(*text);
}

base::Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return base::fail("the signature file is cut short");
  if (!lines[0].starts_with(kUntrusted)) return base::fail("the signature has no untrusted comment");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto raw = TRY(decode_exact<74>(lines[1], "the signature"));
  Signature sig;
  // The letter case of the second byte decides what was signed: "ED" the hash of the file, "Ed"
  // the file itself.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else {
    return base::fail("unknown signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return base::fail("the signature has no trusted comment");
  // Kept without its prefix, because the global signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  sig.global_signature = TRY(decode_exact<64>(lines[3], "the global signature"));
  return sig;
}

base::Result<Signature> parse_signature(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return base::fail("the signature is not base64");
  return parse_signature_file(*text);
}

base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> file) {
  if (!sodium_ready()) return base::fail("libsodium did not start");
  // The id is only a label that gives a clearer error. The proof is in the two signature checks
  // below.
  if (sig.key_id != key.key_id) return base::fail("the signature was made with another key");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const std::uint8_t* message = file.data();
  std::size_t message_len = file.size();
  if (sig.algorithm == Algorithm::Prehashed) {
    // An unkeyed BLAKE2b hash of 64 bytes, which takes the file's place as the signed message.
    crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0)
    return base::fail("the signature does not match the file");
  // The global signature covers the 64 signature bytes followed by the comment. A 10-character
  // comment makes a message of 74 bytes. Without this check the comment, and the version in it,
  // could be changed freely.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::fail("the trusted comment's signature does not match");
  return {};
}

base::Result<std::string> signed_version(const Signature& sig) {
  constexpr std::string_view kToken = "version:";
  std::string_view rest = sig.trusted_comment;
  while (!rest.empty()) {
    std::size_t blank = rest.find_first_of(" \t");
    std::string_view token = rest.substr(0, blank);
    // The first token with a value wins. "file:a version:1.2" gives "1.2", while a bare "version:"
    // is passed over.
    if (token.starts_with(kToken) && token.size() > kToken.size()) return std::string(token.substr(kToken.size()));
    if (blank == std::string_view::npos) break;
    // Removes the token and one blank. Further blanks give empty tokens, which do not match.
    rest.remove_prefix(blank + 1);
  }
  return base::fail("the trusted comment names no version");
}

}  // namespace webshell::minisign
