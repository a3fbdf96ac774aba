#pragma once
// AES over OpenSSL's EVP in the modes the services use: ECB and CBC (with or without PKCS#7
// padding), CTR that can start at any byte of the stream, GCM with a 16-byte tag, and CFB
// (128-bit feedback). Keys of 16, 24 or 32 bytes choose AES-128, -192 or -256. Failures (a wrong
// key or IV length, a length that is not whole blocks, a bad padding or tag) give none.
//
//   AesCtr ctr(key, iv);
//   ctr.seek(offset);            // the keystream from that byte on
//   ctr.apply(buffer);           // in place; encrypts and decrypts alike
#include <array>
#include <memory>
#include <optional>

#include "engine/crypto/bytes.hpp"

struct evp_cipher_ctx_st;

namespace quillon::engine::crypto {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kGcmTagSize = 16;

// ECB over whole blocks, no padding.
std::optional<Bytes> aes_ecb_encrypt(ByteView key, ByteView data);
std::optional<Bytes> aes_ecb_decrypt(ByteView key, ByteView data);
// CBC with a 16-byte IV; `pkcs7` adds the padding on encryption and checks and removes it on
// decryption, else the data must be whole blocks.
std::optional<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data, bool pkcs7);
std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data, bool pkcs7);

// GCM: the cipher text followed by the 16-byte tag. IVs of any length (12 bytes is the usual).
std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plain);
// The same into `out`, which holds exactly plain.size() + kGcmTagSize bytes (memory the caller
// took, where the thread that seals should take none); false when it failed.
bool aes_gcm_seal_into(ByteView key, ByteView iv, ByteView aad, ByteView plain,
                       std::span<std::uint8_t> out);
// The plain text of cipher text followed by its tag; none when the tag does not match.
std::optional<Bytes> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView sealed);

// A keystream mode applied in pieces of any size; in place or from `in` to `out` of the same
// length. Encryption and decryption are the same for CTR; CFB is told which it does.
class AesStream {
 public:
  ~AesStream();
  AesStream(AesStream&&) noexcept;
  AesStream& operator=(AesStream&&) noexcept;
  bool valid() const { return ctx_ != nullptr; }
  bool apply(std::span<std::uint8_t> data) { return apply(data, data); }
  bool apply(ByteView in, std::span<std::uint8_t> out);

 protected:
  AesStream() = default;
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// CTR with a 16-byte initial counter block, counting as one 128-bit big-endian number.
class AesCtr : public AesStream {
 public:
  AesCtr(ByteView key, ByteView iv);
  // Positions the stream at `offset` bytes from its start.
  bool seek(std::uint64_t offset);

 private:
  SecretBytes key_;
  std::array<std::uint8_t, kAesBlock> iv_{};
};

// ECB with the key set up once, for many blocks under one key; whole blocks only.
class AesEcb : public AesStream {
 public:
  AesEcb(ByteView key, bool encrypt);
  bool apply(std::span<std::uint8_t> data) { return apply(data, data); }
  bool apply(ByteView in, std::span<std::uint8_t> out);
};

// CFB with 128-bit feedback and a 16-byte IV. Decryption knows every block's feedback (the
// cipher text before it) in advance, so it runs the cipher over many blocks at once, several
// times faster than one block after another; its `in` and `out` are the same bytes or apart.
class AesCfb : public AesStream {
 public:
  AesCfb(ByteView key, ByteView iv, bool encrypt);
  bool apply(std::span<std::uint8_t> data) { return apply(data, data); }
  bool apply(ByteView in, std::span<std::uint8_t> out);

 private:
  bool decrypt_ = false;
  // Decryption: the cipher text block before the current one (the IV at first); once the
  // current block's keystream is made, its cipher text so far.
  std::array<std::uint8_t, kAesBlock> feedback_{};
  std::array<std::uint8_t, kAesBlock> keystream_{};
  std::size_t used_ = 0;  // bytes of the current block done; 0 when none is begun
  SecretBytes scratch_;   // keystream of whole blocks
};

}  // namespace quillon::engine::crypto
