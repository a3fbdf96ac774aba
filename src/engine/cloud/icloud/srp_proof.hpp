#pragma once
// The password proof of an Apple ID sign-in: SRP-6a over the 2048-bit group of RFC 5054 with
// SHA-256, integers big-endian and padded to 256 bytes, x formed without the account name, and
// the proofs of RFC 2945. The password enters as a key stretched with PBKDF2-HMAC-SHA256 from
// its SHA-256 ("s2k": the raw hash, "s2k_fo": its lower-case hexadecimal text).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "engine/crypto/srp.hpp"

namespace quillon::engine::cloud::icloud {

// The group's prime N, 256 bytes big-endian (generator 2).
const crypto::Bytes& icloud_srp_modulus();
// The SRP of the sign-in.
const crypto::Srp& icloud_srp();

// The most iterations Apple may ask for; the derivation's time grows with the count.
inline constexpr std::uint32_t kMaxIterations = 10'000'000;

// The client's secret a (32 random bytes) and A = g^a; none when the generator fails.
std::optional<crypto::SrpKeys> icloud_srp_new_ephemeral();

// The 32-byte key the password proves, or the sentence refusing the challenge's scheme
// ("Apple asked for an unknown password scheme: {protocol}") or its count ("Apple sent an
// implausible iteration count": 0 or above kMaxIterations). Slow at high counts: run it on the
// blocking pool.
std::expected<SecretBytes, std::string> icloud_password_key(std::string_view password,
                                                            crypto::ByteView salt,
                                                            std::uint32_t iterations,
                                                            std::string_view protocol);

// M1 and M2 for the challenge B, or "Apple sent an invalid sign-in challenge" when B is 0 mod
// N (or longer than N), u is 0, or the arithmetic fails.
struct SrpProofs {
  crypto::Bytes m1;
  crypto::Bytes m2;
};
std::expected<SrpProofs, std::string> icloud_srp_proofs(const crypto::SrpKeys& keys,
                                                        std::string_view apple_id,
                                                        crypto::ByteView password_key,
                                                        crypto::ByteView salt,
                                                        crypto::ByteView challenge);

}  // namespace quillon::engine::cloud::icloud
