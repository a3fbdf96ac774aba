/*
 * Runs AES through OpenSSL's EVP layer, either as one-shot calls that give a whole result or
 * nothing, or as stream objects that keep a cipher context between calls. The ECB and CBC calls
 * share run, and GCM sealing and opening share aes_gcm, with the tag stored after the cipher text.
 * The stream classes build on AesStream and its ctx_: a constructor that fails leaves no context,
 * and later calls then return false. Stream calls must follow the order of the data, because each
 * one continues from the state the last one left; AesCtr::seek can move to another offset.
 */
#include "engine/crypto/aes.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "engine/crypto/detail/openssl.hpp"

namespace quillon::engine::crypto {
namespace {

using detail::CipherCtx;

// One whole run of a block mode; none on any failure, a bad padding included.
std::optional<Bytes> run(std::string_view mode, ByteView key, ByteView iv, ByteView data,
                         bool encrypt, bool pkcs7) {
  const EVP_CIPHER* cipher = detail::aes_cipher(mode, key.size());
  if (cipher == nullptr) return std::nullopt;
  // ECB has an IV length of 0, so its callers pass an empty view. The check also keeps OpenSSL
  // from reading beyond an IV that is too short.
  if (iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher))) return std::nullopt;
  if (!pkcs7 && data.size() % kAesBlock != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // EVP pads by default, so the unpadded modes must switch it off.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7 ? 1 : 0);
  // Padding can add a whole block: 32 bytes of plain text become 48.
  Bytes out(data.size() + kAesBlock);
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    // Bad padding is found only in the final call, when most of the plain text is already in the
    // buffer, so it is wiped before the failure is reported.
    wipe(out);
    return std::nullopt;
  }
  // For 20 bytes encrypted with padding, the update writes 16 and the final call 16 more, so 32
  // remain.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The tag is written when encrypting and read when decrypting; out must have room for in.size()
// bytes.
bool aes_gcm(ByteView key, ByteView iv, ByteView aad, ByteView in, std::uint8_t* out,
             std::uint8_t* tag, bool encrypt) {
  const EVP_CIPHER* cipher = detail::aes_cipher("GCM", key.size());
  if (cipher == nullptr || iv.empty()) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // The order is fixed: the cipher first, then the IV length, then the key and IV. An IV loaded
  // before its length is set would be taken at GCM's default of 12 bytes.
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
          1) {
    return false;
  }
  // A null output pointer tells EVP that the bytes are additional data, to be authenticated but
  // not encrypted. They must go in before the text.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data(),
                                       static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The expected tag must be set before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) {
    return false;
  }
  int last = 0;
  std::uint8_t scratch[kAesBlock];
  // GCM writes no bytes here. When decrypting, a wrong tag makes this call fail although out is
  // already filled, so the caller must discard the text.
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &last) != 1) return false;
  // The tag exists only once the final call has succeeded.
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) == 1;
}

}  // namespace

std::optional<Bytes> aes_ecb_encrypt(ByteView key, ByteView data) {
  return run("ECB", key, {}, data, true, false);
}
std::optional<Bytes> aes_ecb_decrypt(ByteView key, ByteView data) {
  return run("ECB", key, {}, data, false, false);
}
// With pkcs7 the result is 1 to 16 bytes longer than the data; without it, the data must be whole
// blocks.
std::optional<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data, bool pkcs7) {
  return run("CBC", key, iv, data, true, pkcs7);
}
std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data, bool pkcs7) {
  return run("CBC", key, iv, data, false, pkcs7);
}

std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kGcmTagSize);
  if (!aes_gcm_seal_into(key, iv, aad, plain, out)) return std::nullopt;
  return out;
}

bool aes_gcm_seal_into(ByteView key, ByteView iv, ByteView aad, ByteView plain,
                       std::span<std::uint8_t> out) {
  // The size must match exactly, since the tag's position follows from the length of the plain
  // text.
  if (out.size() != plain.size() + kGcmTagSize) return false;
  return aes_gcm(key, iv, aad, plain, out.data(), out.data() + plain.size(), true);
}

std::optional<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView sealed) {
  // Keeps the subtraction below from wrapping. Input of exactly the tag's size is an empty text
  // whose tag is still checked.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kGcmTagSize;
  std::array<std::uint8_t, kGcmTagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end(), tag.begin());
  Bytes out(size);
  if (!aes_gcm(key, iv, aad, sealed.first(size), out.data(), tag.data(), false)) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

// --- streams -----------------------------------------------------------------------------------

AesStream::~AesStream() { EVP_CIPHER_CTX_free(ctx_); }

// The source is left with a null context, so the context is freed once and the emptied stream's
// apply returns false.
AesStream::AesStream(AesStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesStream& AesStream::operator=(AesStream&& other) noexcept {
  // Without this test, assigning a stream to itself would free the context and then keep the
  // dangling pointer.
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool AesStream::apply(ByteView in, std::span<std::uint8_t> out) {
  if (ctx_ == nullptr || out.size() < in.size()) return false;
  // EVP takes an int length: long runs go in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // Each full piece is a multiple of 16 bytes, so the split adds no partial block. 2.5 GiB goes as
  // 1, 1 and 0.5 GiB.
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t piece = std::min(kPiece, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, out.data() + done, &written, in.data() + done,
                         static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

// The key is kept because seek loads it again each time.
AesCtr::AesCtr(ByteView key, ByteView iv) : key_(key.begin(), key.end()) {
  if (iv.size() != kAesBlock || detail::aes_cipher("CTR", key.size()) == nullptr) return;
  std::copy(iv.begin(), iv.end(), iv_.begin());
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ != nullptr && !seek(0)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

bool AesCtr::seek(std::uint64_t offset) {
  if (ctx_ == nullptr) return false;
  // The counter block of the offset's block: the IV plus the block number, carried through
  // all 128 bits.
  std::array<std::uint8_t, kAesBlock> counter = iv_;
  // Offset 100 lies in block 6, 4 bytes in.
  std::uint64_t add = offset / kAesBlock;
  unsigned carry = 0;
  for (std::size_t i = kAesBlock; i-- > 0;) {
    // The counter is big-endian, so the addition starts at the last byte. A last byte of 0xFE plus
    // 6 gives 0x104: 0x04 is stored and 1 is carried. After eight rounds add is used up and only
    // the carry goes on.
    const unsigned sum = counter[i] + static_cast<unsigned>(add & 0xFF) + carry;
    counter[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
  // Starting again also drops any keystream left from the earlier position. The direction is
  // always 1, as CTR encrypts and decrypts alike.
  if (EVP_CipherInit_ex2(ctx_, detail::aes_cipher("CTR", key_.size()), key_.data(), counter.data(),
                         1, nullptr) != 1) {
    return false;
  }
  // Skip into the block.
  std::array<std::uint8_t, kAesBlock> skip{};
  int written = 0;
  const int into = static_cast<int>(offset % kAesBlock);
  // Encrypting throwaway bytes uses up the start of the block's keystream, so the next apply
  // begins at the exact offset.
  return into == 0 || EVP_CipherUpdate(ctx_, skip.data(), &written, skip.data(), into) == 1;
}

AesEcb::AesEcb(ByteView key, bool encrypt) {
  const EVP_CIPHER* cipher = detail::aes_cipher("ECB", key.size());
  if (cipher == nullptr) return;
  ctx_ = EVP_CIPHER_CTX_new();
  // With padding on, a decrypting context would hold back the last block until a final call, which
  // the streams never make.
  if (ctx_ != nullptr &&
      (EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

bool AesEcb::apply(ByteView in, std::span<std::uint8_t> out) {
  // Whole blocks leave nothing buffered in the context, so each call's output is complete.
  return in.size() % kAesBlock == 0 && AesStream::apply(in, out);
}

AesCfb::AesCfb(ByteView key, ByteView iv, bool encrypt) : decrypt_(!encrypt) {
  // Decryption encrypts the feedback blocks (ECB) and adds them to the cipher text itself.
  const EVP_CIPHER* cipher = detail::aes_cipher(encrypt ? "CFB" : "ECB", key.size());
  if (cipher == nullptr || iv.size() != kAesBlock) return;
  ctx_ = EVP_CIPHER_CTX_new();
  // The direction is 1 for decryption too, because CFB uses the forward cipher both ways.
  if (ctx_ != nullptr && (EVP_CipherInit_ex2(ctx_, cipher, key.data(),
                                             encrypt ? iv.data() : nullptr, 1, nullptr) != 1 ||
                          EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  // The IV stands in for the cipher text block before the first one.
  std::copy(iv.begin(), iv.end(), feedback_.begin());
}

bool AesCfb::apply(ByteView in, std::span<std::uint8_t> out) {
  if (!decrypt_) return AesStream::apply(in, out);
  if (ctx_ == nullptr || out.size() < in.size()) return false;
  // The keystream of up to this many blocks is made in one call; it stays in the cache.
  constexpr std::size_t kStepBlocks = 4096;
  const auto encrypt_blocks = [this](const std::uint8_t* from, std::uint8_t* to, std::size_t n) {
    int written = 0;
    // A step of a single block has no earlier cipher text in this input to encrypt, so n may be 0.
    return n == 0 ||
           EVP_EncryptUpdate(ctx_, to, &written, from, static_cast<int>(n * kAesBlock)) == 1;
  };
  const std::size_t size = in.size();
  std::size_t done = 0;
  // The rest of a block begun by an earlier piece.
  for (; used_ > 0 && done < size; ++done) {
    // The cipher byte is read before out is written, since both may be the same memory. After a
    // 20-byte piece used_ is 4; the next 12 bytes bring it back to 0, and feedback_ then holds a
    // complete cipher text block.
    const std::uint8_t c = in[done];
    out[done] = c ^ keystream_[used_];
    feedback_[used_] = c;
    used_ = (used_ + 1) % kAesBlock;
  }
  // Whole blocks: block i's keystream is the cipher of the cipher text block before it.
  while (size - done >= kAesBlock) {
    const std::size_t blocks = std::min((size - done) / kAesBlock, kStepBlocks);
    const std::size_t length = blocks * kAesBlock;
    // The buffer grows to at most 4096 blocks, 64 KiB, and is reused by later calls.
    if (scratch_.size() < length) scratch_.resize(length);
    const std::uint8_t* from = in.data() + done;
    // For three blocks, the keystream is made from feedback_, block 0 and block 1; block 2 becomes
    // the next feedback.
    if (!encrypt_blocks(feedback_.data(), scratch_.data(), 1) ||
        !encrypt_blocks(from, scratch_.data() + kAesBlock, blocks - 1)) {
      return false;
    }
    // Read before `out` may overwrite it.
    std::copy(from + length - kAesBlock, from + length, feedback_.begin());
    std::uint8_t* to = out.data() + done;
    const std::uint8_t* keys = scratch_.data();
    // A word at a time: in place, the compiler cannot tell the bytes apart and would go byte
    // by byte.
    for (std::size_t i = 0; i < length; i += 8) {
      std::uint64_t c = 0;
      std::uint64_t k = 0;
      // memcpy allows unaligned buffers, and length is a multiple of 16, so steps of 8 end
      // exactly.
      std::memcpy(&c, from + i, 8);
      std::memcpy(&k, keys + i, 8);
      c ^= k;
      std::memcpy(to + i, &c, 8);
    }
    done += length;
  }
  // A block begun here, for a later piece to finish.
  if (done < size) {
    // used_ is 0 here, as the first loop ends either with the begun block finished or with no
    // input left. Fewer than 16 bytes remain, so used_ stays inside the block.
    if (!encrypt_blocks(feedback_.data(), keystream_.data(), 1)) return false;
    for (; done < size; ++done, ++used_) {
      const std::uint8_t c = in[done];
      out[done] = c ^ keystream_[used_];
      feedback_[used_] = c;
    }
  }
  return true;
}

}  // namespace quillon::engine::crypto
