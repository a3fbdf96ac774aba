#pragma once
// EME (Halevi and Rogaway's parallelisable wide-block mode) over AES-256, as the encrypted-site
// format uses it for names: whole 16-byte blocks, 1 to 128 of them, one 16-byte tweak. The
// multiples of L and M are formed by doubling in GF(2^128) with the block read little-endian.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillon::engine::crypt {

class Eme {
 public:
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kMaxBlocks = 128;

  // Expands the AES-256 key schedule once.
  explicit Eme(std::span<const std::uint8_t, 32> key);
  ~Eme();
  Eme(const Eme&) = delete;
  Eme& operator=(const Eme&) = delete;

  // out may be the same memory as in. False when the length is not 1 to 128 whole blocks or when
  // the output span differs in size.
  bool encrypt(std::span<const std::uint8_t, kBlockSize> tweak, std::span<const std::uint8_t> in,
               std::span<std::uint8_t> out) const;
  bool decrypt(std::span<const std::uint8_t, kBlockSize> tweak, std::span<const std::uint8_t> in,
               std::span<std::uint8_t> out) const;

 private:
  struct Impl;
  bool transform(bool forward, std::span<const std::uint8_t, kBlockSize> tweak,
                 std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::engine::crypt
