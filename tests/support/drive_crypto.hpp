#pragma once
// The ciphers and digests the fakes of the encrypting drives (Filen, Internxt) use to make and
// check what the client sends, written straight on OpenSSL's EVP and the service's formats, so
// that a fake never runs the client's own code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::test::drive_crypto {

// Bytes are held in std::string throughout.
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);
std::string random_bytes(std::size_t count);

std::string sha256(std::string_view data);
std::string sha512(std::string_view data);
std::string sha1(std::string_view data);
std::string ripemd160(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string pbkdf2(std::string_view digest, std::string_view password, std::string_view salt,
                   int iterations, std::size_t length);

// AES-256-GCM, the tag after the cipher text; none when the tag fails.
std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain);
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view sealed);
// AES-256-CTR from a 16-byte counter block (encrypts and decrypts alike).
std::string ctr(std::string_view key, std::string_view counter, std::string_view data);
// OpenSSL's salted form: "Salted__", the salt, AES-256-CBC under EVP_BytesToKey with MD5.
std::string salted_seal(std::string_view passphrase, std::string_view salt, std::string_view plain);
std::optional<std::string> salted_open(std::string_view passphrase, std::string_view sealed);

}  // namespace quillon::test::drive_crypto
