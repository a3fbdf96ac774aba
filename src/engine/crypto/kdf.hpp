#pragma once
// Key derivations: PBKDF2 (RFC 8018) and HKDF (RFC 5869) over OpenSSL, OpenSSL's classic
// EVP_BytesToKey, Argon2id through libargon2 (several lanes, as the services expect), and
// bcrypt through libxcrypt. Derived keys come back in wiping buffers. These are slow by design:
// callers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/crypto/digest.hpp"

namespace quillon::engine::crypto {

// PBKDF2 with HMAC over `algorithm`; none for zero iterations or length, or a failure inside
// OpenSSL.
std::optional<SecretBytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt,
                                  std::uint32_t iterations, std::size_t length);
// HKDF extract-then-expand; an empty salt means the hash length of zero bytes (RFC 5869).
// None when the length passes 255 hash lengths.
std::optional<SecretBytes> hkdf(DigestAlgorithm algorithm, ByteView input_key, ByteView salt,
                                ByteView info, std::size_t length);

// The BIP-39 seed of a mnemonic sentence: PBKDF2 with HMAC-SHA-512 over the sentence's UTF-8
// bytes, the salt "mnemonic" followed by the passphrase, 2048 iterations, 64 bytes. The sentence
// is taken as given (callers normalise it).
std::optional<SecretBytes> bip39_seed(std::string_view mnemonic, std::string_view passphrase = {});

struct KeyAndIv {
  SecretBytes key;
  SecretBytes iv;
};
// OpenSSL's EVP_BytesToKey: D_1 = H^count(password | salt), D_i = H^count(D_{i-1} | password |
// salt), their concatenation cut into the key and the IV. `salt` is empty or 8 bytes.
std::optional<KeyAndIv> evp_bytes_to_key(DigestAlgorithm algorithm, ByteView password,
                                         ByteView salt, std::uint32_t count, std::size_t key_size,
                                         std::size_t iv_size);

struct Argon2Params {
  std::uint32_t passes = 3;          // t
  std::uint32_t memory_kib = 65536;  // m
  std::uint32_t lanes = 4;           // p; the same number of threads is used
  std::size_t length = 32;
  ByteView secret = {};           // K, optional
  ByteView associated_data = {};  // X, optional
};
// Argon2id version 1.3; the reason (libargon2's) on failure.
std::expected<SecretBytes, std::string> argon2id(ByteView password, ByteView salt,
                                                 const Argon2Params& params);

// bcrypt with the "2y" prefix: "$2y$" + cost (two digits) + "$" + 22 characters of salt + 31 of
// hash, from 16 salt bytes and a cost of 4 to 31. The password is cut at its first NUL byte and
// after 72 bytes, as bcrypt does. The reason (libxcrypt's) on failure.
std::expected<SecretString, std::string> bcrypt(std::string_view password, ByteView salt,
                                                unsigned cost);
// bcrypt of a password against an existing setting or hash text ("$2y$10$" and 22 salt
// characters at least), for checking a stored hash.
std::expected<SecretString, std::string> bcrypt_with_setting(std::string_view password,
                                                             std::string_view setting);

}  // namespace quillon::engine::crypto
