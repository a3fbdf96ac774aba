#pragma once
// The keys and ciphers of a Filen account. Filen stores nothing but ciphertext: every name and
// file detail is a small JSON text encrypted here, in one of three forms, and every file has a
// key of its own. The password unlocks the account's keys through one of two derivations
// chosen by the account's auth version. Everything here works on memory only and never logs:
// what cannot be decrypted is none, and the caller decides what that means.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/bytes.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::filen {

using crypto::Bytes;
using crypto::ByteView;

// One master key of an account: its text (the passphrase of the oldest metadata form) and the
// AES key made of it, PBKDF2-HMAC-SHA512 of the text with itself as salt, 1 iteration.
struct FilenMasterKey {
  SecretString key_text;
  SecretBytes derived_key;
};
FilenMasterKey filen_master_key_new(std::string_view key_text);

// Auth version 2: PBKDF2-HMAC-SHA512 over the password with the salt text, 200,000 iterations,
// 64 bytes as 128 hex digits; the master key text is the first 64, the login password the hex
// SHA-512 of the last 64 (as text).
struct FilenV2Password {
  SecretString master_key;
  std::string login_password;
};
FilenV2Password filen_derive_password_v2(std::string_view password, std::string_view salt);
// Auth version 3: Argon2id (64 MiB, 3 passes, 4 lanes, 64 bytes) over the password with the
// hex-decoded salt; the key-encryption key is bytes 0-31, the login password the hex of 32-63.
// None for a salt that is not hex or shorter than 8 bytes.
struct FilenV3Password {
  SecretBytes key_encryption_key;
  std::string login_password;
};
std::optional<FilenV3Password> filen_derive_password_v3(std::string_view password,
                                                        std::string_view salt);

// AES-256-GCM without associated data, the 16-byte tag after the cipher text.
std::optional<Bytes> filen_aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plain);
// None for a nonce that is not 12 bytes, an input shorter than the tag or a tag that fails.
std::optional<Bytes> filen_aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed);

// "002", the 12 IV characters, base64 of the sealed text (the IV's bytes as nonce).
std::string filen_encrypt_v2(ByteView key, std::string_view iv_text, std::string_view plain);
// "003", the 12-byte nonce in hex, base64 of the sealed text.
std::string filen_encrypt_v3(ByteView key, ByteView nonce, std::string_view plain);
// The UTF-8 plain text of a "002" or "003" text under the key; none otherwise.
std::optional<std::string> filen_decrypt_v2(ByteView key, std::string_view text);
std::optional<std::string> filen_decrypt_v3(ByteView key, std::string_view text);

// The keys of a signed-in account that metadata and names need.
struct FilenKeyring {
  std::uint64_t auth_version = 0;
  std::vector<FilenMasterKey> master_keys;  // the first encrypts new metadata
  std::optional<SecretBytes> dek;           // the data encryption key of auth version 3
  std::optional<SecretBytes> hmac_key;      // hashes names and search tokens

  void clear();
};

// Metadata in any of its forms: the salted form ("U2FsdGVk...", base64 of OpenSSL's salted
// AES-256-CBC under a master key's text), "002" under a master key's AES key (each tried in
// order), "003" under the DEK. None when no key opens it or it is not UTF-8.
std::optional<std::string> filen_decrypt_metadata(const FilenKeyring& keys, std::string_view text);
// "003" under the DEK when the account has one, else "002" under the first master key; none
// for an account with neither.
std::optional<std::string> filen_encrypt_metadata(const FilenKeyring& keys, std::string_view plain);

// The name's hash that the service files it under: lower-cased (full Unicode mapping), then
// the hex HMAC-SHA256 under the hmac key for auth version 3, else the hex SHA-1 of the hex
// SHA-512.
std::string filen_hash_name(const FilenKeyring& keys, std::string_view name);

// A file's key from its metadata text: 32 characters are the key's bytes as they stand, 64 hex
// digits (either case) are decoded; none otherwise.
std::optional<SecretBytes> filen_parse_file_key(std::string_view text);

// A random version-4 UUID in lower-case hex, 8-4-4-4-12.
std::string filen_random_uuid();
// Random characters of A-Z, a-z and 0-9, each drawn without bias.
std::string filen_random_iv_text(std::size_t length = 12);

// A valid id of the service: 1 to 128 ASCII letters, digits, "-", "." or "_", not "." or "..".
bool filen_is_valid_id(std::string_view text);

}  // namespace quillon::engine::cloud::filen
