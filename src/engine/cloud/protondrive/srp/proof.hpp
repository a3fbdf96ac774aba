#pragma once
// Proton's variant of SRP-6a, through the crypto unit's SRP core: the password hashed with bcrypt
// ("2y", cost 10) and the expand hash (four SHA-512 blocks, 2048 bits) over the bcrypt text and
// the modulus; integers little-endian in 256 bytes; k = H(g | N); M1 = H(A | B | S) and
// M2 = H(A | M1 | S). The server's modulus is checked before any of it: its signature
// (crypto/modulus.hpp), 2048 bits, 3 mod 8, a safe prime by Miller-Rabin with ten fixed bases;
// and B must lie strictly between 1 and N - 1. Slow by design: callers run these on the blocking
// pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/crypto/bytes.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::protondrive {

using crypto::Bytes;
using crypto::ByteView;

struct SrpProof {
  Bytes client_ephemeral;       // A, 256 bytes
  Bytes client_proof;           // M1
  Bytes expected_server_proof;  // M2
};

// Where the client secret comes from: 256 bytes read as a big-endian integer; false when the
// bytes cannot be had.
using SrpSecretSource = std::function<bool(std::span<std::uint8_t> out)>;
// The system's random generator.
SrpSecretSource srp_random_secret();

// The whole computation from the sign-in information reply.
std::expected<SrpProof, std::string> proton_sign_in_proof(
    std::string_view modulus_text, std::string_view modulus_key, std::string_view password,
    std::int64_t version, std::string_view salt_text, std::string_view server_ephemeral_text);

// x: the expand hash of the bcrypt text of the password (salt: the decoded salt and "proton")
// followed by the modulus bytes.
std::expected<SecretBytes, std::string> proton_hash_password(std::int64_t version,
                                                             std::string_view password,
                                                             std::string_view salt_text,
                                                             ByteView modulus);

std::expected<SrpProof, std::string> proton_srp_proof(
    ByteView x, ByteView modulus, ByteView server_ephemeral,
    const SrpSecretSource& secret = srp_random_secret());

// "$2y$10$", 22 characters of salt and 31 of hash: 60 characters.
std::expected<SecretString, std::string> proton_bcrypt_2y(std::string_view password, ByteView salt);

// SHA-512 of the bytes followed by 0, 1, 2 and 3, joined: 256 bytes.
Bytes proton_expand_hash(ByteView data);

// Miller-Rabin with the bases 2, 3, 5, ..., 29 over a big-endian integer.
bool is_probable_prime(ByteView big_endian);

// The 31 characters after the salt in the bcrypt text: the passphrase of the account's keys.
std::expected<SecretString, std::string> proton_key_passphrase(std::string_view password,
                                                               std::string_view key_salt_text);

}  // namespace quillon::engine::cloud::protondrive
