#pragma once
// Request signing shared by the object-storage services: HMAC-SHA256 and SHA-256 texts and
// base64 (from the crypto unit and the core codec), the HTTP date, the percent-encoding of
// S3-style paths and queries, AWS Signature Version 4 as a pure function of the request and the
// clock, and RSA private keys read from PEM with their RSASSA-PKCS1-v1_5 SHA-256 signature. The S3
// family signs with Signature Version 4; Azure, NetStorage and QingStor build their own string to
// sign over hmac_sha256; Oracle (and the services that sign tokens with a service account's key)
// sign with an RsaPrivateKey.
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

#include "core/base64.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/rsa.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud {

using core::base64_encode;
using crypto::Digest256;
using crypto::hmac_sha256;
using crypto::sha256;

// SHA-256 over data given in pieces.
class Sha256Stream {
 public:
  void update(const void* data, std::size_t size) {
    digest_.update(crypto::ByteView(static_cast<const std::uint8_t*>(data), size));
  }
  Digest256 finish() {
    Digest256 out{};
    digest_.finish_to(out);
    return out;
  }

 private:
  crypto::Digest digest_{crypto::DigestAlgorithm::Sha256};
};

// Two lower-case hexadecimal digits per byte.
inline std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  return crypto::hex_lower({data, size});
}
inline std::string hex_lower(const Digest256& digest) { return crypto::hex_lower(digest); }
inline std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }
inline std::string_view digest_view(const Digest256& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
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

using crypto::pem_decode_block;
using crypto::rsa_private_key_from_der;
using crypto::rsa_private_key_from_pem;
using crypto::RsaPrivateKey;

}  // namespace quillon::engine::cloud
