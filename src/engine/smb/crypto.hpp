#pragma once
// The cryptography of NTLMv2 sign-in and SMB message signing, over OpenSSL 3: MD4, HMAC-MD5,
// HMAC-SHA256 and SHA-512 from the crypto unit (which keeps MD4's legacy provider in a private
// library context), AES-128-CMAC and the SP 800-108 counter mode key derivation of SMB 3. Keys
// and hashes are Key16 values, wiped when they go.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/crypto/bytes.hpp"
#include "engine/secret.hpp"
#include "engine/smb/wire.hpp"

namespace quillon::engine::smb {

// A 16-byte key, hash or MAC; its bytes are wiped when it is destroyed or overwritten.
struct Key16 {
  std::array<std::uint8_t, 16> bytes{};

  Key16() = default;
  Key16(const Key16&) = default;
  Key16& operator=(const Key16& other) {
    bytes = other.bytes;
    return *this;
  }
  ~Key16() { secure_wipe(bytes.data(), bytes.size()); }

  ByteSpan span() const { return bytes; }
  friend bool operator==(const Key16&, const Key16&) = default;
};

using Sha512 = std::array<std::uint8_t, 64>;

// MD4 of the data (the NT hash of a UTF-16LE password); none when OpenSSL's legacy provider
// cannot be loaded.
std::optional<Key16> md4(ByteSpan data);
// HMAC-MD5 keyed with `key` over the runs joined.
Key16 hmac_md5_parts(ByteSpan key, std::initializer_list<ByteSpan> parts);
// HMAC-SHA256 keyed with `key` over the runs joined (32 bytes).
std::array<std::uint8_t, 32> hmac_sha256_parts(ByteSpan key, std::initializer_list<ByteSpan> parts);
// AES-128-CMAC (RFC 4493) keyed with the 16-byte key over the runs joined.
Key16 aes128_cmac_parts(const Key16& key, std::initializer_list<ByteSpan> parts);
// SHA-512 of the runs joined.
Sha512 sha512_parts(std::initializer_list<ByteSpan> parts);
// The SMB 3 key derivation: SP 800-108 in counter mode with HMAC-SHA256, one block of 128
// bits: HMAC-SHA256(key, 00 00 00 01 | label | 00 | context | 00 00 00 80), first 16 bytes.
// The label is passed with its own terminating zero byte where the protocol wants one.
Key16 smb_kdf(const Key16& key, ByteSpan label, ByteSpan context);
using crypto::random_bytes;

// The bytes of a text literal, for labels and signatures.
inline ByteSpan text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillon::engine::smb
