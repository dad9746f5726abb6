#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1
// and "localhost", made when a test starts.

#include <filesystem>
#include <string>

namespace support {

struct TestTls {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::filesystem::path ca_file;  // ca_pem written out, for "VESK_CA_FILE"
};

// Writes the CA into dir/"ca.pem". Aborts the test program on an OpenSSL failure.
TestTls make_test_tls(const std::filesystem::path& dir);

// A second, unrelated CA: a client that trusts only it must refuse the server.
std::string make_unrelated_ca_pem();

}  // namespace support
