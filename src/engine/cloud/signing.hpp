#pragma once
// Request signing shared by the object-storage services: HMAC-SHA256 and SHA-256 texts, base64,
// the HTTP date, the percent-encoding of S3-style paths and queries, AWS Signature Version 4 as
// a pure function of the request and the clock, and RSA private keys read from PEM with their
// RSASSA-PKCS1-v1_5 SHA-256 signature. The S3 family signs with Signature Version 4; Azure,
// NetStorage and QingStor build their own string to sign over hmac_sha256; Oracle (and the
// services that sign tokens with a service account's key) sign with an RsaPrivateKey.
//
//   SigV4Request req{"GET", "/photos/a%20b.jpg", sigv4_canonical_query(query), headers, hash};
//   auto auth = sigv4_authorization(req, {access_key, secret_key}, "eu-west-1", "s3", amz_date);
//   // auth.header is the value of "Authorization"
//
// Headers carry "host" and "x-amz-date" as the caller sends them; every header given is
// signed.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/secret.hpp"

struct evp_pkey_st;

namespace quillon::engine::cloud {

using Digest256 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of the message under the key; keys of any length (longer ones are hashed first).
Digest256 hmac_sha256(std::string_view key, std::string_view message);
Digest256 sha256(std::string_view data);
// SHA-256 over data given in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t size);
  Digest256 finish();

 private:
  void* ctx_;
};

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(const Digest256& digest) {
  return hex_lower(digest.data(), digest.size());
}
inline std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }
inline std::string_view digest_view(const Digest256& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Standard base64 (RFC 4648: "+", "/" and "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline std::string base64_encode(const Digest256& digest) {
  return base64_encode(std::span(digest));
}

// "Tue, 05 Mar 2024 09:07:03 GMT" of the time in UTC: English day and month names from a
// fixed table, whatever the locale.
std::string http_date_text(std::chrono::system_clock::time_point time);

// The SHA-256 of no bytes, the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ASCII letters, digits, "-", ".", "_", "~" unchanged; "/" unchanged when `keep_slash`; every
// other byte as "%XX" with upper-case digits.
std::string s3_uri_encode(std::string_view text, bool keep_slash);

using QueryParam = std::pair<std::string, std::string>;
// Names and values encoded with s3_uri_encode (slashes encoded), sorted by name then value,
// written "name=value" and joined with "&". It is both the signed and the sent query.
std::string sigv4_canonical_query(const std::vector<QueryParam>& params);

// "%Y%m%dT%H%M%SZ" of the time in UTC.
std::string sigv4_amz_date(std::chrono::system_clock::time_point now);

struct SigV4Request {
  std::string_view method;
  std::string_view path;   // exactly as sent, already encoded
  std::string_view query;  // the canonical query (sigv4_canonical_query)
  std::vector<std::pair<std::string, std::string>> headers;  // signed, "host" included
  std::string_view payload_hash;
};

struct SigV4Credentials {
  std::string_view access_key_id;
  std::string_view secret_access_key;
};

struct SigV4Signature {
  std::string scope;           // "{date}/{region}/{service}/aws4_request"
  std::string signed_headers;  // names joined with ";"
  std::string signature;       // lower-case hexadecimal
  std::string header;          // the value of "Authorization"
};

// The canonical request text: method, path, query, canonical headers (lower-case names,
// values with white-space runs made one space and trimmed, sorted by name then value), the
// signed header list and the payload hash, separated by line feeds.
std::string sigv4_canonical_request(const SigV4Request& request, std::string* signed_headers);

// The key of one day, region and service: HMAC chain from "AWS4" and the secret.
Digest256 sigv4_signing_key(std::string_view secret_access_key, std::string_view date,
                            std::string_view region, std::string_view service);

// Signs the request for the time `amz_date` ("%Y%m%dT%H%M%SZ").
SigV4Signature sigv4_authorization(const SigV4Request& request, SigV4Credentials credentials,
                                   std::string_view region, std::string_view service,
                                   std::string_view amz_date);

// --- RSA keys ------------------------------------------------------------------------------

// An RSA private key, immutable once read; copies share it. OpenSSL wipes its memory when the
// last copy is dropped.
class RsaPrivateKey {
 public:
  // The RSASSA-PKCS1-v1_5 signature with SHA-256 of the message.
  std::string sign_sha256(std::string_view message) const;
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(
      std::span<const std::uint8_t> der, bool pkcs1);
  std::shared_ptr<evp_pkey_st> key_;
};

// The DER body of the one PEM block of the text, which must carry `label`; its memory is wiped
// when released. The reason when there is no such block (a wrong label names the label that
// was expected) or its body is not base64.
std::expected<SecretBytes, std::string> pem_decode_block(std::string_view text,
                                                         std::string_view label);
// The RSA key of a PKCS#8 PrivateKeyInfo, or with `pkcs1` of a PKCS#1 RSAPrivateKey; the
// reason when the DER is not one or holds another kind of key.
std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(
    std::span<const std::uint8_t> der, bool pkcs1);
// The RSA key of a PEM block labelled "PRIVATE KEY" (PKCS#8). The decoded DER is wiped before
// it is released.
std::expected<RsaPrivateKey, std::string> rsa_private_key_from_pem(std::string_view pem);

}  // namespace quillon::engine::cloud
