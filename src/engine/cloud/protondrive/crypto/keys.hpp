#pragma once
// OpenPGP key packets (RFC 4880 section 5.5, RFC 9580 section 5.5) as this backend reads them:
// the public fields, the version 4 or version 6 fingerprint and key ID, and the secret material of
// a key packet whose protection has been removed; and `UnlockedKey`, a transferable secret key held
// in memory with every secret packet in the clear.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::protondrive {

class Keyring;

enum PublicKeyAlgorithm : std::uint8_t {
  kAlgRsa = 1,
  kAlgRsaEncrypt = 2,
  kAlgRsaSign = 3,
  kAlgElGamalEncrypt = 16,
  kAlgDsa = 17,
  kAlgEcdh = 18,
  kAlgEcdsa = 19,
  kAlgElGamal = 20,
  kAlgDiffieHellman = 21,
  kAlgEdDsaLegacy = 22,
  kAlgX25519 = 25,
  kAlgX448 = 26,
  kAlgEd25519 = 27,
  kAlgEd448 = 28,
};

// Whether keys of the algorithm can receive a session key.
bool algorithm_can_encrypt(std::uint8_t algorithm);

// The object identifiers (without their length octet) of the two legacy 25519 curves.
extern const Bytes kOidEd25519Legacy;
extern const Bytes kOidCurve25519Legacy;

struct KeyPacket {
  std::uint8_t tag = 0;  // public or secret key or subkey
  std::uint8_t version = 0;
  std::uint32_t created = 0;
  std::uint8_t algorithm = 0;
  Bytes public_body;  // the body of the packet's public form
  Bytes fingerprint;  // 20 bytes for version 4, 32 for version 6
  Bytes key_id;       // 8 bytes: the fingerprint's last for version 4, its first for 6
  // Public parameters, by algorithm: the curve and point of the elliptic-curve keys (the point as
  // its MPI bytes, 0x40 and 32 bytes for the 25519 curves), the ECDH key derivation's hash and
  // cipher, RSA's modulus and exponent, the 32 bytes of the native X25519 and Ed25519 keys.
  Bytes oid;
  Bytes point;
  std::uint8_t kdf_hash = 0;
  std::uint8_t kdf_cipher = 0;
  Bytes rsa_n;
  Bytes rsa_e;
  Bytes native_public;
  // Secret material of a packet in the clear: the 25519 scalar or seed in native (little-endian
  // for X25519) order, or RSA's d, p, q and u.
  bool has_secret = false;
  SecretBytes secret;
  SecretBytes rsa_d, rsa_p, rsa_q, rsa_u;

};

// Reads a public or secret (sub)key packet of version 4 or 6. A secret packet must be unprotected
// (string-to-key usage 0), with a matching checksum in version 4.
std::expected<KeyPacket, std::string> read_key_packet(const Packet& packet);

// The key ID and fingerprint as upper-case hexadecimal, as librnp names keys.
std::string key_hex(ByteView id);

// A transferable secret key in memory whose primary key and secret subkeys are unprotected.
// Read-only once made; shared between every node that holds it and released from its keyring
// with its last holder.
class UnlockedKey {
 public:
  UnlockedKey() = default;
  UnlockedKey(const UnlockedKey&) = delete;
  UnlockedKey& operator=(const UnlockedKey&) = delete;
  ~UnlockedKey();

  KeyPacket primary;
  std::vector<KeyPacket> secret_subkeys;
  std::vector<KeyPacket> public_subkeys;
  // The key's packets as read (secret material in the clear), in order.
  SecretBytes packets;
  // The keyring that signs and checks signatures with this key; none for a key read alone.
  std::shared_ptr<Keyring> keyring;
};

using KeyRef = std::shared_ptr<const UnlockedKey>;
using KeyList = std::vector<KeyRef>;

// Reads the packets of an unprotected transferable secret key into an UnlockedKey (without a
// keyring); the text says what is wrong.
std::expected<std::shared_ptr<UnlockedKey>, std::string> read_unlocked_key(ByteView packets);

}  // namespace quillon::engine::cloud::protondrive
