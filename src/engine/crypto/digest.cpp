/*
 * Runs digests and HMACs through OpenSSL contexts owned by move-only objects. A null ctx_ is the
 * one mark of failure: construction leaves it null, update then does nothing, and finish gives an
 * empty result that stays empty as hexadecimal or base64. Finishing restarts the context, so one
 * object serves many messages in turn. HMAC contexts are copied from a keyless prototype held per
 * thread and then given their key.
 */
#include "engine/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <utility>

#include "core/base64.hpp"
#include "engine/crypto/detail/openssl.hpp"

namespace quillon::engine::crypto {

// The buffers of finish and the length check of Hmac::finish_to rest on these numbers, so they
// must match what OpenSSL writes. A value outside the enumeration gives 0.
std::size_t digest_size(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Md4:
    case DigestAlgorithm::Md5:
      return 16;
    case DigestAlgorithm::Sha1:
    case DigestAlgorithm::Ripemd160:
      return 20;
    case DigestAlgorithm::Sha256:
      return 32;
    case DigestAlgorithm::Sha512:
      return 64;
  }
  return 0;
}

// --- Digest ----------------------------------------------------------------------------------

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm) {
  const EVP_MD* md = digest_md(algorithm);
  if (md == nullptr) return;
  ctx_ = EVP_MD_CTX_new();
  // A context that could not be initialised is freed at once, so a non-null ctx_ is one ready for
  // update.
  if (ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context: its destructor frees nothing and it reports itself as
// not valid.
Digest::Digest(Digest&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Digest& Digest::update(ByteView data) {
  if (ctx_ != nullptr && !data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
  return *this;
}

// The buffer may be larger than the digest; only the first size() bytes are written. A buffer that
// is too small is refused before the context is touched, so the data given so far is kept and the
// call can be repeated.
bool Digest::finish_to(std::span<std::uint8_t> out) {
  if (ctx_ == nullptr || out.size() < size()) return false;
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(ctx_, out.data(), &length) == 1;
  // A null algorithm keeps the one already set and only resets the state, ready for the next
  // message.
  EVP_DigestInit_ex2(ctx_, nullptr, nullptr);
  return ok;
}

Bytes Digest::finish() {
  Bytes out(size());
  if (!finish_to(out)) out.clear();
  return out;
}

std::string Digest::finish_hex() { return hex_lower(finish()); }
std::string Digest::finish_base64() { return core::base64_encode(finish()); }

Bytes digest(DigestAlgorithm algorithm, ByteView data) {
  const EVP_MD* md = digest_md(algorithm);
  Bytes out(digest_size(algorithm));
  unsigned int length = 0;
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    out.clear();
  }
  return out;
}

std::string digest_hex(DigestAlgorithm algorithm, std::string_view data) {
  return hex_lower(digest(algorithm, data));
}

std::string digest_base64(DigestAlgorithm algorithm, std::string_view data) {
  return core::base64_encode(digest(algorithm, data));
}

Digest256 sha256(ByteView data) {
  Digest256 out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, digest_md(DigestAlgorithm::Sha256),
             nullptr);
  return out;
}

// --- HMAC ------------------------------------------------------------------------------------

namespace {

// A context of HMAC with the algorithm's digest set and no key yet, one per thread and
// algorithm. Setting the digest looks it up by name, which costs more than the whole MAC of a
// short message (a signed request takes five): each MAC starts from a copy of this one.
EVP_MAC_CTX* hmac_prototype(DigestAlgorithm algorithm) {
  // Being thread_local, the prototypes need no lock, and the destructor frees them when their
  // thread ends.
  struct Prototypes {
    std::array<EVP_MAC_CTX*, 8> ctx{};
    // Tells "failed before" from "not tried yet": after a failure the slot stays null and later
    // calls return that null without repeating the lookups.
    std::array<bool, 8> tried{};
    ~Prototypes() {
      for (EVP_MAC_CTX* c : ctx) EVP_MAC_CTX_free(c);
    }
  };
  thread_local Prototypes prototypes;
  const auto slot = static_cast<std::size_t>(algorithm);
  if (slot >= prototypes.ctx.size()) return nullptr;
  if (prototypes.tried[slot]) return prototypes.ctx[slot];
  prototypes.tried[slot] = true;
  const EVP_MD* md = digest_md(algorithm);
  // The digest is passed to HMAC by name and looked up in the library context of the MAC. Both
  // must therefore come from the same context, or MD4 from the legacy provider would not be found.
  EVP_MAC* mac = detail::hmac_mac(detail::digest_context(algorithm));
  if (md == nullptr || mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return nullptr;
  // A length of 0 lets OpenSSL measure the name itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  // The thread keeps ownership: callers duplicate the prototype and must neither free it nor give
  // it a key.
  prototypes.ctx[slot] = ctx;
  return ctx;
}

}  // namespace

Hmac::Hmac(DigestAlgorithm algorithm, ByteView key) : algorithm_(algorithm) {
  EVP_MAC_CTX* prototype = hmac_prototype(algorithm);
  if (prototype == nullptr) return;
  // The copy carries the digest setting along, and keying it leaves the prototype without a key
  // for the next caller.
  ctx_ = EVP_MAC_CTX_dup(prototype);
  if (ctx_ == nullptr) return;
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t kNoKey = 0;
  // No parameters are passed, as the digest is already set in the copy.
  if (EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

Hmac::Hmac(Hmac&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

// Frees the context held before taking over the other's, with the same self-move guard as in
// Digest.
Hmac& Hmac::operator=(Hmac&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Hmac& Hmac::update(ByteView data) {
  if (ctx_ != nullptr && !data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
  return *this;
}

bool Hmac::finish_to(std::span<std::uint8_t> out) {
  const std::size_t size = digest_size(algorithm_);
  if (ctx_ == nullptr || out.size() < size) return false;
  std::size_t length = 0;
  // A MAC of another length than digest_size() counts as a failure too.
  const bool ok = EVP_MAC_final(ctx_, out.data(), &length, out.size()) == 1 && length == size;
  // Ready for the next message under the same key.
  EVP_MAC_init(ctx_, nullptr, 0, nullptr);
  return ok;
}

// Any failure of finish_to, an unusable context included, turns into an empty result, so callers
// can test for emptiness.
Bytes Hmac::finish() {
  Bytes out(digest_size(algorithm_));
  if (!finish_to(out)) out.clear();
  return out;
}

std::string Hmac::finish_hex() { return hex_lower(finish()); }
std::string Hmac::finish_base64() { return core::base64_encode(finish()); }

// An Hmac that could not be set up passes through here without a special case: update ignores the
// message and finish returns empty bytes.
Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView message) {
  Hmac mac(algorithm, key);
  return mac.update(message).finish();
}

Digest256 hmac_sha256(ByteView key, ByteView message) {
  Digest256 out{};
  EVP_MAC_CTX* prototype = hmac_prototype(DigestAlgorithm::Sha256);
  if (prototype == nullptr) return out;
  // This copy is owned here and freed at the end whether or not the steps between succeed.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(prototype);
  if (ctx == nullptr) return out;
  static const std::uint8_t kNoKey = 0;
  std::size_t length = 0;
  // Not through Hmac, whose finish readies the context for another message.
  if (EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    // The chain above stops at the first step that fails; this clears whatever had been written by
    // then.
    out.fill(0);
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

}  // namespace quillon::engine::crypto
