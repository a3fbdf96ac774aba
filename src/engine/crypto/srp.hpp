#pragma once
// SRP-6a (RFC 2945, RFC 5054) on OpenSSL's big numbers, client and server side, with the
// variations services make as parameters: the hash, the byte order of integers, how x is
// formed, the order inside k, and the form of the proofs. Secret exponents (a, b, x and
// a + u·x) go through constant-time modular exponentiation.
//
// Every integer that enters a hash is padded to the modulus length in the chosen byte order
// (PAD in RFC 5054); integers read from hash outputs and from the peer use the same order.
//
//   RFC 5054 and Apple:  SHA-256 (or SHA-1), big-endian, k = H(N | PAD(g)),
//                        x = H(s | H(I | ":" | P)) or with I left out, proofs of RFC 2945.
//   Proton:              four SHA-512 blocks (srp_expanded_hash), little-endian,
//                        k = H(PAD(g) | PAD(N)), x computed by the caller, M1 = H(A | B | S).
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/crypto/digest.hpp"

namespace quillon::engine::crypto {

enum class ByteOrder : std::uint8_t { BigEndian, LittleEndian };

// H over the concatenation of the parts.
using SrpHash = std::function<Bytes(std::span<const ByteView> parts)>;
// The digest of the concatenation.
SrpHash srp_digest_hash(DigestAlgorithm algorithm);
// `count` digests of the concatenation followed by one byte 0, 1, ... count - 1, joined:
// with SHA-512 and 4, a 2048-bit hash.
SrpHash srp_expanded_hash(DigestAlgorithm algorithm, unsigned count);

enum class SrpX : std::uint8_t {
  SaltIdentityPassword,  // x = H(s | H(I | ":" | P))
  SaltPassword,          // x = H(s | H(":" | P)): the identity left out
  Given,                 // the password bytes are x itself, already derived by the caller
};

enum class SrpK : std::uint8_t {
  ModulusThenGenerator,  // k = H(N | PAD(g))
  GeneratorThenModulus,  // k = H(PAD(g) | PAD(N))
};

enum class SrpProof : std::uint8_t {
  // K = H(PAD(S)); M1 = H(H(N) xor H(PAD(g)) | H(I) | s | PAD(A) | PAD(B) | K);
  // M2 = H(PAD(A) | M1 | K).
  Rfc2945,
  // K = PAD(S); M1 = H(PAD(A) | PAD(B) | K); M2 = H(PAD(A) | M1 | K).
  Direct,
};

struct SrpParams {
  Bytes modulus;  // N, in `order`
  std::uint32_t generator = 2;
  SrpHash hash;
  ByteOrder order = ByteOrder::BigEndian;
  SrpX x = SrpX::SaltIdentityPassword;
  SrpK k = SrpK::ModulusThenGenerator;
  SrpProof proof = SrpProof::Rfc2945;
};

enum class SrpError : std::uint8_t {
  BadPeerValue,   // the peer's public value is 0 mod N
  ZeroScrambler,  // u = 0
  Failed,         // the arithmetic failed (out of memory)
};

struct SrpKeys {
  SecretBytes secret;  // a or b, in the parameters' order
  Bytes public_value;  // A or B, padded
};

struct SrpSession {
  Bytes client_proof;     // M1
  Bytes server_proof;     // M2
  SecretBytes key;        // K
  SecretBytes premaster;  // PAD(S)
};

class Srp {
 public:
  // None when N is not odd and above 3, or g is not between 1 and N - 1.
  static std::optional<Srp> create(SrpParams params);

  std::size_t size() const { return size_; }
  const SrpParams& params() const { return params_; }

  Bytes k() const;
  // x from the salt, the identity and the password (or x itself, with SrpX::Given).
  SecretBytes x(ByteView salt, std::string_view identity, ByteView password) const;
  // v = g^x
  Bytes verifier(ByteView x) const;
  Bytes scrambler(ByteView client_public, ByteView server_public) const;

  // A = g^a for a secret read from `secret` (in the parameters' order).
  SrpKeys client_keys(ByteView secret) const;
  // The same with `secret_size` random bytes; none when the generator fails.
  std::optional<SrpKeys> new_client_keys(std::size_t secret_size) const;
  // B = k·v + g^b for a secret b.
  Bytes server_public(ByteView verifier, ByteView secret) const;

  // S = (B - k·g^x)^(a + u·x), and the proofs.
  std::expected<SrpSession, SrpError> client_session(const SrpKeys& client, ByteView server_public,
                                                     std::string_view identity, ByteView salt,
                                                     ByteView x) const;
  // S = (A·v^u)^b, and the proofs; the server compares M1 with the client's.
  std::expected<SrpSession, SrpError> server_session(const SrpKeys& server, ByteView verifier,
                                                     ByteView client_public,
                                                     std::string_view identity,
                                                     ByteView salt) const;

 private:
  explicit Srp(SrpParams params) : params_(std::move(params)) {}
  Bytes hash(std::initializer_list<ByteView> parts) const;
  SrpSession proofs(ByteView a_pub, ByteView b_pub, std::string_view identity, ByteView salt,
                    const SecretBytes& premaster) const;

  SrpParams params_;
  std::size_t size_ = 0;
};

}  // namespace quillon::engine::crypto
