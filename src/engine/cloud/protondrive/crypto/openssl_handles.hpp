#pragma once
// Owning handles of the OpenSSL objects the OpenPGP and SRP code of this folder uses.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::protondrive::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The public half of a raw X25519 or Ed25519 secret (EVP_PKEY_X25519, EVP_PKEY_ED25519).
inline std::optional<crypto::Bytes> raw_public_key(int type, crypto::ByteView secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  crypto::Bytes pub(32);
  std::size_t size = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1 || size != 32) {
    return std::nullopt;
  }
  return pub;
}

// Ed25519 signatures of a message by a raw 32-byte seed, and their check by a raw public key.
inline std::optional<crypto::Bytes> ed25519_sign(crypto::ByteView seed, crypto::ByteView message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  crypto::Bytes signature(64);
  std::size_t size = signature.size();
  const bool ok =
      key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) == 1 &&
      size == 64;
  if (!ok) return std::nullopt;
  return signature;
}
inline bool ed25519_verify(crypto::ByteView public_key, crypto::ByteView message,
                           crypto::ByteView signature) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && signature.size() == 64 &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// The hash of an OpenPGP hash algorithm number (RFC 9580 section 9.5); null for one not known.
inline const EVP_MD* openpgp_md(std::uint8_t id) {
  switch (id) {
    case 2:
      return EVP_sha1();
    case 8:
      return EVP_sha256();
    case 9:
      return EVP_sha384();
    case 10:
      return EVP_sha512();
    case 11:
      return EVP_sha224();
    case 12:
      return EVP_sha3_256();
    case 14:
      return EVP_sha3_512();
    default:
      return nullptr;
  }
}

}  // namespace quillon::engine::cloud::protondrive::detail
