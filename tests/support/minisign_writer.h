#pragma once
// Minisign key and signature files made at test time with libsodium, in the
// formats minisign 0.11 writes: a two-line public key and a four-line
// signature ("ED" over the BLAKE2b-512 of the file, or "Ed" over its bytes).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace support {

enum class MinisignAlgorithm { Prehashed, Legacy };

class MinisignKeyPair {
 public:
  // A fresh key pair with a random key id.
  MinisignKeyPair();
  // Another key under the same id (to show that the id alone proves nothing).
  MinisignKeyPair with_same_id() const;

  std::string public_key_file() const;
  // What the updater is given: base64 of the public-key file.
  std::string public_key_base64() const;

  std::string signature_file(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                             MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed) const;
  // What the release manifest carries: base64 of the signature file.
  std::string signature_base64(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                               MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

// The trusted comment releases are signed with.
std::string release_comment(std::string_view version, std::string_view file = "orvel");

std::string base64(std::string_view bytes);

}  // namespace support
