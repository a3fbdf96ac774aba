#include "engine/cloud/protondrive/crypto/key_protection.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

using detail::MdCtx;

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSha1Size = 20;
// The most Argon2 work a key may ask for: the key's own parameters choose it and the service
// sends the key, so it is bounded — at RFC 9580's larger recommended memory (2^21 KiB, 2 GiB)
// and 8 passes.
constexpr std::uint8_t kArgon2MaxMemoryExponent = 21;
constexpr std::uint8_t kArgon2MaxPasses = 8;

std::unexpected<V6UnprotectFailure> unreadable(std::string detail) {
  return std::unexpected(V6UnprotectFailure{std::move(detail), false});
}
std::unexpected<V6UnprotectFailure> refused(std::string detail) {
  return std::unexpected(V6UnprotectFailure{std::move(detail), true});
}

// The iterated and salted string-to-key (RFC 9580 section 3.7.1.3); salted and simple are the
// same with the input hashed once. Keys longer than the hash take further contexts, each
// preloaded with one more zero octet.
std::expected<SecretBytes, std::string> hashed_s2k(const EVP_MD* md, ByteView salt,
                                                   ByteView passphrase, std::size_t count,
                                                   std::size_t size) {
  SecretBytes input(salt.begin(), salt.end());
  input.insert(input.end(), passphrase.begin(), passphrase.end());
  count = std::max(count, input.size());
  SecretBytes out;
  const Bytes zeros(size, 0);
  for (std::size_t round = 0; out.size() < size; ++round) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), zeros.data(), round) != 1) {
      return std::unexpected("the hash can't be computed");
    }
    for (std::size_t left = count; left > 0;) {
      const std::size_t take = std::min(left, input.size());
      if (EVP_DigestUpdate(ctx.get(), input.data(), take) != 1) {
        return std::unexpected("the hash can't be computed");
      }
      left -= take;
    }
    SecretBytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
      return std::unexpected("the hash can't be computed");
    }
    out.insert(out.end(), digest.begin(), digest.begin() + length);
  }
  out.resize(size);
  return out;
}

std::expected<SecretBytes, std::string> aead_open(std::uint8_t mode, ByteView key, ByteView nonce,
                                                  ByteView associated, ByteView sealed) {
  if (sealed.size() < kTagSize) return std::unexpected("the protected material is cut short");
  if (mode == kAeadGcm) {
    auto plain = crypto::aes_gcm_open(key, nonce, associated, sealed);
    if (!plain) return std::unexpected("the authentication tag doesn't match");
    SecretBytes out(plain->begin(), plain->end());
    crypto::wipe(*plain);
    return out;
  }
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ocb()
                             : key.size() == 24 ? EVP_aes_192_ocb()
                                                : EVP_aes_256_ocb();
  const ByteView body = sealed.first(sealed.size() - kTagSize);
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  SecretBytes out(body.size() + kTagSize);
  int length = 0;
  int final_length = 0;
  const bool ok = ctx && cipher != nullptr &&
                  EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN,
                                      static_cast<int>(nonce.size()), nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                      tag.data()) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated.data(),
                                    static_cast<int>(associated.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &length, body.data(),
                                    static_cast<int>(body.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final_length) == 1;
  if (!ok) return std::unexpected("the authentication tag doesn't match");
  out.resize(static_cast<std::size_t>(length + final_length));
  return out;
}

std::size_t nonce_size(std::uint8_t mode) {
  return mode == kAeadGcm ? 12 : mode == kAeadOcb ? 15 : 0;
}

// The secret material of one protected packet body in the clear; `public_size` is where the
// public fields end, `tag` the packet's own.
std::expected<SecretBytes, V6UnprotectFailure> open_material(std::uint8_t tag, ByteView body,
                                                             std::size_t public_size,
                                                             ByteView passphrase) {
  BodyReader in(body.subspan(public_size));
  const std::uint8_t usage = in.u8();
  const std::uint8_t count = in.u8();
  BodyReader params(in.take(count));
  const ByteView encrypted = in.rest();
  if (!in.ok()) return refused("the protection parameters are cut short");
  if (usage != kUsageAead && usage != kUsageCfb) {
    return refused(fmt::format("string-to-key usage {} is not allowed here", usage));
  }
  const std::uint8_t cipher = params.u8();
  const std::uint8_t mode = usage == kUsageAead ? params.u8() : 0;
  const std::uint8_t specifier_size = params.u8();
  const ByteView specifier = params.take(specifier_size);
  const ByteView iv = params.rest();
  if (!params.ok()) return refused("the protection parameters are cut short");
  const std::size_t key_size = aes_key_size(cipher);
  if (key_size == 0) return refused(fmt::format("cipher {} is not supported", cipher));
  if (usage == kUsageAead && nonce_size(mode) == 0) {
    return refused(fmt::format("AEAD mode {} is not supported", mode));
  }
  if (iv.size() != (usage == kUsageAead ? nonce_size(mode) : crypto::kAesBlock)) {
    return refused("the IV or nonce has the wrong length");
  }
  auto derived = string_to_key(specifier, passphrase, key_size);
  if (!derived) return std::unexpected(derived.error());
  if (usage == kUsageAead) {
    // The key and the associated data both bind the material to this packet: its type in the
    // new header form, its version and algorithms, and its public fields.
    const std::uint8_t type = static_cast<std::uint8_t>(0xC0 | tag);
    const Bytes info = {type, body[0], cipher, mode};
    auto key = crypto::hkdf(crypto::DigestAlgorithm::Sha256, *derived, {}, info, key_size);
    if (!key) return refused("the key derivation failed");
    Bytes associated = {type};
    append_bytes(associated, body.first(public_size));
    auto opened = aead_open(mode, *key, iv, associated, encrypted);
    if (!opened) return refused(opened.error());
    return std::move(*opened);
  }
  return open_cfb_material(*derived, iv, encrypted);
}

}  // namespace

std::expected<SecretBytes, V6UnprotectFailure> open_cfb_material(ByteView key, ByteView iv,
                                                                 ByteView encrypted) {
  if (encrypted.size() < kSha1Size) return refused("the protected material is cut short");
  SecretBytes plain(encrypted.begin(), encrypted.end());
  crypto::AesCfb cfb(key, iv, false);
  if (!cfb.valid() || !cfb.apply(plain)) return refused("the decryption failed");
  const ByteView material = ByteView(plain).first(plain.size() - kSha1Size);
  const Bytes check = crypto::digest(crypto::DigestAlgorithm::Sha1, material);
  if (!crypto::constant_time_equal(check, ByteView(plain).last(kSha1Size))) {
    return refused("the SHA-1 check doesn't match");
  }
  plain.resize(material.size());
  return plain;
}

bool starts_with_v6_secret_key(ByteView packets) {
  PacketReader reader(packets);
  auto first = reader.next();
  return first && *first && (*first)->tag == kTagSecretKey && !(*first)->body.empty() &&
         (*first)->body[0] == 6;
}

std::expected<SecretBytes, V6UnprotectFailure> string_to_key(ByteView specifier,
                                                             ByteView passphrase,
                                                             std::size_t size) {
  BodyReader in(specifier);
  const std::uint8_t type = in.u8();
  if (type == 4) {
    const ByteView salt = in.take(16);
    const std::uint8_t passes = in.u8();
    const std::uint8_t lanes = in.u8();
    const std::uint8_t memory = in.u8();
    if (!in.ok() || !in.at_end()) return refused("the Argon2 parameters can't be read");
    // The memory exponent must leave 8 KiB a lane at least and stay within 2^31 KiB.
    unsigned lane_bits = 0;
    while ((1u << lane_bits) < lanes) ++lane_bits;
    if (passes == 0 || lanes == 0 || memory < 3 + lane_bits || memory > 31) {
      return refused("the Argon2 parameters are out of range");
    }
    if (memory > kArgon2MaxMemoryExponent || passes > kArgon2MaxPasses) {
      return unreadable(fmt::format(
          "the key asks for more Argon2 work ({} KiB, {} passes) than this program does (at most "
          "{} KiB, {} passes)",
          std::uint64_t{1} << memory, passes, 1u << kArgon2MaxMemoryExponent, kArgon2MaxPasses));
    }
    crypto::Argon2Params params;
    params.passes = passes;
    params.lanes = lanes;
    params.memory_kib = 1u << memory;
    params.length = size;
    auto derived = crypto::argon2id(passphrase, salt, params);
    if (!derived) return refused(derived.error());
    return std::move(*derived);
  }
  if (type != 0 && type != 1 && type != 3) {
    return refused(fmt::format("string-to-key type {} is not supported", type));
  }
  const EVP_MD* md = detail::openpgp_md(in.u8());
  const ByteView salt = type == 0 ? ByteView{} : in.take(8);
  std::size_t count = 0;
  if (type == 3) {
    const std::uint8_t coded = in.u8();
    count = static_cast<std::size_t>(16 + (coded & 15)) << ((coded >> 4) + 6);
  }
  if (!in.ok() || !in.at_end()) return refused("the string-to-key specifier can't be read");
  if (md == nullptr) return refused("the string-to-key hash is not supported");
  auto derived = hashed_s2k(md, salt, passphrase, count, size);
  if (!derived) return refused(derived.error());
  return std::move(*derived);
}

std::expected<SecretBytes, V6UnprotectFailure> unprotect_v6_key(ByteView packets,
                                                                ByteView passphrase) {
  SecretBytes out;
  PacketReader reader(packets);
  for (;;) {
    auto packet = reader.next();
    if (!packet) return unreadable(packet.error());
    if (!*packet) break;
    const Packet& p = **packet;
    if (p.tag != kTagSecretKey && p.tag != kTagSecretSubkey) {
      const ByteView raw = reader.last_raw();
      out.insert(out.end(), raw.begin(), raw.end());
      continue;
    }
    // The public fields: version, creation time, algorithm, the material's length and itself.
    BodyReader in(p.body);
    const std::uint8_t version = in.u8();
    in.take(5);
    const std::uint32_t material = in.u32();
    in.take(material);
    const std::uint8_t usage = in.u8();
    if (!in.ok()) return unreadable("a secret key packet is cut short");
    if (version != 6) return unreadable("a version 6 key holds a key packet of another version");
    if (usage == 0) {
      const ByteView raw = reader.last_raw();
      out.insert(out.end(), raw.begin(), raw.end());
      continue;
    }
    const std::size_t public_size = in.position() - 1;
    auto clear = open_material(p.tag, p.body, public_size, passphrase);
    if (!clear) return std::unexpected(clear.error());
    append_unprotected_packet(out, p.tag, ByteView(p.body).first(public_size), *clear, false);
  }
  return out;
}

void append_unprotected_packet(SecretBytes& out, std::uint8_t tag, ByteView public_fields,
                               ByteView clear, bool with_checksum) {
  Bytes body(public_fields.begin(), public_fields.end());
  body.push_back(0);
  body.insert(body.end(), clear.begin(), clear.end());
  if (with_checksum) {
    std::uint32_t sum = 0;
    for (const std::uint8_t b : clear) sum += b;
    append_u16(body, sum & 0xFFFF);
  }
  Bytes framed;
  append_packet(framed, tag, body);
  out.insert(out.end(), framed.begin(), framed.end());
  crypto::wipe(body);
  crypto::wipe(framed);
}

}  // namespace quillon::engine::cloud::protondrive
