/*
 * Parses, checks and makes version 6 signatures, and builds the one-pass packet that goes ahead of
 * the signed data. The reader keeps the hashed part byte for byte, because checking puts it
 * through the digest again. Making and checking share one digest routine, so a change to its order
 * or trailer changes both sides. Parsing judges the layout; key, salt length, type and algorithm
 * are judged when the signature is checked.
 */
#include "engine/cloud/protondrive/crypto/signature_v6.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// The hash make_v6_signature writes; the 16-byte salt it draws has to agree with what salt_size
// gives for 8, or v6_signature_verifies refuses the result.
constexpr std::uint8_t kV6HashSha256 = 8;

// The salt length RFC 9580 section 9.5 gives each hash; 0 for one without.
std::size_t salt_size(std::uint8_t hash) {
  switch (hash) {
    case 8:
    case 11:
    case 12:
      return 16;
    case 9:
      return 24;
    case 10:
    case 14:
      return 32;
    default:
      return 0;
  }
}

// The digest a version 6 signature signs: the salt, the data, the hashed part and the trailer.
std::optional<Bytes> signed_digest(std::uint8_t hash, ByteView salt, ByteView data,
                                   ByteView hashed_part) {
  // The length counts the hashed part from the version octet on, not the subpackets alone: with 41
  // bytes of subpackets it is 8 + 41 = 49, so the trailer is 06 FF 00 00 00 31.
  Bytes trailer = {6, 0xFF};
  append_u32(trailer, static_cast<std::uint32_t>(hashed_part.size()));
  return signature_digest(hash, {salt, data, hashed_part, trailer});
}

}  // namespace

std::expected<SignatureV6, std::string> read_v6_signature(ByteView body) {
  BodyReader in(body);
  SignatureV6 out;
  if (in.u8() != 6) return std::unexpected("it isn't a version 6 signature");
  out.type = in.u8();
  out.algorithm = in.u8();
  out.hash = in.u8();
  const ByteView hashed = in.take(in.u32());
  // Tested before the copy below, which relies on the reader's position lying inside the body.
  if (!in.ok()) return std::unexpected("the hashed subpackets are cut short");
  out.hashed_part.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(in.position()));
  const ByteView unhashed = in.take(in.u32());
  const ByteView prefix = in.take(2);
  const ByteView salt = in.take(in.u8());
  const ByteView material = in.rest();
  if (!in.ok()) return std::unexpected("the signature packet is cut short");
  if (!read_signature_subpackets(hashed, true, rfc9580_subpacket_kind, out.subpackets) ||
      !read_signature_subpackets(unhashed, false, rfc9580_subpacket_kind, out.subpackets)) {
    return std::unexpected("a subpacket is malformed");
  }
  out.prefix.assign(prefix.begin(), prefix.end());
  out.salt.assign(salt.begin(), salt.end());
  out.material.assign(material.begin(), material.end());
  return out;
}

bool v6_signature_verifies(const SignatureV6& signature, const KeyPacket& key, ByteView data) {
  const SignatureSubpackets& sub = signature.subpackets;
  if (key.version != 6 || sub.unknown_critical) return false;
  // A signature that names no issuer goes on to the other tests with whichever version 6 key is
  // given; one that names some needs a single match, by fingerprint or by key ID.
  if (!sub.issuer_fingerprints.empty() || !sub.issuer_key_ids.empty()) {
    const bool named =
        std::ranges::find(sub.issuer_fingerprints, key.fingerprint) !=
            sub.issuer_fingerprints.end() ||
        std::ranges::find(sub.issuer_key_ids, key.key_id) != sub.issuer_key_ids.end();
    if (!named) return false;
  }
  // An unknown hash has the salt length 0, which an empty salt would match; the second test
  // refuses that case.
  if (signature.salt.size() != salt_size(signature.hash) || signature.salt.empty()) return false;
  if (signature.type != kSignatureOfBinary && signature.type != kSignatureOfText) return false;
  // Ed25519 is the one algorithm a version 6 key signs with here; it wants a 256-bit digest.
  if (signature.algorithm != kAlgEd25519 || key.algorithm != kAlgEd25519 || signature.hash == 11) {
    return false;
  }
  const Bytes text = signature.type == kSignatureOfText ? canonical_text(data) : Bytes{};
  auto digest = signed_digest(signature.hash, signature.salt,
                              signature.type == kSignatureOfText ? ByteView(text) : data,
                              signature.hashed_part);
  if (!digest || signature.prefix.size() != 2 ||
      !std::equal(signature.prefix.begin(), signature.prefix.end(), digest->begin())) {
    return false;
  }
  return detail::ed25519_verify(key.native_public, *digest, signature.material);
}

std::expected<Bytes, std::string> make_v6_signature(const KeyPacket& key, ByteView data,
                                                    std::uint32_t created) {
  if (key.version != 6) return std::unexpected("the key isn't a version 6 key");
  if (key.algorithm != kAlgEd25519) {
    return std::unexpected(
        fmt::format("version 6 signatures by algorithm {} can't be made", key.algorithm));
  }
  if (!key.has_secret || key.secret.size() != 32) {
    return std::unexpected("the signing key has no secret part");
  }
  Bytes salt(16);
  if (!crypto::random_bytes(salt)) return std::unexpected("the system's random generator failed");
  // A subpacket's length counts its type octet too. With a 32-byte fingerprint the first is 32 + 2
  // = 34 and takes 35 bytes with the length octet; the creation time has 1 + 4 = 5 and takes 6,
  // which makes 41 in all.
  Bytes subpackets = {static_cast<std::uint8_t>(key.fingerprint.size() + 2), kSubIssuerFingerprint,
                      6};
  append_bytes(subpackets, key.fingerprint);
  subpackets.push_back(5);
  subpackets.push_back(kSubCreated);
  append_u32(subpackets, created);
  Bytes body = {6, kSignatureOfBinary, kAlgEd25519, kV6HashSha256};
  append_u32(body, static_cast<std::uint32_t>(subpackets.size()));
  append_bytes(body, subpackets);
  // At this point the body is exactly the hashed part, so the appends below have to stay after the
  // digest.
  auto digest = signed_digest(kV6HashSha256, salt, data, body);
  if (!digest) return std::unexpected("SHA-256 is not available");
  auto signed_bytes = detail::ed25519_sign(key.secret, *digest);
  if (!signed_bytes) return std::unexpected("the Ed25519 signature failed");
  append_u32(body, 0);  // no unhashed subpackets: the issuer is in the hashed area
  body.push_back((*digest)[0]);
  body.push_back((*digest)[1]);
  body.push_back(static_cast<std::uint8_t>(salt.size()));
  append_bytes(body, salt);
  append_bytes(body, *signed_bytes);
  return body;
}

Bytes v6_one_pass_packet(const SignatureV6& signature, const KeyPacket& key) {
  // Here the hash comes before the algorithm, the reverse of the signature packet's order. The
  // fingerprint is the given key's, so the caller passes the key that made the signature.
  Bytes body = {6, signature.type, signature.hash, signature.algorithm,
                static_cast<std::uint8_t>(signature.salt.size())};
  append_bytes(body, signature.salt);
  append_bytes(body, key.fingerprint);
  body.push_back(1);  // the last one-pass signature: the signed data follows
  return packet_bytes(Packet{kTagOnePassSignature, std::move(body)});
}

}  // namespace quillon::engine::cloud::protondrive
