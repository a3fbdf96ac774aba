/*
 * Fetches the digests, HMAC and the AES ciphers once and hands out the same pointers from then on.
 * Each table is a function-local static, so the first caller fills it and the language makes
 * threads arriving meanwhile wait. A digest is looked for in the default library context first and
 * in the private legacy one only when that fails. The context it came from is kept beside it,
 * since HMAC has to be fetched from the same place.
 */
#include "engine/crypto/detail/openssl.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <mutex>

namespace quillon::engine::crypto::detail {
namespace {

// Our own library context with the default and the legacy provider, made on first use.
class LegacyContext {
 public:
  // A context with a provider loaded explicitly no longer gets the default one by itself, so both
  // are loaded; HMAC for a legacy digest comes from the default provider in here.
  LegacyContext() {
    context_ = OSSL_LIB_CTX_new();
    if (context_ == nullptr) return;
    default_ = OSSL_PROVIDER_load(context_, "default");
    legacy_ = OSSL_PROVIDER_load(context_, "legacy");
  }
  ~LegacyContext() {
    // Providers belong to the context and are unloaded before it is freed.
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(context_);
  }
  LegacyContext(const LegacyContext&) = delete;
  LegacyContext& operator=(const LegacyContext&) = delete;
  // Null unless the legacy provider loaded, so callers need to test only this one pointer.
  OSSL_LIB_CTX* get() const { return legacy_ != nullptr ? context_ : nullptr; }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
};

OSSL_LIB_CTX* legacy_context() {
  static LegacyContext context;
  return context.get();
}

// Indexed by the value of DigestAlgorithm, so the order must follow the enumerators: Sha256 is 3
// and finds "SHA256".
constexpr const char* kDigestNames[] = {"MD4", "MD5", "SHA1", "SHA256", "SHA512", "RIPEMD160"};

struct FetchedDigest {
  EVP_MD* md = nullptr;
  OSSL_LIB_CTX* context = nullptr;
};

const FetchedDigest& fetched(DigestAlgorithm algorithm) {
  static const std::array<FetchedDigest, 6> table = [] {
    std::array<FetchedDigest, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].md = EVP_MD_fetch(nullptr, kDigestNames[i], nullptr);
      if (out[i].md == nullptr) {
        // The miss is expected here; its error must not show up later as the reason for some other
        // failure.
        ERR_clear_error();
        out[i].context = legacy_context();
        if (out[i].context != nullptr) {
          out[i].md = EVP_MD_fetch(out[i].context, kDigestNames[i], nullptr);
        }
      }
    }
    ERR_clear_error();
    return out;
  }();
  return table[static_cast<std::size_t>(algorithm)];
}

}  // namespace

OSSL_LIB_CTX* digest_context(DigestAlgorithm algorithm) { return fetched(algorithm).context; }

// The static for the legacy context keeps the context of its first call. That holds because
// legacy_context() makes a single one, so a non-null argument is the same pointer each time.
EVP_MAC* hmac_mac(OSSL_LIB_CTX* context) {
  static EVP_MAC* const in_default = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (context == nullptr) return in_default;
  static EVP_MAC* const in_legacy = EVP_MAC_fetch(context, "HMAC", nullptr);
  return in_legacy;
}

const EVP_CIPHER* aes_cipher(std::string_view mode, std::size_t key_size) {
  static constexpr const char* kModes[] = {"ECB", "CBC", "CTR", "GCM", "CFB"};
  static const auto table = [] {
    std::array<std::array<EVP_CIPHER*, 3>, 5> out{};
    for (std::size_t m = 0; m < out.size(); ++m) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Column k stands for 128 + 64 * k bits: a 24-byte key picks k = 1, hence "AES-192-CBC" in
        // the CBC row. A failed fetch leaves null in its cell, which the caller then receives.
        const std::string name = fmt::format("AES-{}-{}", 128 + 64 * k, kModes[m]);
        out[m][k] = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
      }
    }
    ERR_clear_error();
    return out;
  }();
  std::size_t k;
  switch (key_size) {
    case 16:
      k = 0;
      break;
    case 24:
      k = 1;
      break;
    case 32:
      k = 2;
      break;
    default:
      return nullptr;
  }
  for (std::size_t m = 0; m < table.size(); ++m) {
    if (mode == kModes[m]) return table[m][k];
  }
  return nullptr;
}

std::string openssl_failure(std::string_view what) {
  // The code is read before the queue is emptied, as clearing would lose it. Without an error, or
  // without a text for it, `what` is returned alone.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return std::string(what);
  return fmt::format("{} ({})", what, reason);
}

}  // namespace quillon::engine::crypto::detail

namespace quillon::engine::crypto {

const evp_md_st* digest_md(DigestAlgorithm algorithm) { return detail::fetched(algorithm).md; }

}  // namespace quillon::engine::crypto
