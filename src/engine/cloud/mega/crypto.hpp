#pragma once
// MEGA's client-side cryptography: everything is AES-128. Node keys are wrapped under the
// account's master key block by block (ECB), names and other attributes are encrypted under
// each node's key, and every file carries a MAC over its plaintext, made of one CBC-MAC per
// chunk folded into a file MAC, whose condensed 8 bytes are stored in the file's key. Content
// is AES-128-CTR from the file's nonce. Base64 is the URL-safe alphabet without padding; the
// account's RSA numbers come as MPIs (a 16-bit bit count, then the big-endian magnitude).
//
//   MegaFileCipher cipher(key, nonce);
//   cipher.apply(offset, bytes);   // CTR at any offset, in place
//   cipher.mac.update(bytes);      // the plaintext, in order
//   auto condensed = cipher.mac.finish();
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/crypto/aes.hpp"
#include "engine/crypto/bytes.hpp"

struct evp_cipher_ctx_st;

namespace quillon::engine::cloud::mega {

using crypto::Bytes;
using crypto::ByteView;

using MegaKey = std::array<std::uint8_t, 16>;
using MegaNonce = std::array<std::uint8_t, 8>;
using MegaCondensedMac = std::array<std::uint8_t, 8>;

// Strict decoding of the URL-safe alphabet without padding; trailing "=" are dropped and "+"
// and "/" read as "-" and "_" first, so standard base64 reads too. None for any other
// character, a length that cannot be base64, or stray bits in the last character.
std::optional<Bytes> mega_base64_decode(std::string_view text);
// The URL-safe alphabet, no padding.
std::string mega_base64_encode(ByteView bytes);

// AES-128 over each whole 16-byte block of the buffer, in place; a trailing partial block is
// left as it is. False for a key that is not 16 bytes.
bool mega_aes_ecb_encrypt(ByteView key, std::span<std::uint8_t> buffer);
bool mega_aes_ecb_decrypt(ByteView key, std::span<std::uint8_t> buffer);

// The 16-byte AES key of a node key: a 16-byte key as it is, a 32-byte file key's halves XORed.
// Longer keys give their first 16 bytes.
MegaKey mega_fold_key(ByteView key);

// One MPI: its magnitude (big-endian, as sent; empty for zero) and what follows it. None when
// fewer than 2 bytes, or fewer than the count announces, are left.
struct MegaMpi {
  SecretBytes magnitude;
  ByteView rest;
};
std::optional<MegaMpi> mega_read_mpi(ByteView bytes);

// Accounts of version 2: PBKDF2-HMAC-SHA512, 100,000 iterations, 32 bytes; the first 16 are
// the password key, the last 16 in base64 the user hash (22 characters).
struct MegaPasswordKey {
  MegaKey key{};
  std::string user_hash;
  ~MegaPasswordKey() { crypto::wipe(key); }
};
std::optional<MegaPasswordKey> mega_derive_password_v2(ByteView password, ByteView salt);
// Accounts of version 1: the password in 16-byte AES keys encrypting a fixed start block
// 65,536 times over; the user hash is the e-mail address folded into a block, encrypted 16,384
// times under that key, bytes 0-3 and 8-11 in base64 (11 characters).
MegaPasswordKey mega_derive_password_v1(ByteView password, std::string_view email);

// Attributes: "MEGA" and the object's compact JSON, zero-filled to whole blocks, AES-128-CBC
// with a zero IV, in base64. Decrypting takes the text up to its last "}" (the filling
// dropped) and needs a JSON object.
std::optional<nlohmann::json> mega_decrypt_attributes(const MegaKey& key, std::string_view text);
std::string mega_encrypt_attributes(const MegaKey& key, const nlohmann::json& attributes);

// MAC chunks: chunk n (from 1) holds min(n, 8) x 128 KiB, so boundaries fall at 128 KiB,
// 384 KiB, ... 4.5 MiB and then every MiB.
inline constexpr std::uint64_t kMegaChunkUnit = 131'072;
std::uint64_t mega_chunk_size(std::uint64_t number);
// Where the chunk that holds byte `offset` starts and how long it is.
std::pair<std::uint64_t, std::uint64_t> mega_chunk_at(std::uint64_t offset);

// The CBC-MAC of one whole chunk (the last one of a file may be shorter): one CBC pass with the
// nonce twice as IV, the last block zero-filled; its last cipher block is the chunk's MAC.
MegaKey mega_chunk_mac(const MegaKey& key, const MegaNonce& nonce, ByteView chunk);

// One CBC pass under a key, fed in pieces of any size; the last cipher block is kept, the
// others dropped.
class MegaCbcPass {
 public:
  explicit MegaCbcPass(const MegaKey& key);
  ~MegaCbcPass();
  MegaCbcPass(MegaCbcPass&&) noexcept;
  MegaCbcPass& operator=(MegaCbcPass&&) noexcept;
  // Starts a new pass from `iv`, the key kept.
  void restart(const MegaKey& iv);
  void update(ByteView bytes);
  // Fills a partial last block with zeros; the pass's last cipher block (the IV when nothing
  // was fed).
  MegaKey finish();

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  MegaKey last_{};
  std::size_t pending_ = 0;  // bytes of a partial block inside the cipher
  Bytes scratch_;
};

// The running MAC of a file's plaintext, fed in order in pieces of any size; each chunk's
// CBC-MAC is one cipher pass carried across the pieces.
class MegaMacState {
 public:
  MegaMacState(const MegaKey& key, const MegaNonce& nonce);
  void update(ByteView plain);
  // Folds a chunk MAC computed elsewhere (mega_chunk_mac) in place of the chunk's bytes; only
  // at a chunk boundary.
  void fold_chunk(const MegaKey& chunk_mac, std::uint64_t length);
  // The condensed MAC: the file MAC's bytes 0-3 XOR 4-7, then 8-11 XOR 12-15. An empty file's
  // file MAC is AES of the zero block.
  MegaCondensedMac finish();
  // Bytes taken so far.
  std::uint64_t position() const { return position_; }

 private:
  void end_chunk();
  void restart_chunk();

  crypto::AesEcb block_;
  MegaCbcPass chunk_;
  MegaKey start_{};
  MegaKey file_mac_{};
  std::uint64_t position_ = 0;
  std::uint64_t chunk_number_ = 1;
  std::uint64_t chunk_left_ = kMegaChunkUnit;
  std::uint64_t chunks_done_ = 0;
};


// The content cipher of one file: AES-128-CTR whose counter block is the nonce and a 64-bit
// big-endian block number, and the file's MAC under the same key.
struct MegaFileCipher {
  MegaFileCipher(const MegaKey& key, const MegaNonce& nonce);
  // XORs the keystream at `offset` into the bytes.
  bool apply(std::uint64_t offset, std::span<std::uint8_t> bytes);

  crypto::AesCtr ctr;
  MegaMacState mac;
  std::uint64_t next = 0;  // where the keystream stands
};

// The 32 bytes of a file node's key: key XOR nonce, key XOR condensed MAC, nonce, condensed MAC.
std::array<std::uint8_t, 32> mega_pack_file_key(const MegaKey& key, const MegaNonce& nonce,
                                                const MegaCondensedMac& mac);
// The nonce (bytes 16-23) and condensed MAC (24-31) of a file key of 32 bytes or more.
MegaNonce mega_file_nonce(ByteView key);
MegaCondensedMac mega_file_mac(ByteView key);

}  // namespace quillon::engine::cloud::mega
