/*
 * Reads, opens and writes the packets that carry a session key encrypted to a public key. A packet
 * goes through read_session_key_packet, which splits off the recipient and leaves the algorithm's
 * own fields raw; session_key_addressed_to then compares it with a key, and open_session_key hands
 * the fields to the RSA, ECDH or X25519 routine. seal_session_key runs the same steps the other
 * way with the recipient's public values. Both directions share the key derivation, key wrap and
 * checksum helpers, so a change to one of these alters what is written and what can be read alike.
 */
#include "engine/cloud/protondrive/crypto/session_key.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

using detail::Bn;
using detail::Pkey;
using detail::PkeyCtx;

Bn bn(ByteView big_endian) {
  // The handle is null if the allocation fails, and an empty view gives the number zero, so a
  // missing key field shows up only when the key is built or used.
  return Bn(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// AES key wrap (RFC 3394) under a key of 16, 24 or 32 bytes.
std::optional<SecretBytes> key_wrap(ByteView kek, ByteView data, bool wrap) {
  const char* name = kek.size() == 16   ? "AES-128-WRAP"
                     : kek.size() == 24 ? "AES-192-WRAP"
                     : kek.size() == 32 ? "AES-256-WRAP"
                                        : nullptr;
  // Key wrap works on whole 8-byte blocks and its output is one block longer than its input, so
  // wrapped data needs at least two blocks.
  if (name == nullptr || data.size() % 8 != 0 || data.size() < (wrap ? 8u : 16u)) {
    return std::nullopt;
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Wrapping fills the 8 extra bytes; unwrapping ends up shorter than its input, and the resize
  // below cuts the buffer to what was written.
  SecretBytes out(data.size() + 8);
  int written = 0;
  int last = 0;
  // The outcome is kept in a flag instead of returning early, because ctx and cipher are raw
  // pointers that must be freed on both paths. Unwrapping also fails here when the integrity block
  // doesn't match, which is how a wrong key is noticed.
  const bool ok =
      ctx != nullptr &&
      EVP_CipherInit_ex2(ctx, cipher, kek.data(), nullptr, wrap ? 1 : 0, nullptr) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) ==
          1 &&
      EVP_CipherFinal_ex(ctx, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::optional<SecretBytes> x25519(ByteView secret, ByteView peer) {
  // OpenSSL takes raw X25519 keys of exactly 32 bytes, so a secret or peer value of another length
  // gives a null handle and no result.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretBytes shared(32);
  std::size_t size = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != 32) {
    return std::nullopt;
  }
  return shared;
}

// A fresh X25519 pair: the secret and its public value.
std::optional<std::pair<SecretBytes, Bytes>> x25519_pair() {
  // Any 32 random bytes will do as a secret, since X25519 itself fixes the scalar's special bits
  // when it is used.
  SecretBytes secret(32);
  if (!crypto::random_bytes(secret)) return std::nullopt;
  auto pub = detail::raw_public_key(EVP_PKEY_X25519, secret);
  if (!pub) return std::nullopt;
  return std::pair{std::move(secret), std::move(*pub)};
}

std::optional<crypto::DigestAlgorithm> kdf_digest(std::uint8_t id) {
  switch (id) {
    case 8:
      return crypto::DigestAlgorithm::Sha256;
    case 10:
      return crypto::DigestAlgorithm::Sha512;
    default:
      return std::nullopt;  // SHA-384 and others: no Curve25519 key uses them
  }
}

// The key-encryption key of legacy ECDH (RFC 6637 section 7) from the shared secret.
std::optional<SecretBytes> ecdh_kek(const KeyPacket& key, ByteView shared) {
  const auto digest = kdf_digest(key.kdf_hash);
  const std::size_t size = aes_key_size(key.kdf_cipher);
  if (!digest || size == 0) return std::nullopt;
  // The parameter block ties the derived key to the curve, algorithms and recipient. Both sides
  // must build it byte for byte alike, or the unwrap fails.
  Bytes param;
  param.push_back(static_cast<std::uint8_t>(key.oid.size()));
  append_bytes(param, key.oid);
  param.push_back(kAlgEcdh);
  param.insert(param.end(), {0x03, 0x01, key.kdf_hash, key.kdf_cipher});
  // The four trailing spaces are part of the value: the field is 20 bytes long.
  append_bytes(param, crypto::bytes_of("Anonymous Sender    "));
  append_bytes(param, key.fingerprint);
  // A single hash round, counter 1, is enough: the longest key asked for is 32 bytes and the
  // shortest digest accepted gives 32.
  static constexpr std::uint8_t kCounter[] = {0, 0, 0, 1};
  crypto::Digest hash(*digest);
  hash.update(ByteView(kCounter));
  hash.update(shared).update(param);
  Bytes out = hash.finish();
  if (out.size() < size) return std::nullopt;
  SecretBytes kek(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
  // The digest's leading bytes are the key itself, so this copy is cleared once the key is taken.
  crypto::wipe(out);
  return kek;
}

std::uint16_t checksum(ByteView key) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : key) sum += b;
  // The sum is kept modulo 65536: sixteen bytes of 0xFF add up to 4080, stored as 0F F0.
  return static_cast<std::uint16_t>(sum);
}

// The algorithm, the key and its checksum, as the classic forms carry them, or the key and its
// checksum alone in a version 6 packet; none when the checksum or the length is wrong.
std::optional<SessionKey> session_from(ByteView m, std::uint8_t version) {
  const std::size_t head = version == 6 ? 0 : 1;
  // There must be at least one key byte besides the two of the checksum and, in the classic form,
  // the algorithm. A classic AES-256 value has 1 + 32 + 2 = 35 bytes.
  if (m.size() < head + 3) return std::nullopt;
  const ByteView key = m.subspan(head, m.size() - head - 2);
  const std::uint16_t stored = static_cast<std::uint16_t>((m[m.size() - 2] << 8) | m.back());
  if (checksum(key) != stored) return std::nullopt;
  if (version == 6) {
    // A version 6 packet doesn't name the algorithm here, so 0 stands for "not given".
    return SessionKey{SessionKey::Form::Version6, 0, SecretBytes(key.begin(), key.end())};
  }
  const std::size_t size = aes_key_size(m[0]);
  // The length is compared only for the AES algorithms; any other number comes back as 0 from
  // aes_key_size and its key is accepted at the length it has.
  if (size != 0 && size != key.size()) return std::nullopt;
  return SessionKey{SessionKey::Form::Classic, m[0], SecretBytes(key.begin(), key.end())};
}

SecretBytes session_bytes(const SessionKey& session) {
  SecretBytes m;
  // Must stay the mirror of session_from: only the classic form carries the algorithm byte, and
  // the checksum covers the key bytes alone.
  if (session.form == SessionKey::Form::Classic) m.push_back(session.algorithm);
  m.insert(m.end(), session.key.begin(), session.key.end());
  const std::uint16_t sum = checksum(session.key);
  m.push_back(static_cast<std::uint8_t>(sum >> 8));
  m.push_back(static_cast<std::uint8_t>(sum));
  return m;
}

Pkey rsa_key(const KeyPacket& key, bool with_secret) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
  // The parameter builder keeps pointers to the numbers it is given until OSSL_PARAM_BLD_to_param
  // copies them. That is why the secret numbers are declared outside the block that fills them.
  Bn n = bn(key.rsa_n), e = bn(key.rsa_e);
  if (!build || !n || !e) return nullptr;
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  Bn d, p, q, dp, dq, u;
  if (with_secret) {
    d = bn(key.rsa_d);
    p = bn(key.rsa_p);
    q = bn(key.rsa_q);
    u = bn(key.rsa_u);
    dp = Bn(BN_new());
    dq = Bn(BN_new());
    detail::BnCtx ctx(BN_CTX_new());
    // The key fields hold d, p, q and u but not the two CRT exponents, so these are computed as d
    // mod (p - 1) and d mod (q - 1). With p = 5, q = 11 and d = 27 they are 27 mod 4 = 3 and 27
    // mod 10 = 7.
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    if (!d || !p || !q || !u || !dp || !dq || !ctx || !p1 || !q1 || BN_sub_word(p1.get(), 1) != 1 ||
        BN_sub_word(q1.get(), 1) != 1 || BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
        BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1) {
      return nullptr;
    }
    // OpenPGP keeps u = p^-1 mod q, OpenSSL the inverse of its second factor modulo its first:
    // with q as the first factor, u is that coefficient.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    // The swap must be made throughout: q goes with dq as the first pair and p with dp as the
    // second. With p = 5 and q = 11, u is 9, as 5 * 9 = 45 is 1 modulo 11.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u.get());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, with_secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  // The handle takes ownership of the key made by EVP_PKEY_fromdata.
  return Pkey(out);
}

std::expected<SessionKey, std::string> open_rsa(const SessionKeyPacket& packet,
                                                const KeyPacket& key) {
  BodyReader in(packet.fields);
  const ByteView c = in.mpi();
  if (!in.ok()) return std::unexpected("the encrypted session key is cut short");
  Pkey pkey = rsa_key(key, true);
  if (!pkey) return std::unexpected("the RSA key can't be used");
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // The value is as long as the modulus; an MPI drops its leading zero bytes.
  Bytes padded(key.rsa_n.size(), 0);
  // This must come before the copy, whose target would otherwise start ahead of the buffer. A
  // 255-byte value under a 256-byte modulus lands at offset 1, behind one zero byte.
  if (c.size() > padded.size()) return std::unexpected("the encrypted session key is too long");
  std::copy(c.begin(), c.end(), padded.end() - static_cast<std::ptrdiff_t>(c.size()));
  SecretBytes m(padded.size());
  std::size_t size = m.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), m.data(), &size, padded.data(), padded.size()) != 1) {
    return std::unexpected("the RSA decryption failed");
  }
  // The decryption sets size to the message length without its padding; session_from finds the
  // checksum by counting from the end, so the buffer has to be cut first.
  m.resize(size);
  auto session = session_from(m, packet.version);
  if (!session) return std::unexpected("the session key's checksum doesn't match");
  return std::move(*session);
}

std::expected<SessionKey, std::string> open_ecdh(const SessionKeyPacket& packet,
                                                 const KeyPacket& key) {
  if (key.oid != kOidCurve25519Legacy) return std::unexpected("the ECDH curve is not supported");
  BodyReader in(packet.fields);
  const ByteView ephemeral = in.mpi();
  const std::uint8_t size = in.u8();
  const ByteView wrapped = in.take(size);
  // The point is the prefix byte 0x40 and 32 bytes of X25519 value. As the prefix isn't zero, the
  // MPI keeps all 33 bytes: 263 bits round up to 33.
  if (!in.ok() || ephemeral.size() != 33 || ephemeral[0] != 0x40) {
    return std::unexpected("the encrypted session key can't be read");
  }
  auto shared = x25519(key.secret, ephemeral.subspan(1));
  if (!shared) return std::unexpected("the key agreement failed");
  auto kek = ecdh_kek(key, *shared);
  if (!kek) return std::unexpected("the key derivation parameters are not supported");
  auto m = key_wrap(*kek, wrapped, false);
  if (!m || m->empty()) return std::unexpected("the session key doesn't unwrap");
  // PKCS #5 padding to whole 8-byte blocks.
  const std::uint8_t pad = m->back();
  // The writer adds 1 to 8 bytes, each holding the number added. The size test also keeps the
  // loop's start from wrapping below zero.
  if (pad == 0 || pad > 8 || pad > m->size())
    return std::unexpected("the session key's padding is wrong");
  for (std::size_t i = m->size() - pad; i < m->size(); ++i) {
    if ((*m)[i] != pad) return std::unexpected("the session key's padding is wrong");
  }
  // The padding has to go before session_from, which expects the checksum in the last two bytes. A
  // classic AES-256 value arrives as 40 bytes, five of them 05, and leaves as 35.
  m->resize(m->size() - pad);
  auto session = session_from(*m, packet.version);
  if (!session) return std::unexpected("the session key's checksum doesn't match");
  return std::move(*session);
}

// RFC 9580 section 5.1.6: HKDF-SHA256 over the ephemeral key, the recipient's key and the shared
// secret, info "OpenPGP X25519", 16 bytes for AES-128 key wrap.
std::optional<SecretBytes> x25519_kek(ByteView ephemeral, ByteView recipient, ByteView shared) {
  // The order of the three parts is fixed by the format; sealing and opening pass the same
  // ephemeral and recipient values, and only the way they reach the shared secret differs.
  SecretBytes ikm(ephemeral.begin(), ephemeral.end());
  ikm.insert(ikm.end(), recipient.begin(), recipient.end());
  ikm.insert(ikm.end(), shared.begin(), shared.end());
  return crypto::hkdf(crypto::DigestAlgorithm::Sha256, ikm, {}, crypto::bytes_of("OpenPGP X25519"),
                      16);
}

std::expected<SessionKey, std::string> open_x25519(const SessionKeyPacket& packet,
                                                   const KeyPacket& key) {
  BodyReader in(packet.fields);
  const ByteView ephemeral = in.take(32);
  const std::uint8_t size = in.u8();
  // Only a version 3 packet names the session key's algorithm, in the clear.
  const bool classic = packet.version == 3;
  const std::uint8_t algorithm = classic ? in.u8() : 0;
  // In a version 3 packet the length counts the algorithm byte just read: 41 means 40 wrapped
  // bytes, hence a 32-byte key. A length of 0 is kept from wrapping here and refused on the next
  // line.
  const ByteView wrapped = in.take(classic && size > 0 ? size - 1u : size);
  if (!in.ok() || size == 0) return std::unexpected("the encrypted session key can't be read");
  auto shared = x25519(key.secret, ephemeral);
  if (!shared) return std::unexpected("the key agreement failed");
  auto kek = x25519_kek(ephemeral, key.native_public, *shared);
  if (!kek) return std::unexpected("the key derivation failed");
  // No checksum follows in this form; the integrity check inside the key wrap does that work.
  auto unwrapped = key_wrap(*kek, wrapped, false);
  if (!unwrapped) return std::unexpected("the session key doesn't unwrap");
  if (!classic) return SessionKey{SessionKey::Form::Version6, 0, std::move(*unwrapped)};
  const std::size_t expected = aes_key_size(algorithm);
  if (expected != 0 && expected != unwrapped->size()) {
    return std::unexpected("the session key has the wrong length");
  }
  return SessionKey{SessionKey::Form::Classic, algorithm, std::move(*unwrapped)};
}

}  // namespace

std::size_t aes_key_size(std::uint8_t algorithm) {
  switch (algorithm) {
    case kAes128:
      return 16;
    case kAes192:
      return 24;
    case kAes256:
      return 32;
    default:
      // Zero means "not an AES algorithm". Deriving a key-encryption key and sealing a classic key
      // to X25519 refuse it, while the opening side takes it as "no length to compare".
      return 0;
  }
}

std::expected<SessionKeyPacket, std::string> read_session_key_packet(const Packet& packet) {
  if (packet.tag != kTagSessionKey) return std::unexpected("it isn't a session key packet");
  BodyReader in(packet.body);
  SessionKeyPacket out;
  out.version = in.u8();
  if (!in.ok()) return std::unexpected("the packet is empty");
  if (out.version == 3) {
    // A short body isn't reported at once: the reads that follow give empty or zero values, and
    // the ok() check after the branches catches it.
    const ByteView id = in.take(8);
    out.key_id.assign(id.begin(), id.end());
    out.algorithm = in.u8();
  } else if (out.version == 6) {
    // The recipient: none, or a key version and the fingerprint of that version's length.
    const std::uint8_t count = in.u8();
    if (count != 0) {
      out.key_version = in.u8();
      // The count includes the key version byte, so it is 33 for a version 6 key and 21 for a
      // version 4 key. Another key version gives length 0 and is refused.
      const std::size_t length = out.key_version == 6 ? 32 : out.key_version == 4 ? 20 : 0;
      // Testing ok() first lets a body that ends before the key version be reported as cut short
      // and not as a wrong recipient.
      if (in.ok() && (length == 0 || count != length + 1)) {
        return std::unexpected(
            fmt::format("a recipient of {} bytes for a version {} key", count, out.key_version));
      }
      const ByteView fingerprint = in.take(length);
      out.fingerprint.assign(fingerprint.begin(), fingerprint.end());
    }
    out.algorithm = in.u8();
  } else {
    return std::unexpected(
        fmt::format("version {} session key packets can't be read", out.version));
  }
  if (!in.ok()) return std::unexpected("the packet is cut short");
  const ByteView rest = in.rest();
  // The fields are copied, so the result doesn't depend on the packet it was read from.
  out.fields.assign(rest.begin(), rest.end());
  return out;
}

bool session_key_addressed_to(const SessionKeyPacket& packet, const KeyPacket& key) {
  if (packet.version == 6) {
    // An empty fingerprint names no recipient, so the answer is yes for whatever key is asked
    // about; whether the key really fits shows only when the packet is opened.
    return packet.fingerprint.empty() ||
           (packet.key_version == key.version && packet.fingerprint == key.fingerprint);
  }
  // A key ID of zeros alone hides the recipient of a version 3 packet in the same way.
  bool wildcard = true;
  for (const std::uint8_t b : packet.key_id) wildcard = wildcard && b == 0;
  return wildcard || packet.key_id == key.key_id;
}

std::expected<SessionKey, std::string> open_session_key(const SessionKeyPacket& packet,
                                                        const KeyPacket& key) {
  if (!key.has_secret) return std::unexpected("the key has no secret part");
  // The two must agree, except that an encrypt-only RSA key also opens packets marked with the
  // general RSA number, which is the number seal_session_key writes for it.
  if (packet.algorithm != key.algorithm &&
      !(packet.algorithm == kAlgRsa && key.algorithm == kAlgRsaEncrypt)) {
    return std::unexpected("the packet is for another kind of key");
  }
  switch (key.algorithm) {
    case kAlgRsa:
    case kAlgRsaEncrypt:
      return open_rsa(packet, key);
    case kAlgEcdh:
      return open_ecdh(packet, key);
    case kAlgX25519:
      return open_x25519(packet, key);
    default:
      return std::unexpected("the key's algorithm can't decrypt here");
  }
}

std::expected<Packet, std::string> seal_session_key(const SessionKey& session,
                                                    const KeyPacket& key) {
  Packet packet{kTagSessionKey, {}};
  Bytes& body = packet.body;
  const bool classic = session.form == SessionKey::Form::Classic;
  if (classic) {
    body.push_back(3);
    append_bytes(body, key.key_id);
  } else if (session.form == SessionKey::Form::Version6) {
    body.push_back(6);
    // The count covers the version byte too, as read_session_key_packet expects: a 32-byte
    // fingerprint is written as 33.
    body.push_back(static_cast<std::uint8_t>(key.fingerprint.size() + 1));
    body.push_back(key.version);
    append_bytes(body, key.fingerprint);
  } else {
    return std::unexpected("a version 5 session key has no packet of its own");
  }
  body.push_back(key.algorithm == kAlgRsaEncrypt ? std::uint8_t{kAlgRsa} : key.algorithm);
  switch (key.algorithm) {
    case kAlgRsa:
    case kAlgRsaEncrypt: {
      // Sealing needs only the modulus and the exponent, so this works for a key without its
      // secret part.
      Pkey pkey = rsa_key(key, false);
      if (!pkey) return std::unexpected("the RSA key can't be used");
      PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
      const SecretBytes m = session_bytes(session);
      Bytes c(key.rsa_n.size() + 1);
      std::size_t size = c.size();
      if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_encrypt(ctx.get(), c.data(), &size, m.data(), m.size()) != 1) {
        return std::unexpected("the RSA encryption failed");
      }
      // size now holds the true length of the ciphertext; without the cut, the unused tail of the
      // buffer would become part of the number.
      c.resize(size);
      // append_mpi drops leading zero bytes, which open_rsa puts back by aligning the value to the
      // modulus.
      append_mpi(body, c);
      return packet;
    }
    case kAlgEcdh: {
      if (key.oid != kOidCurve25519Legacy || key.point.size() != 33 || key.point[0] != 0x40) {
        return std::unexpected("the ECDH curve is not supported");
      }
      // A new pair is made on each call; its secret half is used for this one agreement and its
      // public half travels in the packet.
      auto pair = x25519_pair();
      if (!pair) return std::unexpected("no random bytes for the key agreement");
      auto shared = x25519(pair->first, ByteView(key.point).subspan(1));
      if (!shared) return std::unexpected("the key agreement failed");
      auto kek = ecdh_kek(key, *shared);
      if (!kek) return std::unexpected("the key derivation parameters are not supported");
      SecretBytes m = session_bytes(session);
      // The padding is never empty, as the reader takes the last byte for its length: 35 bytes get
      // 5 more, and a length already divisible by 8 gets a full block of 8.
      const std::uint8_t pad = static_cast<std::uint8_t>(8 - m.size() % 8);
      m.insert(m.end(), pad, pad);
      auto wrapped = key_wrap(*kek, m, true);
      if (!wrapped) return std::unexpected("the session key doesn't wrap");
      Bytes point = {0x40};
      append_bytes(point, pair->second);
      append_mpi(body, point);
      // One byte is enough for the length: a classic AES-256 key pads to 40 bytes and wraps to 48.
      body.push_back(static_cast<std::uint8_t>(wrapped->size()));
      body.insert(body.end(), wrapped->begin(), wrapped->end());
      return packet;
    }
    case kAlgX25519: {
      // A classic key must name an AES algorithm, because its number is sent in the clear. A
      // version 6 key has no number to go by, so its length is tested instead.
      if (classic ? aes_key_size(session.algorithm) == 0
                  : session.key.size() != 16 && session.key.size() != 32) {
        return std::unexpected("X25519 carries AES session keys only");
      }
      auto pair = x25519_pair();
      if (!pair) return std::unexpected("no random bytes for the key agreement");
      auto shared = x25519(pair->first, key.native_public);
      if (!shared) return std::unexpected("the key agreement failed");
      auto kek = x25519_kek(pair->second, key.native_public, *shared);
      if (!kek) return std::unexpected("the key derivation failed");
      // The bare key is wrapped, without checksum or padding, so its length has to be a multiple
      // of 8.
      auto wrapped = key_wrap(*kek, session.key, true);
      if (!wrapped) return std::unexpected("the session key doesn't wrap");
      append_bytes(body, pair->second);
      if (classic) {
        // The length includes the algorithm byte that follows it, which open_x25519 subtracts
        // again.
        body.push_back(static_cast<std::uint8_t>(wrapped->size() + 1));
        body.push_back(session.algorithm);
      } else {
        body.push_back(static_cast<std::uint8_t>(wrapped->size()));
      }
      body.insert(body.end(), wrapped->begin(), wrapped->end());
      return packet;
    }
    default:
      return std::unexpected("the key's algorithm can't encrypt here");
  }
}

}  // namespace quillon::engine::cloud::protondrive
