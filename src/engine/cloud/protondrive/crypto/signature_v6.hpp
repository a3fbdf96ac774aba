#pragma once
// Version 6 signatures (RFC 9580 section 5.2.3), which librnp does not read: the salt hashed
// before the data, four-octet subpacket area lengths and the version 6 trailer, Ed25519
// (algorithm 27) over the digest. Made and checked on OpenSSL by version 6 key packets only.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"

namespace quillon::engine::cloud::protondrive {

struct SignatureV6 {
  std::uint8_t type = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t hash = 0;
  Bytes hashed_part;  // version through the end of the hashed subpackets, as the packet holds it
  Bytes prefix;       // the digest's first two octets
  Bytes salt;
  Bytes material;
  SignatureSubpackets subpackets;
};

// Whether the body is that of a version 6 signature packet.
inline bool is_v6_signature(ByteView body) { return !body.empty() && body[0] == 6; }

std::expected<SignatureV6, std::string> read_v6_signature(ByteView body);

// The standard check of the signature over the data by one key packet: the key packet is of
// version 6 and named by the issuer subpackets when any are present, the salt has the length
// of its hash, the digest's prefix matches, and the algorithm verifies it.
bool v6_signature_verifies(const SignatureV6& signature, const KeyPacket& key, ByteView data);

// The body of a version 6 signature of a binary document by the version 6 key packet: SHA-256,
// a fresh 16-byte salt, hashed subpackets issuer fingerprint then creation time, no unhashed
// ones.
std::expected<Bytes, std::string> make_v6_signature(const KeyPacket& key, ByteView data,
                                                    std::uint32_t created);

// The version 6 one-pass signature packet announcing the signature (its salt) by the key packet.
Bytes v6_one_pass_packet(const SignatureV6& signature, const KeyPacket& key);

}  // namespace quillon::engine::cloud::protondrive
