#pragma once
// Minisign public keys and signatures, verified with libsodium. Both arrive as
// strict base64 (original alphabet, padded) of the minisign text files.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace webshell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Prehashed,  // "ED": signs the BLAKE2b-512 of the file (minisign's default)
  Legacy,     // "Ed": signs the file's bytes
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Base64 of "untrusted comment: ...\n" and the base64 line of "Ed", id, key.
[[nodiscard]] base::Result<PublicKey> parse_public_key(std::string_view base64);
// Base64 of the four-line signature file; lines end at LF, a CR before it is dropped.
[[nodiscard]] base::Result<Signature> parse_signature(std::string_view base64);
// The same, from the file's text itself.
[[nodiscard]] base::Result<Signature> parse_signature_file(std::string_view text);
[[nodiscard]] base::Result<PublicKey> parse_public_key_file(std::string_view text);

// Checks the key id, the signature over the file and the global signature
// over the signature and the trusted comment.
[[nodiscard]] base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> file);

// The version the trusted comment binds ("version:V" as one blank-separated
// token), or an error when it names none.
[[nodiscard]] base::Result<std::string> signed_version(const Signature& sig);

// Strict base64 decode; an error for anything but the original padded alphabet.
[[nodiscard]] base::Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace webshell::minisign
