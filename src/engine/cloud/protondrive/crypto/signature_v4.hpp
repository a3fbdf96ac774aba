#pragma once
// Version 4 signatures over data (RFC 4880 section 5.2.3) checked on OpenSSL, outside the key
// store's lock, for EdDSA over the legacy Ed25519 curve, ECDSA over NIST P-256, P-384 and P-521,
// and RSA (PKCS #1 version 1.5) with SHA-256, SHA-384 or SHA-512: the signatures nearly every name,
// node passphrase and file detail carries. The rules the key store applies to them are kept: a
// document signature only, its issuer named and in the caller's list, the digest prefix, no
// critical subpacket of an unknown kind nor critical notation, not made in the future nor expired,
// and the key valid (by its self-signatures, as the store judged them on import) when the signature
// was made. Every other signature, and forms read here with doubt, are left to the key store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"

namespace quillon::engine::cloud::protondrive {

struct SignatureV4 {
  std::uint8_t type = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t hash = 0;
  Bytes hashed_part;  // version through the end of the hashed subpackets, as the packet holds it
  Bytes prefix;       // the digest's first two octets
  Bytes r, s;         // the material as its MPIs hold it (RSA has s alone)
  SignatureSubpackets subpackets;
  // Whether the check below decides this signature; the key store does otherwise.
  bool checked_here = false;
};

// Whether the body is that of a version 4 signature packet.
inline bool is_v4_signature(ByteView body) { return !body.empty() && body[0] == 4; }

std::expected<SignatureV4, std::string> read_v4_signature(ByteView body);

// The check of a signature read with `checked_here` over the data by one version 4 key packet
// the key store holds, valid until `key_valid_till` (seconds since the epoch), at `now`.
bool v4_signature_verifies(const SignatureV4& signature, const KeyPacket& key,
                           std::uint64_t key_valid_till, ByteView data, std::uint64_t now);

// The same by any signing key packet of the keys (primary keys, then secret subkeys) that their
// key store holds, now; none when the signature isn't one checked here.
std::optional<bool> v4_signature_verifies_by(const KeyList& keys, ByteView body, ByteView data);

}  // namespace quillon::engine::cloud::protondrive
