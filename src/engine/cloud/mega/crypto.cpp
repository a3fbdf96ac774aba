/*
 * Turns account passwords, wrapped keys, attribute blobs and file content into and out of MEGA's
 * formats, on top of AES-128. Node keys pass through mega_fold_key before they open attributes.
 * For content, MegaFileCipher pairs a seekable CTR keystream with a MegaMacState, which drives one
 * MegaCbcPass per chunk and folds every result into the file MAC. Chunk MACs may also be computed
 * apart with mega_chunk_mac and handed to fold_chunk in file order, because the folding depends on
 * order. mega_pack_file_key then stores the nonce and condensed MAC beside the masked key.
 */
#include "engine/cloud/mega/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/names.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::mega {

namespace {

constexpr std::size_t kBlock = 16;
// Largest piece handed to OpenSSL at once, which also keeps the length within the int that
// EVP_EncryptUpdate takes.
constexpr std::size_t kPassScratch = 65536;

// Shared by both directions. The key length is checked first, so a wrong key fails even on an
// empty buffer, while a buffer shorter than one block succeeds untouched. A 20-byte buffer has
// bytes 0-15 processed and 16-19 left alone.
bool ecb(ByteView key, std::span<std::uint8_t> buffer, bool encrypt) {
  if (key.size() != kBlock) return false;
  const std::size_t whole = buffer.size() / kBlock * kBlock;
  if (whole == 0) return true;
  crypto::AesEcb cipher(key, encrypt);
  return cipher.valid() && cipher.apply(buffer.first(whole));
}

// `from` must hold at least 16 bytes; nothing here checks it.
void xor_into(MegaKey& into, ByteView from) {
  for (std::size_t i = 0; i < kBlock; ++i) into[i] ^= from[i];
}

}  // namespace

std::optional<Bytes> mega_base64_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string mapped(text);
  for (char& c : mapped) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  Bytes out;
  const core::Base64Decoding how{.alphabet = core::Base64Alphabet::UrlSafe,
                                 .padding = core::Base64Padding::Forbidden};
  if (!core::base64_decode_into(mapped, how, out)) return std::nullopt;
  return out;
}

std::string mega_base64_encode(ByteView bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, false);
}

bool mega_aes_ecb_encrypt(ByteView key, std::span<std::uint8_t> buffer) {
  return ecb(key, buffer, true);
}
bool mega_aes_ecb_decrypt(ByteView key, std::span<std::uint8_t> buffer) {
  return ecb(key, buffer, false);
}

// A key shorter than 16 bytes is zero-filled. For a packed file key the XOR undoes
// mega_pack_file_key: (key ^ nonce) ^ nonce and (key ^ mac) ^ mac give the plain key back.
MegaKey mega_fold_key(ByteView key) {
  MegaKey out{};
  std::copy_n(key.begin(), std::min(key.size(), kBlock), out.begin());
  if (key.size() == 2 * kBlock) xor_into(out, key.subspan(kBlock));
  return out;
}

std::optional<MegaMpi> mega_read_mpi(ByteView bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::size_t bits = (std::size_t{bytes[0]} << 8) | bytes[1];
  // The count is in bits and rounds up to bytes: a prefix of 00 11 announces 17 bits, so 3 bytes
  // follow and `rest` starts at byte 5.
  const std::size_t length = (bits + 7) / 8;
  if (bytes.size() - 2 < length) return std::nullopt;
  MegaMpi out;
  out.magnitude.assign(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  // A view into the caller's buffer, not a copy, so that buffer must outlive it; reading again
  // from `rest` walks consecutive MPIs.
  out.rest = bytes.subspan(2 + length);
  return out;
}

std::optional<MegaPasswordKey> mega_derive_password_v2(ByteView password, ByteView salt) {
  auto derived = crypto::pbkdf2(crypto::DigestAlgorithm::Sha512, password, salt, 100'000, 32);
  if (!derived) return std::nullopt;
  MegaPasswordKey out;
  std::copy_n(derived->begin(), kBlock, out.key.begin());
  out.user_hash = mega_base64_encode(ByteView(*derived).subspan(kBlock));
  return out;
}

// Every password key is scheduled once up front, since the rounds below reuse all of them 65,536
// times. An 18-byte password pads to 20 bytes and gives two keys, the second holding bytes 16-17
// and zeros. An empty password gives no keys and leaves the start block unchanged.
MegaPasswordKey mega_derive_password_v1(ByteView password, std::string_view email) {
  // The password, zero-filled to whole words, in 16-byte keys (the last one zero-filled).
  SecretBytes padded(password.begin(), password.end());
  padded.resize((padded.size() + 3) / 4 * 4, 0);
  std::vector<crypto::AesEcb> keys;
  for (std::size_t at = 0; at < padded.size(); at += kBlock) {
    MegaKey key{};
    std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(at),
                std::min(kBlock, padded.size() - at), key.begin());
    keys.emplace_back(key, true);
    crypto::wipe(key);
  }
  MegaPasswordKey out;
  out.key = {0x93, 0xc4, 0x67, 0xe3, 0x7d, 0xb0, 0xc7, 0xa4,
             0xd1, 0xbe, 0x3f, 0x81, 0x01, 0x52, 0xcb, 0x56};
  for (int round = 0; round < 65536; ++round) {
    // Each round chains all keys over the same block, so the order of the keys matters.
    for (auto& key : keys) (void)key.apply(out.key);
  }
  MegaKey hash{};
  const std::size_t words = (email.size() + 3) / 4 * 4;
  for (std::size_t i = 0; i < words; ++i) {
    // The address wraps around the block: character 16 is XORed onto character 0. Case counts, so
    // the caller must pass the address in the form the account uses.
    hash[i % kBlock] ^= i < email.size() ? static_cast<std::uint8_t>(email[i]) : 0;
  }
  crypto::AesEcb under(out.key, true);
  for (int round = 0; round < 16384; ++round) (void)under.apply(hash);
  const std::array<std::uint8_t, 8> shown{hash[0], hash[1], hash[2],  hash[3],
                                          hash[8], hash[9], hash[10], hash[11]};
  out.user_hash = mega_base64_encode(shown);
  return out;
}

// A wrong key shows up as a missing "MEGA" prefix, which is why that is tested before anything is
// parsed. The decrypted text is wiped once the JSON object has been built from it.
std::optional<json> mega_decrypt_attributes(const MegaKey& key, std::string_view text) {
  const auto sealed = mega_base64_decode(text);
  if (!sealed || sealed->empty() || sealed->size() % kBlock != 0) return std::nullopt;
  const MegaKey zero{};
  auto plain = crypto::aes_cbc_decrypt(key, zero, *sealed, false);
  if (!plain) return std::nullopt;
  std::string_view clear = crypto::text_of(*plain);
  if (!clear.starts_with("MEGA")) return std::nullopt;
  clear.remove_prefix(4);
  // Checked ahead of the JSON parser, so bytes that are not text never reach it.
  if (!core::is_valid_utf8(clear)) {
    crypto::wipe(*plain);
    return std::nullopt;
  }
  const auto close = clear.rfind('}');
  if (close == std::string_view::npos) {
    crypto::wipe(*plain);
    return std::nullopt;
  }
  json object = cloud_json_or_null(clear.substr(0, close + 1));
  crypto::wipe(*plain);
  if (!object.is_object()) return std::nullopt;
  return object;
}

// Anything but an object is written as an empty object, and a failed encryption gives an empty
// string. Invalid UTF-8 is replaced, where dump would otherwise throw. {"n":"a"} with its prefix
// is 13 bytes and is filled to 16.
std::string mega_encrypt_attributes(const MegaKey& key, const json& attributes) {
  const json object = attributes.is_object() ? attributes : json::object();
  std::string plain = "MEGA" + object.dump(-1, ' ', false, json::error_handler_t::replace);
  plain.resize((plain.size() + kBlock - 1) / kBlock * kBlock, '\0');
  const MegaKey zero{};
  const auto sealed = crypto::aes_cbc_encrypt(key, zero, crypto::bytes_of(plain), false);
  crypto::wipe(plain);
  return sealed ? mega_base64_encode(*sealed) : std::string();
}

std::uint64_t mega_chunk_size(std::uint64_t number) {
  return std::min<std::uint64_t>(number, 8) * kMegaChunkUnit;
}

// Past the growing chunks the start is plain arithmetic; before that the loop adds sizes up.
// Offset 400,000 lies beyond chunks 1 and 2, which end at 393,216, so the result is {393216,
// 393216}. The length is the nominal one and may run past the end of the file.
std::pair<std::uint64_t, std::uint64_t> mega_chunk_at(std::uint64_t offset) {
  // The first eight chunks end at 128 KiB x n(n+1)/2: 4.5 MiB after the eighth.
  constexpr std::uint64_t kGrowing = 36 * kMegaChunkUnit;
  if (offset >= kGrowing) {
    const std::uint64_t big = 8 * kMegaChunkUnit;
    return {kGrowing + (offset - kGrowing) / big * big, big};
  }
  std::uint64_t start = 0;
  for (std::uint64_t n = 1;; ++n) {
    const std::uint64_t size = mega_chunk_size(n);
    if (offset < start + size) return {start, size};
    start += size;
  }
}

// --- CBC passes ----------------------------------------------------------------------------

MegaCbcPass::MegaCbcPass(const MegaKey& key) : scratch_(kPassScratch + kBlock) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ != nullptr &&
      (EVP_EncryptInit_ex2(ctx_, EVP_aes_128_cbc(), key.data(), last_.data(), nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

MegaCbcPass::~MegaCbcPass() {
  EVP_CIPHER_CTX_free(ctx_);
  crypto::wipe(scratch_);
}

MegaCbcPass::MegaCbcPass(MegaCbcPass&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      last_(other.last_),
      pending_(other.pending_),
      scratch_(std::move(other.scratch_)) {}

MegaCbcPass& MegaCbcPass::operator=(MegaCbcPass&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    last_ = other.last_;
    pending_ = other.pending_;
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

void MegaCbcPass::restart(const MegaKey& iv) {
  // Setting last_ to the IV is what makes finish() return the IV for a pass that was fed nothing.
  last_ = iv;
  pending_ = 0;
  // Null cipher and key arguments keep the key schedule and replace only the IV; OpenSSL also
  // drops any partial block it was holding.
  if (ctx_ != nullptr) (void)EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, iv.data(), nullptr);
}

void MegaCbcPass::update(ByteView bytes) {
  if (ctx_ == nullptr) return;
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kPassScratch);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, scratch_.data(), &written, bytes.data(), static_cast<int>(piece)) !=
        1) {
      return;
    }
    // Input too short to complete a block writes nothing, and last_ must then stay as it was.
    // Otherwise `written` is a multiple of 16 and its final block is the newest: 20 bytes fed to a
    // fresh pass write 16 and leave 4 pending.
    if (written > 0) {
      std::copy_n(scratch_.begin() + written - static_cast<int>(kBlock), kBlock, last_.begin());
    }
    pending_ = (pending_ + piece) % kBlock;
    bytes = bytes.subspan(piece);
  }
}

MegaKey MegaCbcPass::finish() {
  if (pending_ != 0) {
    const MegaKey zero{};
    // With 4 bytes pending, 12 zeros complete the block, and update() stores the result in last_.
    update(ByteView(zero).first(kBlock - pending_));
  }
  return last_;
}

MegaKey mega_chunk_mac(const MegaKey& key, const MegaNonce& nonce, ByteView chunk) {
  MegaCbcPass pass(key);
  MegaKey start{};
  std::copy(nonce.begin(), nonce.end(), start.begin());
  std::copy(nonce.begin(), nonce.end(), start.begin() + 8);
  pass.restart(start);
  pass.update(chunk);
  return pass.finish();
}

// --- The file MAC --------------------------------------------------------------------------

MegaMacState::MegaMacState(const MegaKey& key, const MegaNonce& nonce)
    : block_(key, true), chunk_(key) {
  // The nonce fills both halves of the IV, as in mega_chunk_mac; the two must agree or chunk MACs
  // made apart would not match.
  std::copy(nonce.begin(), nonce.end(), start_.begin());
  std::copy(nonce.begin(), nonce.end(), start_.begin() + 8);
  chunk_.restart(start_);
}

void MegaMacState::update(ByteView plain) {
  while (!plain.empty()) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(plain.size(), chunk_left_));
    chunk_.update(plain.first(take));
    plain = plain.subspan(take);
    position_ += take;
    chunk_left_ -= take;
    // A full chunk is closed at once, so chunk_left_ is never 0 when the loop starts and each turn
    // takes at least one byte.
    if (chunk_left_ == 0) {
      end_chunk();
      restart_chunk();
    }
  }
}

// The chunk number advances whatever the length, so a short chunk may only come last.
void MegaMacState::fold_chunk(const MegaKey& chunk_mac, std::uint64_t length) {
  xor_into(file_mac_, chunk_mac);
  (void)block_.apply(file_mac_);
  ++chunks_done_;
  position_ += length;
  restart_chunk();
}

void MegaMacState::end_chunk() {
  const MegaKey mac = chunk_.finish();
  // The file MAC is itself a CBC-MAC over the chunk MACs: XOR in, then encrypt.
  xor_into(file_mac_, mac);
  (void)block_.apply(file_mac_);
  ++chunks_done_;
}

void MegaMacState::restart_chunk() {
  ++chunk_number_;
  chunk_left_ = mega_chunk_size(chunk_number_);
  chunk_.restart(start_);
}

MegaCondensedMac MegaMacState::finish() {
  // Fewer bytes left than the chunk's full size means a partly filled chunk still has to be
  // folded. After an exact boundary the counter is full again, and no empty chunk is added.
  if (chunk_left_ < mega_chunk_size(chunk_number_)) {
    end_chunk();
    restart_chunk();
  } else if (chunks_done_ == 0) {
    (void)block_.apply(file_mac_);
  }
  MegaCondensedMac out{};
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = file_mac_[i] ^ file_mac_[i + 4];
    out[i + 4] = file_mac_[i + 8] ^ file_mac_[i + 12];
  }
  return out;
}

// --- Content -------------------------------------------------------------------------------

namespace {
MegaKey counter_block(const MegaNonce& nonce) {
  MegaKey out{};
  std::copy(nonce.begin(), nonce.end(), out.begin());
  return out;
}
}  // namespace

MegaFileCipher::MegaFileCipher(const MegaKey& key, const MegaNonce& nonce)
    : ctr(key, counter_block(nonce)), mac(key, nonce) {}

bool MegaFileCipher::apply(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  // Sequential calls continue the keystream without a seek. The MAC is not fed here: the caller
  // passes it the plaintext, so before this call when encrypting and after it when decrypting.
  if (offset != next && !ctr.seek(offset)) return false;
  next = offset + bytes.size();
  return ctr.apply(bytes);
}

std::array<std::uint8_t, 32> mega_pack_file_key(const MegaKey& key, const MegaNonce& nonce,
                                                const MegaCondensedMac& mac) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = key[i] ^ nonce[i];
    out[8 + i] = key[8 + i] ^ mac[i];
    out[16 + i] = nonce[i];
    out[24 + i] = mac[i];
  }
  return out;
}

// A key under 32 bytes, such as a folder's, gives all zeros.
MegaNonce mega_file_nonce(ByteView key) {
  MegaNonce out{};
  if (key.size() >= 32) std::copy_n(key.begin() + 16, 8, out.begin());
  return out;
}

MegaCondensedMac mega_file_mac(ByteView key) {
  MegaCondensedMac out{};
  if (key.size() >= 32) std::copy_n(key.begin() + 24, 8, out.begin());
  return out;
}

}  // namespace quillon::engine::cloud::mega
