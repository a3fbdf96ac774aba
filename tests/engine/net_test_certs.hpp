#pragma once
// Certificates made on the fly for the TLS tests: a test CA, leaves it signs (valid,
// expired, for other names) and self-signed certificates, as PEM texts and DER bytes.
// Header-only so that the unit and the peer test binaries can both use it.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillon::test {

enum class TestKeyType { Ec256, Rsa2048, Ed25519 };

struct TestCertRequest {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  long valid_from_days = -1;  // relative to now
  long valid_until_days = 30;
  bool is_ca = false;
  TestKeyType key_type = TestKeyType::Ec256;
  std::vector<std::pair<std::string, std::string>> extra_subject;  // (short name, value)
};

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

namespace detail {

inline void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

inline std::shared_ptr<EVP_PKEY> make_key(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case TestKeyType::Ec256:
      key = EVP_EC_gen("P-256");
      break;
    case TestKeyType::Rsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case TestKeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key");
  return {key, EVP_PKEY_free};
}

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace detail

// A certificate for the cert_request, signed by the issuer (self-signed when there is none).
inline TestCert make_test_cert(const TestCertRequest& cert_request,
                               const TestCert* issuer = nullptr) {
  TestCert out;
  out.key = detail::make_key(cert_request.key_type);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Top bit clear keeps it positive; a first byte never zero keeps all sixteen bytes in the
  // encoding.
  serial_bytes[0] = static_cast<unsigned char>((serial_bytes[0] & 0x7f) | 0x01);
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), cert_request.valid_from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), cert_request.valid_until_days * 86400L);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : cert_request.extra_subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  if (!cert_request.common_name.empty()) {
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(cert_request.common_name.c_str()), -1, -1, 0);
  }
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (cert_request.is_ca) {
    detail::add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    detail::add_ext(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    detail::add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    detail::add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    detail::add_ext(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  for (const auto& d : cert_request.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : cert_request.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) detail::add_ext(x, issuer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  const EVP_MD* md = EVP_PKEY_get_id(signing_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  detail::check(X509_sign(x, signing_key, md) > 0, "sign");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  out.cert_pem = detail::bio_text(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = detail::bio_text(bio);
  BIO_free(bio);
  int len = i2d_X509(x, nullptr);
  out.der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.der.data();
  i2d_X509(x, &p);
  out.cert = std::move(cert);
  return out;
}

inline TestCert make_test_ca(const std::string& name = "Quillon Test CA") {
  TestCertRequest cert_request;
  cert_request.common_name = name;
  cert_request.dns_names.clear();
  cert_request.ip_addresses.clear();
  cert_request.is_ca = true;
  cert_request.valid_until_days = 365;
  return make_test_cert(cert_request);
}

// One CA per test process, installed as the process's trusted roots: its certificate is
// written to a file that SSL_CERT_FILE names. Call it before anything builds the shared
// root set (which happens once per process).
inline const TestCert& process_test_ca() {
  static TempDir dir("quillon-test-ca");
  static const TestCert ca = [] {
    TestCert c = make_test_ca();
    write_file(dir / "roots.pem", c.cert_pem);
    ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return c;
  }();
  return ca;
}

}  // namespace quillon::test
