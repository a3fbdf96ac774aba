/*
 * Seals and opens data under a passphrase: the salt and passphrase give a key and IV, which drive
 * AES-CBC over everything after the header. Both directions derive through salted_key, so changing
 * it makes existing data unreadable.
 */
#include "engine/crypto/salted.hpp"

#include <algorithm>
#include <string_view>

#include "engine/crypto/aes.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::crypto {
namespace {

constexpr std::string_view kMagic = "Salted__";

// Asks for 48 bytes, which takes three 16-byte MD5 digests: the first two form the key, the third
// the IV.
std::optional<KeyAndIv> salted_key(ByteView passphrase, ByteView salt) {
  return evp_bytes_to_key(DigestAlgorithm::Md5, passphrase, salt, 1, 32, kAesBlock);
}

}  // namespace

std::optional<SecretBytes> salted_decrypt(ByteView data, ByteView passphrase) {
  if (data.size() < kSaltedHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
    return std::nullopt;
  }
  // The salt is bytes 8 to 15; the size check above guarantees they exist.
  const auto derived = salted_key(passphrase, data.subspan(8, 8));
  if (!derived) return std::nullopt;
  auto plain = aes_cbc_decrypt(derived->key, derived->iv, data.subspan(kSaltedHeaderSize), true);
  if (!plain) return std::nullopt;
  SecretBytes out(plain->begin(), plain->end());
  // Clears the intermediate buffer once its contents are in the wiping one.
  wipe(*plain);
  return out;
}

std::optional<Bytes> salted_encrypt(ByteView plain, ByteView passphrase, ByteView salt) {
  if (salt.size() != 8) return std::nullopt;
  const auto derived = salted_key(passphrase, salt);
  if (!derived) return std::nullopt;
  auto sealed = aes_cbc_encrypt(derived->key, derived->iv, plain, true);
  if (!sealed) return std::nullopt;
  // Padding always adds 1 to 16 bytes: 5 plain bytes seal to 16, giving 32 in all.
  Bytes out(kSaltedHeaderSize + sealed->size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::copy(salt.begin(), salt.end(), out.begin() + 8);
  std::copy(sealed->begin(), sealed->end(), out.begin() + kSaltedHeaderSize);
  return out;
}

}  // namespace quillon::engine::crypto
