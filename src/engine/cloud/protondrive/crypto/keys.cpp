/*
 * Parses OpenPGP key packets into KeyPacket values and gathers the packets of one unprotected
 * secret key into an UnlockedKey. For each key packet a single BodyReader runs forward through the
 * public fields and then the secret ones, so its position marks where the public body ends and
 * where the checksum lies. The public body is hashed into the fingerprint, from which the key ID
 * is cut. Failures come back as text. An UnlockedKey with a keyring gives up its hold there when
 * it is destroyed.
 */
#include "engine/cloud/protondrive/crypto/keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::protondrive {

const Bytes kOidEd25519Legacy = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
const Bytes kOidCurve25519Legacy = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};

// Judges by the algorithm number alone and doesn't promise that such a key can be read:
// kAlgDiffieHellman passes here, yet read_public_fields has no case for it.
bool algorithm_can_encrypt(std::uint8_t algorithm) {
  switch (algorithm) {
    case kAlgRsa:
    case kAlgRsaEncrypt:
    case kAlgElGamalEncrypt:
    case kAlgEcdh:
    case kAlgElGamal:
    case kAlgDiffieHellman:
    case kAlgX25519:
    case kAlgX448:
      return true;
    default:
      return false;
  }
}

std::string key_hex(ByteView id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size() * 2);
  for (const std::uint8_t b : id) {
    // The high half of the byte comes first, so 0x9B becomes "9B" and a 20-byte fingerprint gives
    // 40 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// Skips the algorithm's public fields; false when they are cut short or the algorithm is unknown.
bool read_public_fields(BodyReader& in, KeyPacket& key) {
  auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  auto curve = [&] {
    const std::uint8_t size = in.u8();
    // The length octets 0 and 0xFF are reserved by the standard and give no usable curve
    // identifier.
    if (size == 0 || size == 0xFF) return false;
    key.oid = copy(in.take(size));
    key.point = copy(in.mpi());
    return in.ok();
  };
  switch (key.algorithm) {
    case kAlgRsa:
    case kAlgRsaEncrypt:
    case kAlgRsaSign:
      key.rsa_n = copy(in.mpi());
      key.rsa_e = copy(in.mpi());
      return in.ok();
    case kAlgDsa:
      // The values aren't kept, but they must be stepped over: the reader's position afterwards
      // decides which bytes are hashed into the fingerprint.
      for (int i = 0; i < 4; ++i) in.mpi();
      return in.ok();
    case kAlgElGamalEncrypt:
    case kAlgElGamal:
      for (int i = 0; i < 3; ++i) in.mpi();
      return in.ok();
    case kAlgEcdsa:
    case kAlgEdDsaLegacy:
      return curve();
    case kAlgEcdh: {
      if (!curve()) return false;
      const std::uint8_t size = in.u8();
      const ByteView kdf = in.take(size);
      // The parameters are a reserved octet of 1, then the hash and the cipher, so fewer than
      // three bytes can't hold them.
      if (!in.ok() || kdf.size() < 3 || kdf[0] != 1) return false;
      key.kdf_hash = kdf[1];
      key.kdf_cipher = kdf[2];
      return true;
    }
    case kAlgX25519:
    case kAlgEd25519:
      key.native_public = copy(in.take(32));
      return in.ok();
    case kAlgX448:
      key.native_public = copy(in.take(56));
      return in.ok();
    case kAlgEd448:
      key.native_public = copy(in.take(57));
      return in.ok();
    default:
      return false;
  }
}

// A big-endian MPI value as exactly `size` bytes, reversed when the key stores it that way.
SecretBytes fixed_scalar(ByteView value, std::size_t size, bool reverse) {
  // An MPI drops leading zero bytes, so the value is set against the right end: 31 bytes get one
  // zero in front. A value longer than `size` gives an empty result, which read_key_packet reports
  // as a scalar of the wrong size.
  SecretBytes out(size, 0);
  if (value.size() > size) return {};
  std::copy(value.begin(), value.end(),
            out.begin() + static_cast<std::ptrdiff_t>(size - value.size()));
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

// Version 6 packets carry no checksum after material in the clear.
std::expected<void, std::string> read_secret_fields(BodyReader& in, KeyPacket& key) {
  const std::uint8_t usage = in.u8();
  if (!in.ok()) return std::unexpected("the secret key packet is cut short");
  if (usage != 0) return std::unexpected("the secret key is still protected");
  auto secret = [](ByteView v) { return SecretBytes(v.begin(), v.end()); };
  switch (key.algorithm) {
    case kAlgRsa:
    case kAlgRsaEncrypt:
    case kAlgRsaSign:
      key.rsa_d = secret(in.mpi());
      key.rsa_p = secret(in.mpi());
      key.rsa_q = secret(in.mpi());
      key.rsa_u = secret(in.mpi());
      break;
    case kAlgEcdh:
      // The legacy Curve25519 scalar is stored as a big-endian number: the reverse of X25519's
      // own little-endian order.
      key.secret = fixed_scalar(in.mpi(), 32, key.oid == kOidCurve25519Legacy);
      break;
    case kAlgEdDsaLegacy:
      key.secret = fixed_scalar(in.mpi(), 32, false);
      break;
    case kAlgEcdsa:
    case kAlgDsa:
    case kAlgElGamal:
    case kAlgElGamalEncrypt:
      key.secret = secret(in.mpi());
      break;
    case kAlgX25519:
    case kAlgEd25519:
      key.secret = secret(in.take(32));
      break;
    default:
      // X448 and Ed448 end up here: their public fields can be read, but their secret material is
      // refused.
      return std::unexpected("the key's algorithm is not supported");
  }
  if (key.version == 4) in.u16();  // the checksum, which the caller compares
  if (!in.ok()) return std::unexpected("the secret key packet is cut short");
  if (key.version == 6 && !in.at_end()) {
    return std::unexpected("the secret key packet has bytes after its secret material");
  }
  key.has_secret = true;
  return {};
}

std::uint16_t sum16(ByteView bytes) {
  // The sum is kept modulo 65536, as the packet's two-byte checksum is: 300 bytes of 0xFF add up
  // to 76500, which is returned as 10964.
  std::uint32_t sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::expected<KeyPacket, std::string> read_key_packet(const Packet& packet) {
  KeyPacket key;
  key.tag = packet.tag;
  BodyReader in(packet.body);
  key.version = in.u8();
  if (!in.ok()) return std::unexpected("an empty key packet");
  if (key.version != 4 && key.version != 6) {
    return std::unexpected(fmt::format("version {} keys are not supported", key.version));
  }
  key.created = in.u32();
  key.algorithm = in.u8();
  bool readable = in.ok();
  if (readable && key.version == 6) {
    // Version 6 states the length of the public material, which must hold exactly its fields.
    const std::uint32_t size = in.u32();
    // The inner reader sees just the stated bytes, so a field can't run on into the secret
    // material, and `in` already stands behind them when the fields are parsed.
    BodyReader fields(in.take(size));
    readable = in.ok() && read_public_fields(fields, key) && fields.at_end();
  } else if (readable) {
    readable = read_public_fields(in, key);
  }
  if (!readable) return std::unexpected("the key packet's public fields can't be read");
  // Has to be taken before the secret fields move the reader on. It stops at the end of the public
  // fields, so a secret packet and its public form get the same fingerprint.
  key.public_body.assign(packet.body.begin(),
                         packet.body.begin() + static_cast<std::ptrdiff_t>(in.position()));
  if (key.version == 6) {
    Bytes hashed = {0x9B};
    append_u32(hashed, static_cast<std::uint32_t>(key.public_body.size()));
    append_bytes(hashed, key.public_body);
    key.fingerprint = crypto::digest(crypto::DigestAlgorithm::Sha256, hashed);
    key.key_id.assign(key.fingerprint.begin(), key.fingerprint.begin() + 8);
  } else {
    // Version 4 hashes the octet 0x99 and a two-byte length ahead of the body, where version 6
    // uses 0x9B and four bytes.
    Bytes hashed = {0x99};
    append_u16(hashed, static_cast<std::uint32_t>(key.public_body.size()));
    append_bytes(hashed, key.public_body);
    key.fingerprint = crypto::digest(crypto::DigestAlgorithm::Sha1, hashed);
    // The key ID is the digest's last 8 bytes, so the size must be known before counting back from
    // the end.
    if (key.fingerprint.size() != 20) return std::unexpected("SHA-1 is not available");
    key.key_id.assign(key.fingerprint.end() - 8, key.fingerprint.end());
  }
  if (packet.tag == kTagSecretKey || packet.tag == kTagSecretSubkey) {
    // The reader stands on the usage octet, which the checksum leaves out. With a 51-byte public
    // body, a legacy Ed25519 key's secret fields start at 52; a full 32-byte scalar with its
    // two-byte header ends at 86, where the checksum begins.
    const std::size_t start = in.position() + 1;
    if (auto read = read_secret_fields(in, key); !read) return std::unexpected(read.error());
    if (key.version == 4) {
      // The checksum covers the secret fields as stored, MPI headers included.
      const std::size_t end = in.position() - 2;
      const ByteView fields = ByteView(packet.body).subspan(start, end - start);
      const ByteView stored = ByteView(packet.body).subspan(end, 2);
      if (sum16(fields) != static_cast<std::uint16_t>((stored[0] << 8) | stored[1])) {
        return std::unexpected("the secret key's checksum doesn't match");
      }
    }
    if ((key.algorithm == kAlgEcdh || key.algorithm == kAlgEdDsaLegacy) && key.secret.empty()) {
      return std::unexpected("the secret key's scalar has the wrong size");
    }
  }
  return key;
}

UnlockedKey::~UnlockedKey() {
  // The keyring counts holds by this same hexadecimal fingerprint. The shared pointer is a member,
  // so the keyring outlives this call even when this key is its last holder.
  if (keyring) keyring->release(key_hex(primary.fingerprint));
}

std::expected<std::shared_ptr<UnlockedKey>, std::string> read_unlocked_key(ByteView packets) {
  auto list = read_packets(packets);
  if (!list) return std::unexpected(list.error());
  auto key = std::make_shared<UnlockedKey>();
  bool have_primary = false;
  for (const Packet& packet : *list) {
    // A second secret key packet fails this test and falls through to the last branch, which
    // refuses the data. Packets with other tags, such as user IDs and signatures, match no branch
    // and stay in `packets` alone.
    if (packet.tag == kTagSecretKey && !have_primary) {
      auto primary = read_key_packet(packet);
      if (!primary) return std::unexpected(primary.error());
      key->primary = std::move(*primary);
      have_primary = true;
    } else if (packet.tag == kTagSecretSubkey || packet.tag == kTagPublicSubkey) {
      if (!have_primary) return std::unexpected("a subkey comes before the primary key");
      auto sub = read_key_packet(packet);
      // A subkey of an algorithm this program can't use is kept out, as a key without it; so is
      // one of another version than its primary key, which no standard key holds.
      if (!sub || sub->version != key->primary.version) continue;
      (packet.tag == kTagSecretSubkey ? key->secret_subkeys : key->public_subkeys)
          .push_back(std::move(*sub));
    } else if (packet.tag == kTagSecretKey || packet.tag == kTagPublicKey) {
      return std::unexpected("the data holds more than one key");
    }
  }
  if (!have_primary) return std::unexpected("the data holds no secret key");
  // The input is kept whole, so subkeys left out of the lists above are still among these bytes.
  key->packets.assign(packets.begin(), packets.end());
  return key;
}

}  // namespace quillon::engine::cloud::protondrive
