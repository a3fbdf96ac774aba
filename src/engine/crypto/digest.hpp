#pragma once
// Message digests and HMAC over OpenSSL's EVP, streaming or in one call, with hexadecimal and
// base64 output. MD4 and RIPEMD-160 come from OpenSSL's legacy provider where the default one
// lacks them; it is loaded into a library context of our own, so nothing else in the program
// picks up the legacy algorithms by accident.
//
//   Digest sha(DigestAlgorithm::Sha256);
//   sha.update(block1).update(block2);
//   std::string hex = sha.finish_hex();
//   Bytes mac = hmac(DigestAlgorithm::Sha1, key, message);
#include <array>
#include <memory>

#include "engine/crypto/bytes.hpp"

struct evp_md_ctx_st;
struct evp_md_st;
struct evp_mac_ctx_st;

namespace quillon::engine::crypto {

enum class DigestAlgorithm : std::uint8_t { Md4, Md5, Sha1, Sha256, Sha512, Ripemd160 };

// The output length in bytes: 16, 16, 20, 32, 64, 20.
std::size_t digest_size(DigestAlgorithm algorithm);
// OpenSSL's fetched algorithm; null only when the legacy provider cannot be loaded (MD4).
const evp_md_st* digest_md(DigestAlgorithm algorithm);

using Digest256 = std::array<std::uint8_t, 32>;

// A digest over data given in pieces. After finish the object starts over for new data.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  Digest& update(ByteView data);
  Digest& update(std::string_view data) { return update(bytes_of(data)); }
  Bytes finish();
  // Writes digest_size() bytes; returns false when the algorithm is unavailable.
  bool finish_to(std::span<std::uint8_t> out);
  std::string finish_hex();
  std::string finish_base64();
  std::size_t size() const { return digest_size(algorithm_); }
  // False when the algorithm is unavailable (the legacy provider could not be loaded).
  bool valid() const { return ctx_ != nullptr; }

 private:
  DigestAlgorithm algorithm_;
  evp_md_ctx_st* ctx_ = nullptr;
};

// One-call digests; empty when the algorithm is unavailable.
Bytes digest(DigestAlgorithm algorithm, ByteView data);
inline Bytes digest(DigestAlgorithm algorithm, std::string_view data) {
  return digest(algorithm, bytes_of(data));
}
std::string digest_hex(DigestAlgorithm algorithm, std::string_view data);
std::string digest_base64(DigestAlgorithm algorithm, std::string_view data);
Digest256 sha256(ByteView data);
inline Digest256 sha256(std::string_view data) { return sha256(bytes_of(data)); }

// HMAC (RFC 2104) over data given in pieces; keys of any length (longer than the block are
// hashed first). After finish the object starts over with the same key.
class Hmac {
 public:
  Hmac(DigestAlgorithm algorithm, ByteView key);
  ~Hmac();
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;

  Hmac& update(ByteView data);
  Hmac& update(std::string_view data) { return update(bytes_of(data)); }
  Bytes finish();
  bool finish_to(std::span<std::uint8_t> out);
  std::string finish_hex();
  std::string finish_base64();
  DigestAlgorithm algorithm() const { return algorithm_; }
  bool valid() const { return ctx_ != nullptr; }

 private:
  DigestAlgorithm algorithm_;
  evp_mac_ctx_st* ctx_ = nullptr;
};

Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView message);
inline Bytes hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message) {
  return hmac(algorithm, bytes_of(key), bytes_of(message));
}
Digest256 hmac_sha256(ByteView key, ByteView message);
inline Digest256 hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(bytes_of(key), bytes_of(message));
}

}  // namespace quillon::engine::crypto
