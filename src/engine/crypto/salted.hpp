#pragma once
// The salted format of `openssl enc -aes-256-cbc -md md5`: the 8 bytes "Salted__", an 8-byte
// salt, then AES-256-CBC with PKCS#7 padding under the key and IV that EVP_BytesToKey with MD5
// and one round makes of the passphrase and the salt. Services keep protected texts this way,
// written in base64 or hexadecimal; the callers decode and encode that layer.
#include <optional>

#include "engine/crypto/bytes.hpp"

namespace quillon::engine::crypto {

inline constexpr std::size_t kSaltedHeaderSize = 16;  // "Salted__" and the salt

// The plain bytes; none when the data is shorter than the header, does not begin with
// "Salted__", or does not decrypt (no whole blocks, a wrong padding).
std::optional<SecretBytes> salted_decrypt(ByteView data, ByteView passphrase);
// "Salted__", the salt (8 bytes) and the cipher text; none for a salt of another length.
std::optional<Bytes> salted_encrypt(ByteView plain, ByteView passphrase, ByteView salt);

}  // namespace quillon::engine::crypto
