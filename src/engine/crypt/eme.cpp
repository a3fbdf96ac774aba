#include "engine/crypt/eme.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <mutex>

namespace quillon::engine::crypt {
namespace {

using Block = std::array<std::uint8_t, Eme::kBlockSize>;

// Multiplication by x in GF(2^128), the block read as a little-endian number.
Block times_two(const Block& in) {
  Block out;
  out[0] = static_cast<std::uint8_t>(in[0] << 1);
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((in[i] << 1) | (in[i - 1] >> 7));
  }
  if (in[15] & 0x80) out[0] ^= 0x87;
  return out;
}

void xor_into(std::uint8_t* dst, const std::uint8_t* src) {
  for (std::size_t i = 0; i < Eme::kBlockSize; ++i) dst[i] ^= src[i];
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

CipherCtx make_ecb(std::span<const std::uint8_t, 32> key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

struct Eme::Impl {
  CipherCtx enc;
  CipherCtx dec;
  // l[i] = 2^i * L with L = 2 * AES(0), for every block index a name can have.
  std::array<Block, kMaxBlocks> l{};
  std::mutex lock;  // the cipher contexts are not safe for concurrent use

  ~Impl() { OPENSSL_cleanse(l.data(), sizeof(l)); }

  // AES over whole blocks, in place.
  bool ecb(bool forward, std::uint8_t* data, std::size_t size) {
    int produced = 0;
    return EVP_CipherUpdate(forward ? enc.get() : dec.get(), data, &produced, data,
                            static_cast<int>(size)) == 1 &&
           static_cast<std::size_t>(produced) == size;
  }
};

Eme::Eme(std::span<const std::uint8_t, 32> key) : impl_(std::make_unique<Impl>()) {
  impl_->enc = make_ecb(key, true);
  impl_->dec = make_ecb(key, false);
  Block zero{};
  if (impl_->enc && impl_->ecb(true, zero.data(), zero.size())) {
    impl_->l[0] = times_two(zero);
    for (std::size_t i = 1; i < kMaxBlocks; ++i) impl_->l[i] = times_two(impl_->l[i - 1]);
  } else {
    impl_->enc.reset();  // unusable: every call fails
  }
  OPENSSL_cleanse(zero.data(), zero.size());
}

Eme::~Eme() = default;

bool Eme::encrypt(std::span<const std::uint8_t, kBlockSize> tweak, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out) const {
  return transform(true, tweak, in, out);
}

bool Eme::decrypt(std::span<const std::uint8_t, kBlockSize> tweak, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out) const {
  return transform(false, tweak, in, out);
}

// Encryption and decryption share one shape; only the direction of the block cipher differs.
bool Eme::transform(bool forward, std::span<const std::uint8_t, kBlockSize> tweak,
                    std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
  const std::size_t size = in.size();
  const std::size_t m = size / kBlockSize;
  if (size == 0 || size % kBlockSize != 0 || m > kMaxBlocks || out.size() != size) return false;

  std::lock_guard guard(impl_->lock);
  if (!impl_->enc || !impl_->dec) return false;
  const auto& l = impl_->l;

  std::array<std::uint8_t, kBlockSize * kMaxBlocks> w;
  // PP_i = 2^(i-1) L xor P_i; PPP_i = E(PP_i)
  for (std::size_t i = 0; i < m; ++i) {
    std::uint8_t* block = w.data() + i * kBlockSize;
    std::memcpy(block, in.data() + i * kBlockSize, kBlockSize);
    xor_into(block, l[i].data());
  }
  bool ok = impl_->ecb(forward, w.data(), size);

  // MP = PPP_1 xor PPP_2..m xor T; MC = E(MP); M = MP xor MC
  Block mp;
  std::memcpy(mp.data(), tweak.data(), kBlockSize);
  for (std::size_t i = 0; i < m; ++i) xor_into(mp.data(), w.data() + i * kBlockSize);
  Block mc = mp;
  ok = ok && impl_->ecb(forward, mc.data(), mc.size());
  Block mult = mp;
  xor_into(mult.data(), mc.data());

  // CCC_i = PPP_i xor 2^(i-1) M for i >= 2; CCC_1 = MC xor CCC_2..m xor T
  Block ccc1 = mc;
  xor_into(ccc1.data(), tweak.data());
  for (std::size_t i = 1; i < m; ++i) {
    std::uint8_t* block = w.data() + i * kBlockSize;
    mult = times_two(mult);
    xor_into(block, mult.data());
    xor_into(ccc1.data(), block);
  }
  std::memcpy(w.data(), ccc1.data(), kBlockSize);

  // C_i = E(CCC_i) xor 2^(i-1) L
  ok = ok && impl_->ecb(forward, w.data(), size);
  if (ok) {
    for (std::size_t i = 0; i < m; ++i) {
      std::uint8_t* block = w.data() + i * kBlockSize;
      xor_into(block, l[i].data());
    }
    std::memcpy(out.data(), w.data(), size);
  }
  OPENSSL_cleanse(w.data(), size);
  OPENSSL_cleanse(mp.data(), mp.size());
  OPENSSL_cleanse(mc.data(), mc.size());
  OPENSSL_cleanse(mult.data(), mult.size());
  return ok;
}

}  // namespace quillon::engine::crypt
