/*
 * Builds a node key packet by packet from two random 32-byte secrets and returns it both unlocked
 * and as armored text locked with a passphrase. The public bodies come first, because the
 * self-signatures hash them and the secret packets begin with them. The finished packets are then
 * read back into the unlocked key and locked into the armored copy, so both halves of the result
 * come from the same bytes. One creation time runs through both key bodies and both signatures.
 */
#include "engine/cloud/protondrive/crypto/node_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "core/base64.hpp"
#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/cloud/protondrive/crypto/signature_parts.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

using detail::ed25519_sign;
using detail::Pkey;

void subpacket(Bytes& out, std::uint8_t type, ByteView data) {
  // The length counts the type byte too: a 4-byte time is written with length 5. One length byte
  // is enough only below 192, so longer data would need another length form.
  out.push_back(static_cast<std::uint8_t>(data.size() + 1));  // every one here is short
  out.push_back(type);
  append_bytes(out, data);
}

Bytes u32_bytes(std::uint32_t value) {
  Bytes out;
  append_u32(out, value);
  return out;
}

// The hashed form of a key packet: 0x99, the length, the public body.
void append_hashed_key(Bytes& out, const Bytes& public_body) {
  out.push_back(0x99);
  append_u16(out, static_cast<std::uint32_t>(public_body.size()));
  append_bytes(out, public_body);
}

// A version 4 self-signature by the EdDSA primary key over `signed_data` (the hashed key and
// user id, or the two hashed keys), SHA-256, with the given hashed subpackets after the issuer
// fingerprint and the creation time.
std::optional<Packet> self_signature(std::uint8_t type, const KeyPacket& primary, ByteView seed,
                                     ByteView signed_data, ByteView more_hashed,
                                     std::uint32_t created) {
  Bytes hashed;
  Bytes issuer = {4};
  append_bytes(issuer, primary.fingerprint);
  subpacket(hashed, kSubIssuerFingerprint, issuer);
  subpacket(hashed, kSubCreated, u32_bytes(created));
  append_bytes(hashed, more_hashed);
  // These bytes are both hashed and written as the start of the packet, so what is signed and what
  // is stored can't differ. The 8 is SHA-256.
  Bytes head = {4, type, kAlgEdDsaLegacy, 8};
  append_u16(head, static_cast<std::uint32_t>(hashed.size()));
  append_bytes(head, hashed);
  crypto::Digest sha(crypto::DigestAlgorithm::Sha256);
  sha.update(signed_data).update(head);
  // The trailer's length covers the head but not the trailer. For the user id certification the
  // subpackets take 23 + 6 + 9 = 38 bytes, so with the 6 in front of them it is 44.
  Bytes trailer = {4, 0xFF};
  append_u32(trailer, static_cast<std::uint32_t>(head.size()));
  sha.update(trailer);
  const Bytes digest = sha.finish();
  auto rs = ed25519_sign(seed, digest);
  // The length test keeps the code below from taking the first two bytes of a short digest.
  if (!rs || digest.size() != 32) return std::nullopt;
  Packet packet{kTagSignature, head};
  Bytes unhashed;
  // The key id sits outside the signed part: it helps a reader find the key, while the fingerprint
  // above is covered by the signature.
  subpacket(unhashed, kSubIssuer, primary.key_id);
  append_u16(packet.body, static_cast<std::uint32_t>(unhashed.size()));
  append_bytes(packet.body, unhashed);
  // The digest's first two bytes let a reader notice a mismatch before doing the curve arithmetic.
  // The 64 signature bytes follow as two halves, R and S, each its own MPI.
  packet.body.push_back(digest[0]);
  packet.body.push_back(digest[1]);
  append_mpi(packet.body, ByteView(*rs).first(32));
  append_mpi(packet.body, ByteView(*rs).subspan(32));
  return packet;
}

std::uint16_t checksum16(ByteView bytes) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  // The sum is kept modulo 65536: bytes FF and 02 give 0x0101.
  return static_cast<std::uint16_t>(sum);
}

// The body of an unprotected secret key packet: the public body, usage 0, the MPI, checksum.
SecretBytes secret_body(const Bytes& public_body, ByteView secret_mpi_value) {
  Bytes fields;
  append_mpi(fields, secret_mpi_value);
  SecretBytes body(public_body.begin(), public_body.end());
  body.push_back(0);
  body.insert(body.end(), fields.begin(), fields.end());
  // The checksum covers the MPI with its length prefix, but neither the public body nor the usage
  // byte.
  const std::uint16_t sum = checksum16(fields);
  body.push_back(static_cast<std::uint8_t>(sum >> 8));
  body.push_back(static_cast<std::uint8_t>(sum));
  crypto::wipe(fields);
  return body;
}

}  // namespace

std::optional<std::string> proton_random_key_text() {
  SecretBytes bytes(32);
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  return core::base64_encode(bytes);
}

// A null keyring is accepted: the key is then returned without being registered.
std::expected<NodeKey, std::string> proton_generate_node_key(
    const std::shared_ptr<Keyring>& keyring, ByteView passphrase) {
  auto failure = [](std::string_view context, std::string_view detail) {
    return std::unexpected(fmt::format("{}: {}", context, detail));
  };
  SecretBytes seed(32), scalar(32);
  if (!crypto::random_bytes(seed) || !crypto::random_bytes(scalar)) {
    return failure("Could not generate a key", "the system's random generator failed");
  }
  // The X25519 scalar in its clamped form (RFC 7748), as OpenPGP implementations store it.
  scalar[0] &= 248;
  scalar[31] &= 127;
  // Byte 31 is the top of the little-endian scalar: 0x80 becomes 0x00 above and 0x40 here.
  scalar[31] |= 64;
  auto ed_public = detail::raw_public_key(EVP_PKEY_ED25519, seed);
  auto x_public = detail::raw_public_key(EVP_PKEY_X25519, scalar);
  if (!ed_public || !x_public)
    return failure("Could not generate a key", "OpenSSL refused the key");
  // Read once, because the time is part of the hashed key body: a different value in the secret
  // packet would give another fingerprint than the one signed.
  const std::uint32_t created = static_cast<std::uint32_t>(std::time(nullptr));

  auto public_body = [&](std::uint8_t algorithm, const Bytes& oid, const Bytes& point, bool kdf) {
    Bytes body = {4};
    append_u32(body, created);
    body.push_back(algorithm);
    body.push_back(static_cast<std::uint8_t>(oid.size()));
    append_bytes(body, oid);
    // 0x40 marks a point in the curve's native form, which makes 33 bytes of the 32.
    Bytes prefixed = {0x40};
    append_bytes(prefixed, point);
    append_mpi(body, prefixed);
    // The key derivation parameters: three bytes follow, namely a reserved 1, SHA-256 and the
    // AES-256 key wrap.
    if (kdf) body.insert(body.end(), {3, 1, 8, kAes256});
    return body;
  };
  const Bytes primary_public = public_body(kAlgEdDsaLegacy, kOidEd25519Legacy, *ed_public, false);
  const Bytes sub_public = public_body(kAlgEcdh, kOidCurve25519Legacy, *x_public, true);
  // Reading the public body back yields the fingerprint and key id that the self-signatures name.
  auto primary = read_key_packet(Packet{kTagPublicKey, primary_public});
  if (!primary) return failure("Could not generate a key", primary.error());

  // The user id certification: key flags certify and sign, the modification detection feature,
  // the primary user id.
  Bytes uid_data;
  append_hashed_key(uid_data, primary_public);
  uid_data.push_back(0xB4);
  append_u32(uid_data, static_cast<std::uint32_t>(kNodeKeyUserId.size()));
  append_bytes(uid_data, crypto::bytes_of(kNodeKeyUserId));
  Bytes uid_hashed;
  subpacket(uid_hashed, kSubKeyFlags, Bytes{0x03});
  subpacket(uid_hashed, kSubFeatures, Bytes{0x01});
  subpacket(uid_hashed, kSubPrimaryUserId, Bytes{0x01});
  auto certification = self_signature(0x13, *primary, seed, uid_data, uid_hashed, created);
  // The subkey binding: key flags encrypt communications and storage.
  Bytes binding_data;
  append_hashed_key(binding_data, primary_public);
  append_hashed_key(binding_data, sub_public);
  Bytes binding_hashed;
  subpacket(binding_hashed, kSubKeyFlags, Bytes{0x0C});
  // The primary key signs the binding. An encryption subkey needs no signature of its own in
  // return, as a signing one would.
  auto binding = self_signature(0x18, *primary, seed, binding_data, binding_hashed, created);
  if (!certification || !binding) return failure("Could not generate a key", "signing failed");

  // The scalar is little-endian but an MPI is big-endian, so it is stored reversed. Clamping
  // leaves its top byte between 0x40 and 0x7F, so the MPI is 255 bits long. The Ed25519 seed keeps
  // its own byte order.
  SecretBytes reversed(scalar.rbegin(), scalar.rend());
  const SecretBytes primary_secret = secret_body(primary_public, seed);
  const SecretBytes sub_secret = secret_body(sub_public, reversed);
  SecretBytes packets;
  auto append = [&](std::uint8_t tag, ByteView body) {
    Bytes framed;
    append_packet(framed, tag, body);
    packets.insert(packets.end(), framed.begin(), framed.end());
    // The framed copy may hold a secret and is a plain buffer, so it is wiped here.
    crypto::wipe(framed);
  };
  // The order matters: a signature applies to the user id or subkey in front of it.
  append(kTagSecretKey, primary_secret);
  append(kTagUserId, crypto::bytes_of(kNodeKeyUserId));
  append(kTagSignature, certification->body);
  append(kTagSecretSubkey, sub_secret);
  append(kTagSignature, binding->body);

  auto key = read_unlocked_key(packets);
  if (!key) return failure("Could not generate a key", key.error());
  auto armored = pgp_protect_key(packets, passphrase);
  if (!armored) {
    return failure(armored.error().writing ? "Could not write a key" : "Could not lock a key",
                   armored.error().detail);
  }
  // Registration comes after locking, so a key that couldn't be locked never reaches the keyring.
  if (keyring) {
    if (auto added = keyring->add(**key); !added)
      return failure("Could not generate a key", added.error());
    (*key)->keyring = keyring;
  }
  return NodeKey{std::move(*armored), KeyRef(std::move(*key))};
}

}  // namespace quillon::engine::cloud::protondrive
