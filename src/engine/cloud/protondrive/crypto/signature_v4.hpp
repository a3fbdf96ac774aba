#pragma once
// Version 4 signatures over data (RFC 4880 section 5.2.3) checked on OpenSSL (and, by Ed25519
// keys, made: see V4DocumentSigner below), outside the key store's lock, for EdDSA over the legacy
// Ed25519 curve, ECDSA over NIST P-256, P-384 and P-521, and RSA (PKCS #1 version 1.5) with
// SHA-256, SHA-384 or SHA-512: the signatures nearly every name, node passphrase and file detail
// carries. The rules the key store applies to them are kept: a document signature only, its issuer
// named and in the caller's list, the digest prefix, no critical subpacket of an unknown kind nor
// critical notation, not made in the future nor expired, and the key valid (by its self-signatures,
// as the store judged them on import) when the signature was made. Every other signature, and forms
// read here with doubt, are left to the key store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"
#include "engine/crypto/digest.hpp"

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

// A version 4 signature of a binary document made on OpenSSL by an EdDSA key over the legacy
// Ed25519 curve, in the form the key store writes (SHA-256; hashed: the issuer fingerprint, the
// creation time and an expiry of 0; unhashed: the issuer key ID). It is made outside the store's
// lock and takes the data in pieces, so that a content block's signature needs no pass over the
// block of its own: the sealing feeds it the plaintext as it encrypts it.
class V4DocumentSigner {
 public:
  // None for a key packet this doesn't sign with (the key store signs with those).
  static std::optional<V4DocumentSigner> start(const KeyPacket& key, std::uint32_t created);

  // The digest the signed data goes into, in order.
  crypto::Digest& data() { return digest_; }
  // The signature packet's body over all the data fed; the signer is spent.
  std::expected<Bytes, std::string> finish();

 private:
  V4DocumentSigner(const KeyPacket& key, Bytes hashed_part)
      : key_(&key), hashed_part_(std::move(hashed_part)) {}
  const KeyPacket* key_;
  Bytes hashed_part_;
  crypto::Digest digest_{crypto::DigestAlgorithm::Sha256};
};

}  // namespace quillon::engine::cloud::protondrive
