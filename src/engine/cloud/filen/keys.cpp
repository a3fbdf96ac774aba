/*
 * Turns a password into login and key material, and seals, opens and hashes the small texts that
 * describe an account's items. FilenKeyring is the shared state: filen_encrypt_metadata picks a
 * form by the keys it holds, while filen_decrypt_metadata picks one by the text's prefix and tries
 * the keys that fit. Both end in the same AES-GCM helpers, whose fixed text layouts must match
 * between the encrypting and decrypting side. The keyring has to be filled before metadata can be
 * sealed or opened; after clear() both give none.
 */
#include "engine/cloud/filen/keys.hpp"

#include <array>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"
#include "engine/crypto/salted.hpp"

namespace quillon::engine::cloud::filen {

using crypto::bytes_of;
using crypto::DigestAlgorithm;
using crypto::hex_decode;
using crypto::hex_lower;
using crypto::text_of;

namespace {

// The text layouts depend on this size: 12 IV characters after a 3-character prefix put the "002"
// payload at 15, and 24 hex digits put the "003" payload at 27.
constexpr std::size_t kGcmNonceSize = 12;
// Must stay 62 characters long, as filen_random_iv_text indexes it with values from 0 to 61.
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::optional<Bytes> base64_bytes(std::string_view text) {
  Bytes out;
  if (!core::base64_decode_into(text, {}, out)) return std::nullopt;
  return out;
}

// Passes a failed decryption on as none, so callers can wrap a decrypt call without checking it
// first.
std::optional<std::string> utf8_text(const std::optional<Bytes>& plain) {
  if (!plain || !core::is_valid_utf8(text_of(*plain))) return std::nullopt;
  return std::string(text_of(*plain));
}

// This form carries no authentication tag, so a wrong key can now and then yield bytes that look
// properly padded. The UTF-8 check weeds those out and the loop goes on to the next master key.
std::optional<std::string> decrypt_salted(const FilenKeyring& keys, std::string_view text) {
  const auto data = base64_bytes(text);
  if (!data || data->size() < crypto::kSaltedHeaderSize) return std::nullopt;
  for (const FilenMasterKey& key : keys.master_keys) {
    auto plain = crypto::salted_decrypt(*data, bytes_of(key.key_text.view()));
    if (plain && core::is_valid_utf8(text_of(*plain))) return std::string(text_of(*plain));
  }
  return std::nullopt;
}

}  // namespace

// If the derivation fails, derived_key stays empty while the text is still kept for the salted
// form.
FilenMasterKey filen_master_key_new(std::string_view key_text) {
  FilenMasterKey key{SecretString(key_text), {}};
  auto derived =
      crypto::pbkdf2(DigestAlgorithm::Sha512, bytes_of(key_text), bytes_of(key_text), 1, 32);
  if (derived) key.derived_key = std::move(*derived);
  return key;
}

// Both fields are empty if the derivation fails, so the caller has to check them before use.
FilenV2Password filen_derive_password_v2(std::string_view password, std::string_view salt) {
  auto derived =
      crypto::pbkdf2(DigestAlgorithm::Sha512, bytes_of(password), bytes_of(salt), 200'000, 64);
  if (!derived) return {};
  std::string hex = hex_lower(*derived);
  FilenV2Password out;
  // The split is by hex characters, not bytes: the master key is the text of the first 32 derived
  // bytes, and the hash below runs over the other 64 characters as text. Decoding either half
  // first would give different keys.
  out.master_key = SecretString(std::string_view(hex).substr(0, 64));
  out.login_password =
      hex_lower(crypto::digest(DigestAlgorithm::Sha512, std::string_view(hex).substr(64)));
  // The hex string holds the master key in plain form, so it is wiped once both halves have been
  // taken.
  crypto::wipe(hex);
  return out;
}

std::optional<FilenV3Password> filen_derive_password_v3(std::string_view password,
                                                        std::string_view salt) {
  const auto salt_bytes = hex_decode(salt);
  // Eight bytes mean at least 16 hex digits of salt.
  if (!salt_bytes || salt_bytes->size() < 8) return std::nullopt;
  crypto::Argon2Params params;
  params.passes = 3;
  params.memory_kib = 65536;
  params.lanes = 4;
  params.length = 64;
  auto derived = crypto::argon2id(bytes_of(password), *salt_bytes, params);
  if (!derived) return std::nullopt;
  FilenV3Password out;
  out.key_encryption_key.assign(derived->begin(), derived->begin() + 32);
  out.login_password = hex_lower(ByteView(*derived).subspan(32));
  return out;
}

std::optional<Bytes> filen_aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plain) {
  return crypto::aes_gcm_seal(key, nonce, {}, plain);
}

// The sizes are checked before opening: the tag is the last 16 bytes, so a shorter input can't
// hold one.
std::optional<Bytes> filen_aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed) {
  if (nonce.size() != kGcmNonceSize || sealed.size() < crypto::kGcmTagSize) return std::nullopt;
  return crypto::aes_gcm_open(key, nonce, {}, sealed);
}

// The IV characters serve directly as the nonce and are stored unencoded, so iv_text must be 12
// characters for filen_decrypt_v2 to cut the text at the right places. GCM needs a fresh IV for
// each text under one key. An empty string means that sealing failed.
std::string filen_encrypt_v2(ByteView key, std::string_view iv_text, std::string_view plain) {
  const auto sealed = filen_aes_gcm_encrypt(key, bytes_of(iv_text), bytes_of(plain));
  if (!sealed) return {};
  return "002" + std::string(iv_text) + core::base64_encode(*sealed);
}

std::string filen_encrypt_v3(ByteView key, ByteView nonce, std::string_view plain) {
  const auto sealed = filen_aes_gcm_encrypt(key, nonce, bytes_of(plain));
  if (!sealed) return {};
  return "003" + hex_lower(nonce) + core::base64_encode(*sealed);
}

// Characters 0-2 are the prefix, 3-14 the IV and the rest base64. The prefix itself isn't checked
// here; filen_decrypt_metadata has done that before choosing this function.
std::optional<std::string> filen_decrypt_v2(ByteView key, std::string_view text) {
  if (text.size() < 15) return std::nullopt;
  const auto sealed = base64_bytes(text.substr(15));
  if (!sealed) return std::nullopt;
  return utf8_text(filen_aes_gcm_decrypt(key, bytes_of(text.substr(3, 12)), *sealed));
}

// Same layout with a longer nonce: 24 hex digits at 3-26 decode to 12 bytes, and the base64 starts
// at 27.
std::optional<std::string> filen_decrypt_v3(ByteView key, std::string_view text) {
  if (text.size() < 27) return std::nullopt;
  const auto nonce = hex_decode(text.substr(3, 24));
  const auto sealed = base64_bytes(text.substr(27));
  if (!nonce || !sealed) return std::nullopt;
  return utf8_text(filen_aes_gcm_decrypt(key, *nonce, *sealed));
}

void FilenKeyring::clear() {
  auth_version = 0;
  master_keys.clear();
  dek.reset();
  hmac_key.reset();
}

std::optional<std::string> filen_decrypt_metadata(const FilenKeyring& keys, std::string_view text) {
  if (text.size() > 7 && text.starts_with("U2FsdGVk")) return decrypt_salted(keys, text);
  if (text.starts_with("002")) {
    // The GCM tag rejects a wrong key, so the first key that opens the text is the right one and
    // the order affects only speed.
    for (const FilenMasterKey& key : keys.master_keys) {
      if (auto plain = filen_decrypt_v2(key.derived_key, text)) return plain;
    }
    return std::nullopt;
  }
  if (text.starts_with("003") && keys.dek) return filen_decrypt_v3(*keys.dek, text);
  return std::nullopt;
}

std::optional<std::string> filen_encrypt_metadata(const FilenKeyring& keys,
                                                  std::string_view plain) {
  // Once a DEK is present the master keys are not used, not even when no random nonce can be had.
  // The nonce is drawn anew on each call because repeating one under the same key breaks GCM.
  if (keys.dek) {
    std::array<std::uint8_t, kGcmNonceSize> nonce;
    if (!crypto::random_bytes(nonce)) return std::nullopt;
    return filen_encrypt_v3(*keys.dek, nonce, plain);
  }
  if (keys.master_keys.empty()) return std::nullopt;
  return filen_encrypt_v2(keys.master_keys.front().derived_key, filen_random_iv_text(), plain);
}

// The keyed hash needs both version 3 and the hmac key; without either one the unkeyed form is
// used. Lower-casing comes first, so "Report.TXT" and "report.txt" give one hash.
std::string filen_hash_name(const FilenKeyring& keys, std::string_view name) {
  const std::string lowered = core::utf8_to_lower(name);
  if (keys.auth_version == 3 && keys.hmac_key) {
    return hex_lower(crypto::hmac_sha256(*keys.hmac_key, bytes_of(lowered)));
  }
  const std::string sha512 = hex_lower(crypto::digest(DigestAlgorithm::Sha512, lowered));
  // SHA-1 runs over the 128 hex characters of the SHA-512, not over its 64 raw bytes.
  return hex_lower(crypto::digest(DigestAlgorithm::Sha1, sha512));
}

// The length alone tells the forms apart, and both end as 32 bytes, the size of an AES-256 key.
// The decoded copy is wiped once the secret holds the bytes.
std::optional<SecretBytes> filen_parse_file_key(std::string_view text) {
  if (text.size() == 32) return SecretBytes(text.begin(), text.end());
  if (text.size() != 64) return std::nullopt;
  auto decoded = hex_decode(text);
  if (!decoded) return std::nullopt;
  SecretBytes out(decoded->begin(), decoded->end());
  crypto::wipe(*decoded);
  return out;
}

std::string filen_random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  (void)crypto::random_bytes(bytes);
  // These two bytes carry the UUID's version and variant: 0xab becomes 0x4b, so the third group
  // starts with 4, and 0xff in byte 8 becomes 0xbf, so the fourth starts with 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string filen_random_iv_text(std::size_t length) {
  std::string out;
  out.reserve(length);
  // 62 of the 64 values of a word's top six bits map onto the alphabet; the rest are drawn again.
  constexpr std::uint32_t kLimit = 62u << 26;
  while (out.size() < length) {
    std::array<std::uint8_t, 4> word{};
    if (!crypto::random_bytes(word)) continue;
    // The first byte goes on top, so it decides the outcome: 0x04 gives index 1, "B", while 0xf8
    // and above reach the limit and are drawn again. Taking a remainder by 62 instead would favour
    // some characters.
    const std::uint32_t value = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                                (std::uint32_t{word[2]} << 8) | word[3];
    if (value < kLimit) out.push_back(kAlphanumeric[value >> 26]);
  }
  return out;
}

bool filen_is_valid_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  for (char c : text) {
    // Plain range checks don't depend on the locale, and they refuse each byte of a multi-byte
    // UTF-8 character as well as slashes and spaces.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillon::engine::cloud::filen
