// libFuzzer target: minisign signature and key parsing and verification on any
// bytes, both as the file's text and as the base64 the manifest carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webshell/updater_minisign.h"

namespace ms = webshell::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const ms::PublicKey key = [] {
    ms::PublicKey k;
    k.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    return k;
  }();
  for (auto sig : {ms::parse_signature_file(text), ms::parse_signature(text)}) {
    if (!sig) continue;
    auto ok = ms::verify(key, *sig, std::span(data, size));
    (void)ok;
    auto v = ms::signed_version(*sig);
    (void)v;
  }
  auto k1 = ms::parse_public_key_file(text);
  auto k2 = ms::parse_public_key(text);
  (void)k1;
  (void)k2;
  return 0;
}
