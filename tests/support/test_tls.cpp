/*
 * Makes a P-256 key and certificate for a CA, then a server certificate signed by that CA, and
 * returns them as PEM text. make_cert does both kinds: without an issuer the certificate signs
 * itself. OpenSSL objects are held by unique_ptr with a shared deleter, and PEM text is written to
 * a memory BIO and copied out. Failures caught by check() end the program, so callers get no error
 * value to handle.
 */
#include "support/test_tls.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support {
namespace {

// One overload per OpenSSL type lets a single deleter serve every unique_ptr here.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test TLS: %s failed\n", what);
  std::abort();
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The value is OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid" are computed from, so the subject's public key must be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still owns and frees its own object. Position -1 appends.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject name must
  // already be filled in before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these entries, so both the address and the name work in a
    // URL.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the key identifier from the issuer, which has one because the CA branch adds it.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied before the caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and needs no passphrase to load.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir) {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Orvel test CA", nullptr, nullptr, 1, true);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TestTls tls{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get()), dir / "ca.pem"};
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the path is returned.
  std::ofstream(tls.ca_file, std::ios::binary) << tls.ca_pem;
  return tls;
}

std::string make_unrelated_ca_pem() {
  // A new key as well as another name, so the server certificate made above cannot chain to this
  // CA.
  Key key = make_key();
  Cert ca = make_cert(key.get(), "Unrelated CA", nullptr, nullptr, 7, true);
  return cert_pem(ca.get());
}

}  // namespace support
