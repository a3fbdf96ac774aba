#pragma once
// RSA private keys read from PEM (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY") and their
// RSASSA-PKCS1-v1_5 signature with SHA-256, the "RS256" of JSON Web Signatures.
#include <expected>
#include <memory>
#include <string>

#include "engine/crypto/bytes.hpp"

struct evp_pkey_st;

namespace quillon::engine::crypto {

// An RSA private key, immutable once read; copies share it. OpenSSL wipes its memory when the
// last copy is dropped.
class RsaPrivateKey {
 public:
  // The RSASSA-PKCS1-v1_5 signature with SHA-256 of the message; empty on failure.
  std::string sign_sha256(std::string_view message) const;
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(ByteView der,
                                                                            bool pkcs1);
  std::shared_ptr<evp_pkey_st> key_;
};

// The DER body of the one PEM block of the text, which must carry `label`; its memory is wiped
// when released. The reason when there is no such block (a wrong label names the label that
// was expected) or its body is not base64.
std::expected<SecretBytes, std::string> pem_decode_block(std::string_view text,
                                                         std::string_view label);
// The RSA key of a PKCS#8 PrivateKeyInfo, or with `pkcs1` of a PKCS#1 RSAPrivateKey; the
// reason when the DER is not one or holds another kind of key.
std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(ByteView der, bool pkcs1);

// The private exponent d of the RSA key of a PKCS#8 PrivateKeyInfo, big-endian without leading
// zero bytes; the reason when the DER is not one or holds another kind of key.
std::expected<SecretBytes, std::string> rsa_private_exponent(ByteView pkcs8_der);

enum class RsaPemForm : std::uint8_t { Pkcs8, Pkcs1 };
// The RSA key of a PEM block labelled "PRIVATE KEY" (PKCS#8) or "RSA PRIVATE KEY" (PKCS#1),
// as `form` says. The decoded DER is wiped before it is released.
std::expected<RsaPrivateKey, std::string> rsa_private_key_from_pem(
    std::string_view pem, RsaPemForm form = RsaPemForm::Pkcs8);

// A JWS in compact form signed with RS256: base64url(header) "." base64url(payload) "."
// base64url(signature), no padding. The header and payload are sent as given (JSON texts).
std::expected<std::string, std::string> rs256_jws(std::string_view header, std::string_view payload,
                                                  const RsaPrivateKey& key);

}  // namespace quillon::engine::crypto
