/*
 * Builds key and signature texts from raw libsodium output: each binary record is a two-byte tag,
 * the eight-byte key id and then the key or signature, encoded as one base64 line under a comment
 * line. A MinisignKeyPair holds the id and both key halves, and its const methods derive every
 * file from them. The *_base64 methods encode the whole text file a second time. libsodium is
 * started by the constructor and by base64(), the two ways in from outside.
 */
#include "support/minisign_writer.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace support {
namespace {

void sodium_ready() {
  // sodium_init returns 1 when the library is already running, so repeated calls pass and only a
  // negative result throws.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
}

std::string b64(const std::uint8_t* data, std::size_t len) {
  // The encoded length counts a closing NUL: 3 bytes need 5 characters, of which the resize below
  // keeps 4.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// minisign shows the id as the hex of a little-endian number.
std::string id_hex(const std::array<std::uint8_t, 8>& id) {
  // Goes from the last byte to the first, so an id stored as 01 02 03 04 05 06 07 08 reads
  // "0807060504030201".
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

MinisignKeyPair::MinisignKeyPair() {
  sodium_ready();
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

MinisignKeyPair MinisignKeyPair::with_same_id() const {
  MinisignKeyPair other;
  // The constructor has already made a new key pair and a random id; only the id is overwritten,
  // so signatures by one key do not verify under the other.
  other.key_id_ = key_id_;
  return other;
}

std::string MinisignKeyPair::public_key_file() const {
  // 2 tag bytes, 8 of id and 32 of key make 42 bytes, which is 56 base64 characters without
  // padding.
  std::vector<std::uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), key_id_.begin(), key_id_.end());
  raw.insert(raw.end(), public_.begin(), public_.end());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex(key_id_), b64(raw.data(), raw.size()));
}

std::string MinisignKeyPair::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignKeyPair::signature_file(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                                            MinisignAlgorithm algorithm) const {
  // Declared outside the branch because message may point into it until the signing call below.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const std::uint8_t* message = data.data();
  std::size_t message_len = data.size();
  if (algorithm == MinisignAlgorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message, message_len, secret_.data());
  // The tag tells a verifier which message was signed, so it has to follow the same choice as the
  // branch above. The line is 2 + 8 + 64 = 74 bytes.
  std::vector<std::uint8_t> line = {'E', algorithm == MinisignAlgorithm::Prehashed ? std::uint8_t('D') : std::uint8_t('d')};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the 64 raw signature bytes followed by the comment text alone,
  // without the "trusted comment: " label. Changing either the first signature or the comment
  // breaks it.
  std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_.data());
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     b64(line.data(), line.size()), trusted_comment, b64(global.data(), global.size()));
}

std::string MinisignKeyPair::signature_base64(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                                              MinisignAlgorithm algorithm) const {
  return base64(signature_file(data, trusted_comment, algorithm));
}

std::string release_comment(std::string_view version, std::string_view file) {
  return fmt::format("version:{} file:{}", version, file);
}

std::string base64(std::string_view bytes) {
  sodium_ready();
  return b64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace support
