#pragma once
// The OpenSSL algorithms of the crypto unit, fetched once and kept for the life of the program.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/crypto/digest.hpp"

namespace quillon::engine::crypto::detail {

// The library context an algorithm was fetched from: the default one, or our own holding the
// default and legacy providers (MD4, and RIPEMD-160 where the default provider lacks it).
OSSL_LIB_CTX* digest_context(DigestAlgorithm algorithm);
// AES in the mode named ("ECB", "CBC", "CTR", "GCM", "CFB"), for a key of 16, 24 or 32 bytes;
// null for another key length or mode.
const EVP_CIPHER* aes_cipher(std::string_view mode, std::size_t key_size);
// HMAC in the library context given.
EVP_MAC* hmac_mac(OSSL_LIB_CTX* context);

// OpenSSL's reason for the last failure of this thread, after `what`; the queue is emptied.
std::string openssl_failure(std::string_view what);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace quillon::engine::crypto::detail
