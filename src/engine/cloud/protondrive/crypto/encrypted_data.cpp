/*
 * Seals and opens OpenPGP encrypted data packets of versions 1 and 2, and packs and unpacks the
 * literal and compressed packets carried inside them. Version 1 is sealed within one buffer: the
 * framing is written around the data, then a single loop hashes, encrypts and, given a second key,
 * checks it piece by piece. Version 2 cuts the data into chunks with a tag each, under a key and
 * nonces derived from the session key and a salt. Opening chooses the version by the body's first
 * octet and reports where in the same buffer the plain text lies.
 */
#include "engine/cloud/protondrive/crypto/encrypted_data.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

constexpr std::size_t kBlock = crypto::kAesBlock;
// 18 bytes come before the packets in version 1: a random block, then its last two bytes again.
constexpr std::size_t kPrefix = kBlock + 2;
constexpr std::size_t kCodeSize = 22;  // the modification detection code packet: D3 14 + SHA-1
// What version 1 data is decrypted and hashed in at a time: small enough to stay in the cache
// between the two.
constexpr std::size_t kStep = 64 * 1024;
// The IV can be constant because the first block encrypted is random, and each later block's
// keystream depends on it.
constexpr std::uint8_t kZeroIv[kBlock] = {};
// What a packet sealed in place is gone over in at a time: a whole number of cipher blocks.
constexpr std::size_t kSealPiece = 64 * 1024;

// Decrypts OpenPGP's CFB (zero IV, no resynchronisation) to compare it with the plain text it
// should give. Each block's keystream is the encryption of the cipher text block before it, so
// all of a piece's keystream comes from one ECB call, which AES-NI pipelines, where CFB
// decryption goes one block after another.
class CfbCheck {
 public:
  // The cipher is set to encrypt although this class checks decryption: CFB makes its keystream by
  // encrypting in both directions.
  explicit CfbCheck(ByteView key) : ecb_(key, true) {}
  bool valid() const { return ecb_.valid(); }
  // Whether the piece of cipher text decrypts to `expected`; pieces come in order, each but the
  // last a whole number of blocks.
  bool opens_to(ByteView cipher, ByteView expected) {
    // With no blocks, the (blocks - 1) in the copy below would wrap round to a huge length.
    if (cipher.empty()) return true;
    // Rounded up, so a short tail gets a whole block of keystream. 40 bytes give 3 blocks, and the
    // last 8 bytes of the keystream go unused.
    const std::size_t blocks = (cipher.size() + kBlock - 1) / kBlock;
    input_.resize(blocks * kBlock);
    stream_.resize(blocks * kBlock);
    // The ECB input is the cipher text moved on by one block: the last block of the piece before,
    // then this piece without its own last block. For 40 bytes that is previous_ followed by bytes
    // 0 to 31.
    std::memcpy(input_.data(), previous_, kBlock);
    std::memcpy(input_.data() + kBlock, cipher.data(), (blocks - 1) * kBlock);
    if (!ecb_.apply(input_, stream_)) return false;
    // A word at a time: a byte at a time took a sixth of a block's sealing.
    std::uint64_t differ = 0;
    std::size_t i = 0;
    for (; i + 8 <= cipher.size(); i += 8) {
      std::uint64_t c = 0, k = 0, e = 0;
      std::memcpy(&c, cipher.data() + i, 8);
      std::memcpy(&k, stream_.data() + i, 8);
      std::memcpy(&e, expected.data() + i, 8);
      // Cipher text XOR keystream is the plain text, so XOR with the expected bytes leaves zero on
      // a match. OR keeps any difference found earlier.
      differ |= c ^ k ^ e;
    }
    for (; i < cipher.size(); ++i) differ |= cipher[i] ^ stream_[i] ^ expected[i];
    // The next piece's first keystream block comes from this one's last cipher text block. A piece
    // with a partial block leaves previous_ as it was, which is why only the last piece may have
    // one.
    if (cipher.size() % kBlock == 0)
      std::memcpy(previous_, cipher.data() + cipher.size() - kBlock, kBlock);
    return differ == 0;
  }

 private:
  crypto::AesEcb ecb_;
  // Zero at the start, which stands for the zero IV in front of the first piece.
  std::uint8_t previous_[kBlock] = {};
  // Both buffers are members so that later pieces reuse their memory.
  Bytes input_;
  Bytes stream_;
};

// What version 1 needs of a key, on sealing and opening alike: the classic form, a cipher with a
// known key size and a key of exactly that size.
std::expected<void, std::string> check_key(const SessionKey& session) {
  if (session.form != SessionKey::Form::Classic) {
    return std::unexpected("the session key isn't of the classic form");
  }
  const std::size_t size = aes_key_size(session.algorithm);
  if (size == 0)
    return std::unexpected(fmt::format("cipher {} isn't supported", session.algorithm));
  if (size != session.key.size()) return std::unexpected("the session key has the wrong length");
  return {};
}

// Writes a packet header with the four-octet length form (marked by 255) whatever the size, so it
// takes 6 bytes and the offsets of what follows can be worked out beforehand. Tag 11 gives 0xCB as
// the first octet.
void header(Bytes& out, std::uint8_t tag, std::size_t size) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  out.push_back(255);
  append_u32(out, static_cast<std::uint32_t>(size));
}

// Version 2: the body is version, cipher, AEAD mode, chunk-size octet and salt, then each chunk's
// cipher text with its tag, then a final tag over no data that binds the total length, so that
// chunks cut off the end, moved or swapped all fail.
constexpr std::size_t kSaltSize = 32;
// 36 bytes: the four octets at the front and the salt.
constexpr std::size_t kAeadHead = 4 + kSaltSize;
constexpr std::uint8_t kChunkOctet = 6;  // 2^(6 + 6) = 4096 bytes a chunk
// Chunks of up to 2^(16 + 6) bytes, 4 MiB, are accepted on opening. The check against this also
// keeps the shift in aead_state within range.
constexpr std::uint8_t kLargestChunkOctet = 16;
constexpr std::size_t kGcmIvSize = 4;  // the 12-byte nonce less the 8-byte chunk index

// What the chunks of one version 2 packet share: the derived key, the fixed start of the nonces,
// the associated data and the plain size of a full chunk.
struct AeadState {
  SecretBytes key;
  Bytes iv;
  Bytes aad;  // packet tag, version, cipher, AEAD mode, chunk-size octet
  std::size_t chunk = 0;

  // The 4 derived bytes, then the chunk index with its highest byte first. No two chunks of a
  // packet share a nonce, and swapped chunks fail because their index no longer fits.
  Bytes nonce(std::uint64_t index) const {
    Bytes out = iv;
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(index >> shift));
    return out;
  }
  // The associated data of the final tag alone: the usual 5 octets, then the plain text's total
  // length in 8 bytes.
  Bytes final_aad(std::uint64_t total) const {
    Bytes out = aad;
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(total >> shift));
    return out;
  }
};

// Derives the key and nonce start for one packet. Sealing and opening both come through here, so
// they agree as long as the four header values and the salt do.
std::expected<AeadState, std::string> aead_state(ByteView session_key, std::uint8_t cipher,
                                                 std::uint8_t chunk_octet, ByteView salt) {
  AeadState state;
  state.aad = {static_cast<std::uint8_t>(0xC0 | kTagProtectedData), 2, cipher, kAeadGcm,
               chunk_octet};
  // The five header octets serve as HKDF's info too, so a changed cipher or chunk size yields
  // another key. A 32-byte session key gives 36 bytes of output: 32 of key, then 4 of nonce.
  auto derived = crypto::hkdf(crypto::DigestAlgorithm::Sha256, session_key, salt, state.aad,
                              session_key.size() + kGcmIvSize);
  if (!derived) return std::unexpected("the key derivation failed");
  state.key.assign(derived->begin(),
                   derived->begin() + static_cast<std::ptrdiff_t>(session_key.size()));
  state.iv.assign(derived->end() - kGcmIvSize, derived->end());
  state.chunk = std::size_t{1} << (chunk_octet + 6);
  return state;
}

// The salt must be new for each packet sealed under one session key: the same pair gives the same
// key, and the nonces start from index 0 again.
std::expected<Bytes, std::string> seal_chunked(const SessionKey& session, ByteView inner,
                                               ByteView salt) {
  const std::size_t size = session.key.size();
  if (size != 16 && size != 32) {
    return std::unexpected("a version 6 session key is 16 or 32 bytes long");
  }
  if (salt.size() != kSaltSize) return std::unexpected("the salt is not 32 bytes long");
  // The key's length alone picks the cipher here; session.algorithm isn't read.
  const std::uint8_t cipher = size == 16 ? kAes128 : kAes256;
  auto state = aead_state(session.key, cipher, kChunkOctet, salt);
  if (!state) return std::unexpected(state.error());
  // Rounded up: 10000 bytes make 3 chunks of 4096, 4096 and 1808 bytes. With 4 tags of 16 bytes
  // and the 36 bytes in front, the body is 10100 bytes long. Empty data makes no chunk, just the
  // final tag.
  const std::size_t chunks = (inner.size() + state->chunk - 1) / state->chunk;
  Bytes out;
  out.reserve(kAeadHead + inner.size() + (chunks + 1) * crypto::kGcmTagSize + 6);
  header(out, kTagProtectedData, kAeadHead + inner.size() + (chunks + 1) * crypto::kGcmTagSize);
  out.insert(out.end(), {2, cipher, kAeadGcm, kChunkOctet});
  append_bytes(out, salt);
  for (std::size_t index = 0; index < chunks; ++index) {
    const ByteView slice = inner.subspan(
        index * state->chunk, std::min(state->chunk, inner.size() - index * state->chunk));
    auto sealed = crypto::aes_gcm_seal(state->key, state->nonce(index), state->aad, slice);
    if (!sealed) return std::unexpected("the encryption failed");
    append_bytes(out, *sealed);
  }
  // The final tag seals no data and takes the index after the last chunk's, so its nonce is unused
  // so far.
  auto tag =
      crypto::aes_gcm_seal(state->key, state->nonce(chunks), state->final_aad(inner.size()), {});
  if (!tag) return std::unexpected("the encryption failed");
  append_bytes(out, *tag);
  return out;
}

// Returns the offset and length of the plain text within `body`. Chunks are written back as they
// open, so after a failure `body` may hold a mix of plain and cipher text.
std::expected<std::pair<std::size_t, std::size_t>, std::string> open_chunked_in_place(
    const SessionKey& session, std::span<std::uint8_t> body) {
  if (body.size() < kAeadHead + crypto::kGcmTagSize) {
    return std::unexpected("the encrypted data is too short");
  }
  // The packet's own octets choose the cipher and chunk size. They are checked before the key
  // derivation, which then takes them in as associated data.
  const std::uint8_t cipher = body[1];
  const std::uint8_t mode = body[2];
  const std::uint8_t chunk_octet = body[3];
  const std::size_t key_size = aes_key_size(cipher);
  if (key_size == 0) return std::unexpected(fmt::format("cipher {} isn't supported", cipher));
  if (mode != kAeadGcm) return std::unexpected(fmt::format("AEAD mode {} isn't supported", mode));
  if (chunk_octet > kLargestChunkOctet) {
    return std::unexpected(fmt::format("chunk-size octet {} is too large", chunk_octet));
  }
  if (session.form != SessionKey::Form::Version6) {
    return std::unexpected("version 2 encrypted data needs a version 6 session key");
  }
  if (session.key.size() != key_size)
    return std::unexpected("the session key has the wrong length");
  auto state = aead_state(session.key, cipher, chunk_octet, ByteView(body).subspan(4, kSaltSize));
  if (!state) return std::unexpected(state.error());
  // The chunks lie between the salt and the final tag. This may be empty, and then the loop is
  // skipped and the final tag alone decides.
  const ByteView sealed =
      ByteView(body).subspan(kAeadHead, body.size() - kAeadHead - crypto::kGcmTagSize);
  const ByteView final_tag = ByteView(body).last(crypto::kGcmTagSize);
  // Each chunk's plain text goes to where the previous one ended, which is never past where its
  // own cipher text starts.
  std::size_t written = 0;
  std::uint64_t index = 0;
  for (std::size_t pos = 0; pos < sealed.size(); ++index) {
    // Full chunks are chunk + tag bytes long and the last one may be shorter. A slice with no more
    // than a tag in it would be a chunk without data, which sealing doesn't produce, so it is
    // refused.
    const std::size_t slice = std::min(state->chunk + crypto::kGcmTagSize, sealed.size() - pos);
    if (slice <= crypto::kGcmTagSize) return std::unexpected("the encrypted data is cut short");
    auto plain = crypto::aes_gcm_open(state->key, state->nonce(index), state->aad,
                                      sealed.subspan(pos, slice));
    if (!plain) {
      return std::unexpected(
          fmt::format("the authentication tag of chunk {} doesn't match", index));
    }
    // The plain text falls behind by one tag per chunk: with 4096-byte chunks the second goes to
    // offset 36 + 4096, while its cipher text began at 36 + 4112. Cipher text still to be read is
    // not touched.
    std::memcpy(body.data() + kAeadHead + written, plain->data(), plain->size());
    written += plain->size();
    pos += slice;
  }
  // `index` now equals the number of chunks and `written` their total length. Had whole chunks
  // been cut off the end, both would differ from what was sealed.
  if (!crypto::aes_gcm_open(state->key, state->nonce(index), state->final_aad(written),
                            final_tag)) {
    return std::unexpected("the final authentication tag doesn't match");
  }
  return std::pair{kAeadHead, written};
}

// Positive window bits expect a ZLIB wrapper, negative ones bare deflate data. `cap` is the
// largest output accepted, and memory grows with what comes out, in steps of at most 1 MiB.
std::expected<Bytes, std::string> inflate_with(int window_bits, ByteView data, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::unexpected("zlib can't start");
  Bytes out;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The output may reach one byte more than `cap`, which tells data that just fits from data
    // that goes on. With a cap of 100, a 101st byte proves it too long.
    if (out.size() >= cap + 1) break;
    const std::size_t room = std::min<std::size_t>(cap + 1 - out.size(), 1u << 20);
    const std::size_t before = out.size();
    out.resize(before + room);
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    // Drops the room that inflate left unused, so out.size() is the true length on each round.
    out.resize(before + room - z.avail_out);
    // Z_BUF_ERROR means no progress was possible. With the input used up more rounds wouldn't
    // help; whether ending here is acceptable is decided after the loop.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      return std::unexpected(
          fmt::format("the compressed data is damaged ({})", z.msg ? z.msg : "zlib"));
    }
  }
  inflateEnd(&z);
  if (out.size() > cap) {
    return std::unexpected(fmt::format("it expands past the limit of {} bytes", cap));
  }
  // A ZIP stream may end without its end marker when the packet ends; a ZLIB stream may not.
  if (rc != Z_STREAM_END && window_bits > 0)
    return std::unexpected("the compressed data is cut short");
  return out;
}

// Works as inflate_with does, including the one byte beyond `cap`, but the end marker is required.
std::expected<Bytes, std::string> bunzip(ByteView data, std::size_t cap) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return std::unexpected("bzip2 can't start");
  Bytes out;
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  z.avail_in = static_cast<unsigned>(data.size());
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END) {
    if (out.size() >= cap + 1) break;
    const std::size_t room = std::min<std::size_t>(cap + 1 - out.size(), 1u << 20);
    const std::size_t before = out.size();
    out.resize(before + room);
    z.next_out = reinterpret_cast<char*>(out.data() + before);
    z.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&z);
    out.resize(before + room - z.avail_out);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&z);
      return std::unexpected("the compressed data is damaged");
    }
    // bzip2 reports BZ_OK even when it has run out of input, so used-up input with output room to
    // spare is the sign of a cut stream. Without this the loop would not end.
    if (rc == BZ_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&z);
  if (out.size() > cap) {
    return std::unexpected(fmt::format("it expands past the limit of {} bytes", cap));
  }
  if (rc != BZ_STREAM_END) return std::unexpected("the compressed data is cut short");
  return out;
}

}  // namespace

// For a caller that supplies the salt: the same key, data and salt give the same packet.
std::expected<Bytes, std::string> seal_protected_data(const SessionKey& session, ByteView inner,
                                                      ByteView salt) {
  if (session.form != SessionKey::Form::Version6) {
    return std::unexpected("only a version 6 session key makes version 2 encrypted data");
  }
  return seal_chunked(session, inner, salt);
}

// Seals into a new buffer, with a fresh random salt for a version 6 key and as version 1
// otherwise. Any other form than the classic one is then refused by check_key.
std::expected<Bytes, std::string> seal_protected_data(const SessionKey& session, ByteView inner) {
  if (session.form == SessionKey::Form::Version6) {
    std::uint8_t salt[kSaltSize];
    if (!crypto::random_bytes(salt)) return std::unexpected("the system's random generator failed");
    return seal_chunked(session, inner, salt);
  }
  Bytes out(kSealedFront + inner.size() + kSealedBack);
  // The data goes straight to its final place, leaving 25 bytes in front and 22 behind for the
  // framing.
  std::ranges::copy(inner, out.begin() + kSealedFront);
  auto sealed = seal_protected_data_in_place(session, out, nullptr, nullptr);
  if (!sealed) return std::unexpected(std::move(sealed.error().text));
  return out;
}

// Writes all of a version 1 packet but the data and the 20 digest bytes, still as plain text. For
// 100 bytes of data the packet is 147 long: the length field says 141, and the code starts at 118
// in the encrypted part, right after prefix and data.
std::expected<void, std::string> frame_protected_data(std::span<std::uint8_t> packet) {
  static_assert(kSealedHead == 7 && kCodeDigest + 2 == kCodeSize);
  if (packet.size() < kSealedFront + kSealedBack) {
    return std::unexpected("there is no room for the packet's framing");
  }
  Bytes head;
  header(head, kTagProtectedData, packet.size() - 6);
  head.push_back(1);
  std::ranges::copy(head, packet.begin());
  const std::span<std::uint8_t> plain = packet.subspan(head.size());
  if (!crypto::random_bytes(plain.first(kBlock))) {
    return std::unexpected("the system's random generator failed");
  }
  // The prefix ends with bytes 14 and 15 of the random block repeated, as OpenPGP's format has it.
  plain[kBlock] = plain[kBlock - 2];
  plain[kBlock + 1] = plain[kBlock - 1];
  const std::size_t code = plain.size() - kCodeSize;
  // Only the code's two header octets are written here. The digest covers them and so can't be
  // made until everything before it is in place.
  plain[code] = 0xD3;
  plain[code + 1] = 0x14;
  return {};
}

namespace {

// The literal data packet's header in front of the data a packet's room holds; false when there
// is no room for it.
bool write_literal_head(std::span<std::uint8_t> packet) {
  if (packet.size() < kSealedFront + kLiteralHead + kSealedBack) return false;
  Bytes head;
  // The length counts the 6 octets that follow and the data, not this header itself. A 159-byte
  // packet gives 106, for 100 bytes of data.
  header(head, kTagLiteral, packet.size() - kSealedFront - kSealedBack - 6);
  // Binary format, an empty file name and a zero date.
  head.insert(head.end(), {'b', 0, 0, 0, 0, 0});
  std::ranges::copy(head, packet.begin() + kSealedFront);
  return true;
}

}  // namespace

// The caller's data must already lie, or be put, between the literal header and the trailing code;
// neither step touches it.
std::expected<void, std::string> frame_literal_data(std::span<std::uint8_t> packet) {
  if (!write_literal_head(packet)) {
    return std::unexpected("there is no room for the packet's framing");
  }
  return frame_protected_data(packet);
}

// Encrypts `packet` where it lies, so its plain text is gone afterwards, and after a failure it
// may be partly encrypted. `check`, `sealed` and the plain digest are optional extras of the same
// pass. The failure's flag is set when the second key or its comparison failed, not the sealing
// itself.
std::expected<void, SealFailure> seal_protected_data_in_place(const SessionKey& session,
                                                              std::span<std::uint8_t> packet,
                                                              const SessionKey* check,
                                                              crypto::Digest* sealed,
                                                              PlainDigest plain_digest) {
  static_assert(kSealedFront == 6 + 1 + kPrefix && kSealedBack == kCodeSize);
  auto failed = [](std::string text, bool check_failed = false) {
    return std::unexpected(SealFailure{std::move(text), check_failed});
  };
  if (auto ok = check_key(session); !ok) return failed(ok.error());
  // A second key that cannot open the packet fails the check, as decrypting with it would.
  if (check != nullptr) {
    if (auto ok = check_key(*check); !ok) return failed(ok.error(), true);
  }
  if (auto framed = frame_protected_data(packet); !framed) return failed(framed.error());
  const ByteView head = ByteView(packet).first(kSealedHead);
  const std::span<std::uint8_t> plain = packet.subspan(head.size());
  // Where the 20 digest bytes start, counted within the encrypted part, as `at` is in the loop.
  const std::size_t digest_at = plain.size() - kCodeDigest;

  crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
  crypto::AesCfb cfb(session.key, kZeroIv, true);
  if (!cfb.valid()) return failed("the encryption failed");
  std::optional<CfbCheck> checker;
  if (check != nullptr) {
    checker.emplace(check->key);
    if (!checker->valid()) return failed("the decryption failed", true);
  }
  // The header and version octet aren't encrypted, so they are hashed first and as they stand.
  // With the cipher text added below, the digest covers the whole packet.
  if (sealed != nullptr) sealed->update(ByteView(head));
  // What each piece held before it was encrypted, for the check to compare with.
  Bytes before(check != nullptr ? kSealPiece : 0);
  for (std::size_t at = 0; at < plain.size(); at += kSealPiece) {
    const std::span<std::uint8_t> piece =
        plain.subspan(at, std::min(kSealPiece, plain.size() - at));
    // The code's digest covers everything in front of it, and is in place before the piece that
    // holds it is encrypted.
    if (at < digest_at) sha1.update(ByteView(piece).first(std::min(piece.size(), digest_at - at)));
    // True for the one piece in which the digest starts. If it runs over into the next piece, all
    // 20 bytes are still written now, before that piece is encrypted.
    if (at <= digest_at && digest_at < at + piece.size() &&
        !sha1.finish_to(plain.subspan(digest_at, 20))) {
      return failed("SHA-1 is not available");
    }
    if (plain_digest.take) {
      // The range counts from the packet's start and `at` from behind its 7-byte head, hence the
      // addition. For 100000 bytes of literal data the range is 37 to 100037: the first piece
      // hands over 65506 bytes and the second 34494.
      const std::size_t from = std::max(plain_digest.from, head.size() + at);
      const std::size_t to = std::min(plain_digest.to, head.size() + at + piece.size());
      if (from < to) plain_digest.take(ByteView(packet).subspan(from, to - from));
    }
    // The encryption overwrites the piece, so the check needs this copy.
    if (checker) std::ranges::copy(piece, before.begin());
    if (!cfb.apply(piece)) return failed("the encryption failed");
    if (checker && !checker->opens_to(piece, ByteView(before).first(piece.size()))) {
      return failed("it doesn't decrypt to what was encrypted", true);
    }
    // Runs after the encryption, so this digest sees cipher text, while `take` above saw plain
    // text.
    if (sealed != nullptr) sealed->update(ByteView(piece));
  }
  return {};
}

// As seal_protected_data_in_place, with the literal header written first. `take` gets the data
// alone, in order and in pieces, without prefix, literal header or code.
std::expected<void, SealFailure> seal_literal_in_place(const SessionKey& session,
                                                       std::span<std::uint8_t> packet,
                                                       const SessionKey* check,
                                                       crypto::Digest* sealed,
                                                       std::function<void(ByteView)> take) {
  if (!write_literal_head(packet)) {
    return std::unexpected(SealFailure{"there is no room for the packet's framing"});
  }
  return seal_protected_data_in_place(
      session, packet, check, sealed,
      PlainDigest{std::move(take), kSealedFront + kLiteralHead, packet.size() - kSealedBack});
}

// Returns the offset and length of the packets inside `body`, which is decrypted where it lies.
// Version 1 is decrypted in full before its code can be checked, so the contents mean nothing
// unless this succeeds.
std::expected<std::pair<std::size_t, std::size_t>, std::string> open_protected_data_in_place(
    const SessionKey& session, std::span<std::uint8_t> body) {
  if (body.empty()) return std::unexpected("the encrypted data is empty");
  if (body[0] == 2) return open_chunked_in_place(session, body);
  if (body[0] != 1) {
    return std::unexpected(fmt::format("version {} encrypted data isn't supported", body[0]));
  }
  if (auto ok = check_key(session); !ok) return std::unexpected(ok.error());
  const std::span<std::uint8_t> plain = body.subspan(1);
  if (plain.size() < kPrefix + kCodeSize) return std::unexpected("the encrypted data is too short");
  crypto::AesCfb cfb(session.key, kZeroIv, false);
  if (!cfb.valid()) return std::unexpected("the decryption failed");
  const std::size_t code = plain.size() - kCodeSize;
  const std::size_t hashed = code + 2;  // the prefix, the packets and the code's own header
  crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
  // One pass: each step is hashed as soon as it is decrypted, while it is still in the cache.
  for (std::size_t at = 0; at < plain.size(); at += kStep) {
    const std::span<std::uint8_t> step = plain.subspan(at, std::min(kStep, plain.size() - at));
    if (!cfb.apply(step)) return std::unexpected("the decryption failed");
    // Hashing stops before the stored digest, which can't cover itself.
    if (at < hashed) sha1.update(ByteView(step).first(std::min(step.size(), hashed - at)));
  }
  std::uint8_t digest[20];
  const bool framed = plain[code] == 0xD3 && plain[code + 1] == 0x14;
  if (!sha1.finish_to(digest) || !framed ||
      !crypto::constant_time_equal(ByteView(digest), ByteView(plain).subspan(code + 2, 20))) {
    return std::unexpected("the modification detection code doesn't match");
  }
  // The offset skips the version octet and the prefix. A 141-byte body gives 19 and 100.
  return std::pair{1 + kPrefix, code - kPrefix};
}

std::expected<Bytes, std::string> open_protected_data(const SessionKey& session, ByteView body) {
  Bytes plain(body.begin(), body.end());
  auto inner = open_protected_data_in_place(session, plain);
  if (!inner) return std::unexpected(inner.error());
  // The end is cut before the front, because the offsets count from the start of the buffer.
  plain.resize(inner->first + inner->second);
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(inner->first));
  return plain;
}

// Builds the packet apart from any encryption, with the same 12 bytes in front as
// write_literal_head: 100 bytes of data make 112.
Bytes literal_packet(ByteView data) {
  Bytes out;
  out.reserve(data.size() + 12);
  header(out, kTagLiteral, data.size() + 6);
  out.insert(out.end(), {'b', 0, 0, 0, 0, 0});
  append_bytes(out, data);
  return out;
}

// Skips the format octet, the name and the date. The result is a view into `body`, so it is valid
// only as long as that memory is.
std::expected<ByteView, std::string> literal_data(ByteView body) {
  BodyReader in(body);
  in.u8();
  const std::uint8_t name = in.u8();
  in.take(name);
  in.u32();
  // One check after the reads covers them all, a name length that runs past the end included.
  if (!in.ok()) return std::unexpected("the literal data packet is cut short");
  return in.rest();
}

// The first octet names the method: 0 for none, 1 for ZIP, 2 for ZLIB, 3 for bzip2. An output of
// exactly `cap` bytes is still accepted.
std::expected<Bytes, std::string> decompress(ByteView body, std::size_t cap) {
  if (body.empty()) return std::unexpected("the compressed data packet is empty");
  const ByteView data = body.subspan(1);
  switch (body[0]) {
    case 0:
      if (data.size() > cap) {
        return std::unexpected(fmt::format("it expands past the limit of {} bytes", cap));
      }
      return Bytes(data.begin(), data.end());
    case 1:
      return inflate_with(-15, data, cap);
    case 2:
      return inflate_with(15, data, cap);
    case 3:
      return bunzip(data, cap);
    default:
      return std::unexpected(fmt::format("compression {} isn't supported", body[0]));
  }
}

}  // namespace quillon::engine::cloud::protondrive
