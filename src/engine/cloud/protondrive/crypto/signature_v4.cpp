/*
 * Reads, checks and makes version 4 signatures. read_v4_signature splits a packet body and marks
 * in checked_here whether its form is plain enough to judge here; v4_signature_verifies_by answers
 * with no value when it isn't, and otherwise tries the keys through v4_signature_verifies. That
 * one settles issuer, times and digest prefix before any RSA, ECDSA or Ed25519 work.
 * V4DocumentSigner goes the other way: start fixes the hashed part, the document must then go into
 * the digest, and finish closes the digest and writes a body in the same plain form.
 */
#include "engine/cloud/protondrive/crypto/signature_v4.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <ctime>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

constexpr std::uint8_t kHashSha256 = 8;
constexpr std::uint8_t kHashSha384 = 9;
constexpr std::uint8_t kHashSha512 = 10;

// The subpacket kinds the key store reads in version 4 signatures: those of RFC 9580 but the
// placeholder (10) and the three it added (intended recipient, attested certifications,
// preferred AEAD suites). A critical one of any other kind makes it refuse the signature.
bool known_subpacket(std::uint8_t type) {
  return rfc9580_subpacket_kind(type) && type != 10 && type != 35 && type != 37 && type != 39;
}

// The length a subpacket of a known fixed-size kind must have; 0 for the other kinds.
std::size_t fixed_length(std::uint8_t type) {
  switch (type) {
    case kSubCreated:
    case kSubExpires:
    case kSubKeyExpires:
      return 4;
    case kSubExportable:
    case kSubRevocable:
    case kSubPrimaryUserId:
      return 1;
    case kSubTrust:
      return 2;
    case kSubRevocationKey:
      return 22;
    case kSubIssuer:
      return 8;
    default:
      // Zero makes plain_areas skip the length test for this kind.
      return 0;
  }
}

// Whether the subpacket areas hold only forms whose reading by the key store is plain: known
// kinds at their length, the creation time hashed, one issuer fingerprint of a version 4 key
// and that one hashed. Anything else is the key store's to judge.
bool plain_areas(ByteView hashed, ByteView unhashed) {
  bool plain = true;
  int fingerprints = 0;
  // Builds the callback for one area. Both callbacks share the verdict and the fingerprint count,
  // so one fingerprint in each area already counts as two.
  auto look = [&](bool in_hashed) {
    return [&plain, &fingerprints, in_hashed](std::uint8_t type, bool, ByteView data) {
      if (const std::size_t size = fixed_length(type); size != 0 && data.size() != size) {
        plain = false;
      }
      if (type == kSubCreated && !in_hashed) plain = false;
      if (type == kSubIssuerFingerprint) {
        ++fingerprints;
        // 21 octets are the key version octet, which must be 4, and a 20-octet fingerprint.
        if (!in_hashed || data.size() != 21 || data[0] != 4) plain = false;
      }
    };
  };
  if (!for_each_subpacket(hashed, look(true)) || !for_each_subpacket(unhashed, look(false))) {
    return false;
  }
  // No fingerprint at all is still plain; the issuer key ID then has to name the key.
  return plain && fingerprints <= 1;
}

// The MPI's value as a big-endian number of `size` octets; none when it is longer.
std::optional<Bytes> left_padded(ByteView value, std::size_t size) {
  while (!value.empty() && value.front() == 0) value = value.subspan(1);
  // Leading zeros are gone by now, so only the significant octets count. A 31-octet value with a
  // size of 32 gets one zero in front, and a 33-octet value with a nonzero first octet is refused.
  if (value.size() > size) return std::nullopt;
  Bytes out(size - value.size(), 0);
  append_bytes(out, value);
  return out;
}

// PKCS #1 version 1.5 over the digest by the key packet's RSA modulus and exponent.
bool rsa_verifies(const KeyPacket& key, std::uint8_t hash, ByteView digest, ByteView value) {
  // The builder keeps only pointers to these numbers until OSSL_PARAM_BLD_to_param runs, so both
  // must live at least that long.
  detail::Bn n(BN_bin2bn(key.rsa_n.data(), static_cast<int>(key.rsa_n.size()), nullptr));
  detail::Bn e(BN_bin2bn(key.rsa_e.data(), static_cast<int>(key.rsa_e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
  if (!n || !e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  detail::PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  const detail::Pkey pkey(made);
  // The signature's number is as long as the modulus, its leading zero octets included.
  auto padded = left_padded(value, static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get())));
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // The padded value is tested first because the last step dereferences it. The digest algorithm
  // has to be set since PKCS #1 v1.5 embeds its identifier beside the digest. EVP_PKEY_verify can
  // also return negative values for errors, so only 1 counts as success.
  return padded && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), detail::openpgp_md(hash)) == 1 &&
         EVP_PKEY_verify(ctx.get(), padded->data(), padded->size(), digest.data(), digest.size()) ==
             1;
}

// The OpenSSL group of the NIST curve the object identifier names; null for any other.
const char* nist_group(ByteView oid) {
  static const Bytes p256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  static const Bytes p384 = {0x2B, 0x81, 0x04, 0x00, 0x22};
  static const Bytes p521 = {0x2B, 0x81, 0x04, 0x00, 0x23};
  if (std::ranges::equal(oid, p256)) return "P-256";
  if (std::ranges::equal(oid, p384)) return "P-384";
  if (std::ranges::equal(oid, p521)) return "P-521";
  return nullptr;
}

// ECDSA over the digest by the key packet's NIST curve point.
bool ecdsa_verifies(const KeyPacket& key, ByteView digest, ByteView r, ByteView s) {
  const char* group = nist_group(key.oid);
  // Only the uncompressed point form, marked by a leading 0x04, is taken.
  if (group == nullptr || key.point.empty() || key.point[0] != 0x04) return false;
  // The parameter constructor wants a mutable pointer, and the key packet is const, so it gets a
  // copy. The copy must outlive EVP_PKEY_fromdata, as the parameters only point at it.
  Bytes point = key.point;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  detail::PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
          1) {
    return false;
  }
  const detail::Pkey pkey(made);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* big_r = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* big_s = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On every path into this
  // branch they still belong to this function and are freed here; BN_free accepts null.
  if (!signature || big_r == nullptr || big_s == nullptr ||
      ECDSA_SIG_set0(signature.get(), big_r, big_s) != 1) {
    BN_free(big_r);
    BN_free(big_s);
    return false;
  }
  unsigned char* der = nullptr;
  // The packet holds r and s as separate numbers, while EVP_PKEY_verify expects them as one DER
  // sequence. With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, which is
  // why it is released with OPENSSL_free.
  const int der_size = i2d_ECDSA_SIG(signature.get(), &der);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  return der_size > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_size), digest.data(),
                         digest.size()) == 1;
}

// True for "a\rb" and for a carriage return as the last octet, false for "a\r\n".
bool lone_carriage_return(ByteView data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return true;
  }
  return false;
}

// The point is the 0x40 prefix octet and the 32 octets of the public key. Callers rely on this
// size when they strip the prefix.
bool is_ed25519_legacy(const KeyPacket& key) {
  return key.algorithm == kAlgEdDsaLegacy && key.oid == kOidEd25519Legacy &&
         key.point.size() == 33 && key.point[0] == 0x40;
}

}  // namespace

std::expected<SignatureV4, std::string> read_v4_signature(ByteView body) {
  BodyReader in(body);
  SignatureV4 out;
  if (in.u8() != 4) return std::unexpected("it isn't a version 4 signature");
  out.type = in.u8();
  out.algorithm = in.u8();
  out.hash = in.u8();
  const ByteView hashed = in.take(in.u16());
  if (!in.ok()) return std::unexpected("the hashed subpackets are cut short");
  // The signature covers the packet from its version octet to the end of the hashed area. That is
  // four single octets, the two-octet length and the area, so an area of 35 octets gives 41 here.
  // It has to be taken before the reader moves on to the unhashed area.
  out.hashed_part.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(in.position()));
  const ByteView unhashed = in.take(in.u16());
  const ByteView prefix = in.take(2);
  if (!in.ok()) return std::unexpected("the signature packet is cut short");
  out.prefix.assign(prefix.begin(), prefix.end());
  // The hashed area is read first so that an issuer it names comes ahead of one from the unhashed
  // area.
  if (!read_signature_subpackets(hashed, true, known_subpacket, out.subpackets) ||
      !read_signature_subpackets(unhashed, false, known_subpacket, out.subpackets)) {
    return std::unexpected("a subpacket is malformed");
  }
  // Stays false for algorithms not handled below. That isn't an error: the signature is still
  // returned, only with checked_here unset.
  bool material_read = false;
  const bool two_numbers = out.algorithm == kAlgEdDsaLegacy || out.algorithm == kAlgEcdsa;
  if (two_numbers) {
    const ByteView r = in.mpi();
    out.r.assign(r.begin(), r.end());
  }
  if (two_numbers || out.algorithm == kAlgRsa || out.algorithm == kAlgRsaSign) {
    const ByteView s = in.mpi();
    // Numbers cut short, or octets left over after the last one, also just keep the signature from
    // being checked here.
    material_read = in.ok() && in.at_end();
    out.s.assign(s.begin(), s.end());
  }
  const bool hash_here =
      out.hash == kHashSha256 || out.hash == kHashSha384 || out.hash == kHashSha512;
  out.checked_here = material_read && hash_here && plain_areas(hashed, unhashed);
  return out;
}

// Judges one signature against one key packet. Every test must pass, and the cheap ones on fields
// and times come before the hashing and the public-key operation.
bool v4_signature_verifies(const SignatureV4& signature, const KeyPacket& key,
                           std::uint64_t key_valid_till, ByteView data, std::uint64_t now) {
  const SignatureSubpackets& sub = signature.subpackets;
  if (!signature.checked_here || key.version != 4) return false;
  if (sub.unknown_critical || sub.critical_notation) return false;
  if (signature.type != kSignatureOfBinary && signature.type != kSignatureOfText) return false;
  // The issuer fingerprint names the key when there is one, else the issuer key ID does.
  if (!sub.issuer_fingerprints.empty()) {
    // Looking at the front alone is enough, because checked_here guarantees at most one
    // fingerprint, and that one from the hashed area.
    if (sub.issuer_fingerprints.front() != key.fingerprint) return false;
  } else if (std::ranges::find(sub.issuer_key_ids, key.key_id) == sub.issuer_key_ids.end()) {
    return false;
  }
  // The key was valid when the signature was made, which is neither later than now nor so long
  // ago that the signature has expired.
  const std::uint64_t created = sub.created;
  if (created < key.created || created > key_valid_till) return false;
  if (created > now) return false;
  // The sum is formed in 64 bits, so it can't wrap. Created at 1000 with 60 seconds to run, a
  // signature still holds at 1060 and has expired at 1061.
  if (created != 0 && sub.expires != 0 && created + sub.expires < now) return false;
  // Past this point the algorithm also tells which fields of the key packet are filled in for use,
  // so an RSA signature never reaches the ECDSA check.
  if (signature.algorithm != key.algorithm) return false;
  if (signature.algorithm == kAlgEdDsaLegacy && !is_ed25519_legacy(key)) return false;

  // The trailer closes the hashed input with the version, 0xFF and the length of the hashed part.
  // For 41 octets it reads 04 FF 00 00 00 29. The order of document, hashed part and trailer is
  // fixed by the format.
  Bytes trailer = {4, 0xFF};
  append_u32(trailer, static_cast<std::uint32_t>(signature.hashed_part.size()));
  // Held in a local because the digest call below only views it. Binary data is hashed in place
  // without a copy.
  const Bytes text = signature.type == kSignatureOfText ? canonical_text(data) : Bytes{};
  auto digest = signature_digest(
      signature.hash,
      {signature.type == kSignatureOfText ? ByteView(text) : data, signature.hashed_part, trailer});
  // The two prefix octets weed out a wrong document or key early; a match proves nothing by
  // itself, and the public-key check still decides.
  if (!digest || signature.prefix.size() != 2 ||
      !std::equal(signature.prefix.begin(), signature.prefix.end(), digest->begin())) {
    return false;
  }
  if (signature.algorithm == kAlgEcdsa) {
    return ecdsa_verifies(key, *digest, signature.r, signature.s);
  }
  // Of the algorithms checked_here admits, only the two RSA numbers are left here.
  if (signature.algorithm != kAlgEdDsaLegacy) {
    return rsa_verifies(key, signature.hash, *digest, signature.s);
  }
  // The packet stores both halves as numbers without their leading zeros, but Ed25519 needs
  // exactly 32 octets for each, joined to 64.
  auto r = left_padded(signature.r, 32);
  auto s = left_padded(signature.s, 32);
  if (!r || !s) return false;
  append_bytes(*r, *s);
  return detail::ed25519_verify(ByteView(key.point).subspan(1), *digest, *r);
}

// Three answers: true when some key verifies the signature, false when none does, and no value
// when the body can't be read or its form isn't judged here. Callers must keep the last two apart.
std::optional<bool> v4_signature_verifies_by(const KeyList& keys, ByteView body, ByteView data) {
  auto signature = read_v4_signature(body);
  if (!signature || !signature->checked_here) return std::nullopt;
  // How a carriage return without its line feed reads in a text signature is the key store's
  // to say.
  if (signature->type == kSignatureOfText && lone_carriage_return(data)) return std::nullopt;
  // Taken once, so every key is measured against the same moment.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto by = [&](const UnlockedKey& key, const KeyPacket& packet) {
    // A key without a keyring, or one whose keyring gives no validity end for this fingerprint,
    // can't verify anything.
    if (!key.keyring) return false;
    const auto till = key.keyring->valid_till(key_hex(packet.fingerprint));
    return till && v4_signature_verifies(*signature, packet, *till, data, now);
  };
  // The primaries of all keys are tried before any subkey. Null entries in the list are skipped in
  // both passes.
  for (const KeyRef& key : keys) {
    if (key && by(*key, key->primary)) return true;
  }
  for (const KeyRef& key : keys) {
    if (!key) continue;
    for (const KeyPacket& packet : key->secret_subkeys) {
      if (by(*key, packet)) return true;
    }
  }
  return false;
}

std::optional<V4DocumentSigner> V4DocumentSigner::start(const KeyPacket& key,
                                                        std::uint32_t created) {
  // The length octets written below are constants, so the fingerprint must be exactly 20 octets
  // and the key ID exactly 8, or the subpackets would be misframed.
  if (key.version != 4 || !is_ed25519_legacy(key) || !key.has_secret || key.secret.size() != 32 ||
      key.fingerprint.size() != 20 || key.key_id.size() != 8) {
    return std::nullopt;
  }
  // Each subpacket length counts its kind octet: 22 is the kind, the key version and 20 octets of
  // fingerprint, and the 5 used twice below is the kind and a four-octet time. With the length
  // octets themselves the area comes to 23 + 6 + 6 = 35.
  Bytes hashed = {22, kSubIssuerFingerprint, 4};
  append_bytes(hashed, key.fingerprint);
  hashed.insert(hashed.end(), {5, kSubCreated});
  append_u32(hashed, created);
  hashed.insert(hashed.end(), {5, kSubExpires});
  // Zero means the signature doesn't expire.
  append_u32(hashed, 0);
  Bytes part = {4, kSignatureOfBinary, kAlgEdDsaLegacy, kHashSha256};
  append_u16(part, static_cast<std::uint32_t>(hashed.size()));
  append_bytes(part, hashed);
  V4DocumentSigner signer(key, std::move(part));
  if (!signer.digest_.valid()) return std::nullopt;
  return signer;
}

// Ends the signature and returns the packet body. Call it once, after the whole document has gone
// into the digest, since it closes the digest and moves the hashed part away.
std::expected<Bytes, std::string> V4DocumentSigner::finish() {
  Bytes trailer = {4, 0xFF};
  append_u32(trailer, static_cast<std::uint32_t>(hashed_part_.size()));
  digest_.update(hashed_part_).update(trailer);
  Bytes digest(32);
  if (!digest_.finish_to(digest)) return std::unexpected("SHA-256 is not available");
  // EdDSA signs the digest itself as its message.
  auto signed_bytes = detail::ed25519_sign(key_->secret, digest);
  if (!signed_bytes) return std::unexpected("the Ed25519 signature failed");
  // The hashed part opens the body unchanged, so a reader hashes the very octets that were signed.
  // The move has to wait until the digest has taken them in.
  Bytes body = std::move(hashed_part_);
  // 9 is the kind octet and the 8 octets of key ID, which makes an unhashed area of 10 octets.
  const Bytes unhashed = {9, kSubIssuer};
  append_u16(body, static_cast<std::uint32_t>(unhashed.size() + key_->key_id.size()));
  append_bytes(body, unhashed);
  append_bytes(body, key_->key_id);
  // The first two digest octets are the prefix that a check compares before it verifies.
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  // The 64 signature octets are split into two numbers of 32 each; v4_signature_verifies pads them
  // back to that size.
  append_mpi(body, ByteView(*signed_bytes).first(32));
  append_mpi(body, ByteView(*signed_bytes).subspan(32));
  return body;
}

}  // namespace quillon::engine::cloud::protondrive
