#pragma once
// Session keys and the packets that carry them: version 3 and version 6 public-key encrypted
// session key packets for RSA (PKCS #1 v1.5), legacy ECDH on Curve25519 (RFC 6637: the key
// derivation over the shared point, AES key wrap) and X25519 (RFC 9580: HKDF-SHA256 and AES-128
// key wrap), made and opened on OpenSSL. Version 3 packets carry the classic form (algorithm and
// key), version 6 packets the key alone.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/cloud/protondrive/crypto/keys.hpp"

namespace quillon::engine::cloud::protondrive {

enum SymmetricAlgorithm : std::uint8_t {
  kAes128 = 7,
  kAes192 = 8,
  kAes256 = 9,
};

// The key length of an AES algorithm number; 0 for any other algorithm.
std::size_t aes_key_size(std::uint8_t algorithm);

struct SessionKey {
  // Classic: a version 3 session key packet and version 1 encrypted data, with the algorithm.
  // Version 6 and version 5 forms carry the key alone.
  enum class Form : std::uint8_t { Classic, Version5, Version6 };
  Form form = Form::Classic;
  std::uint8_t algorithm = kAes256;
  SecretBytes key;
};

// The fields of a public-key encrypted session key packet.
struct SessionKeyPacket {
  std::uint8_t version = 0;
  Bytes key_id;  // version 3: 8 bytes, zero for any recipient
  // Version 6: the recipient's key version and fingerprint, both empty for any recipient.
  std::uint8_t key_version = 0;
  Bytes fingerprint;
  std::uint8_t algorithm = 0;
  Bytes fields;  // the algorithm's encrypted values
};

std::expected<SessionKeyPacket, std::string> read_session_key_packet(const Packet& packet);

// Whether the packet names this key packet as its recipient (or any recipient).
bool session_key_addressed_to(const SessionKeyPacket& packet, const KeyPacket& key);

// The session key inside the packet, opened with the key packet's secret material.
std::expected<SessionKey, std::string> open_session_key(const SessionKeyPacket& packet,
                                                        const KeyPacket& key);

// A version 3 packet carrying a classic session key, or a version 6 packet carrying a version 6
// one, to the key packet.
std::expected<Packet, std::string> seal_session_key(const SessionKey& session,
                                                    const KeyPacket& key);

}  // namespace quillon::engine::cloud::protondrive
