/*
 * Makes RSA keys with OpenSSL, writes them as PEM text and checks signatures against the shared
 * one. rsa_test_key_pem and rsa_test_key_verifies both go through test_key, so a signature made
 * with the exported key verifies here whichever PEM form it was read from. Nothing is stored on
 * disk, so the keys differ from one process to the next.
 */
#include "support/rsa_keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

namespace quillon::test {
namespace {

// The caller owns the returned key.
EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("could not generate an RSA test key");
  return key;
}

// Generated on the first call and kept until the process ends; callers share the pointer and must
// not free it. Initialisation of a function's static runs once even when threads race to it.
EVP_PKEY* test_key() {
  static EVP_PKEY* key = make_key();
  return key;
}

// Takes over the BIO and frees it. The text is copied out first, because data points into the
// BIO's own buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string write_pem(EVP_PKEY* key, RsaPemForm form, std::string_view passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pass(passphrase);
  auto* pass_bytes = reinterpret_cast<unsigned char*>(pass.data());
  const int pass_size = static_cast<int>(pass.size());
  bool ok = false;
  switch (form) {
    case RsaPemForm::Pkcs8:
      // A null cipher writes the key unencrypted, so the passphrase has no effect on this form or
      // on Pkcs1.
      ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      break;
    case RsaPemForm::Pkcs8Encrypted:
      ok = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass.data(), pass_size,
                                         nullptr, nullptr) == 1;
      break;
    case RsaPemForm::Pkcs1:
      // The traditional writer is needed for PKCS#1: PEM_write_bio_PrivateKey would write this key
      // as PKCS#8.
      ok = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) ==
           1;
      break;
    case RsaPemForm::Pkcs1Encrypted:
      ok = PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(), pass_bytes, pass_size,
                                                nullptr, nullptr) == 1;
      break;
  }
  if (!ok) throw std::runtime_error("could not write an RSA test key");
  return bio_text(bio);
}

}  // namespace

std::string rsa_test_key_pem(RsaPemForm form, std::string_view passphrase) {
  return write_pem(test_key(), form, passphrase);
}

std::string rsa_other_key_pem() {
  // Only the text is kept, so the key is freed at once; later calls return the same PEM.
  static const std::string pem = [] {
    EVP_PKEY* key = make_key();
    std::string text = write_pem(key, RsaPemForm::Pkcs8, "");
    EVP_PKEY_free(key);
    return text;
  }();
  return pem;
}

bool rsa_test_key_verifies(std::string_view message, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 1 for success, 0 for a mismatch and possibly a negative number for an error,
  // so comparing with 1 turns both failures into false.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, test_key()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace quillon::test
