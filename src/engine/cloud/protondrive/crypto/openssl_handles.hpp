#pragma once
// Owning handles of the OpenSSL objects the OpenPGP and SRP code of this folder uses.
#include <openssl/bn.h>
#include <openssl/evp.h>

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
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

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

}  // namespace quillon::engine::cloud::protondrive::detail
