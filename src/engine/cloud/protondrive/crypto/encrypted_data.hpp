#pragma once
// Symmetrically encrypted integrity-protected data, made and opened here: version 1 (RFC 4880
// section 5.13), AES in OpenPGP's CFB mode over a random prefix, the packets and the
// modification detection code; version 2 (RFC 9580 section 5.13.2), AES-GCM in chunks under a
// key and IV derived by HKDF from the session key and a salt. Also literal data packets, and
// compressed data (ZIP, ZLIB, BZip2) opened under a cap on what it may expand to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::protondrive {

// The whole packet (tag 18) holding the packets `inner`: version 1 for a classic session key,
// version 2 (AES-128 for a 16-byte key, AES-256 for 32, GCM, 4096-byte chunks, a random 32-byte
// salt) for a version 6 one; a text for any other key or a random generator that fails.
std::expected<Bytes, std::string> seal_protected_data(const SessionKey& session, ByteView inner);
// The version 2 packet with the salt given rather than drawn, so that it can be compared with an
// independent implementation.
std::expected<Bytes, std::string> seal_protected_data(const SessionKey& session, ByteView inner,
                                                      ByteView salt);
// Room the version 1 packet takes around the packets it holds (header, version and random
// prefix in front, the modification detection code after), and a literal data packet's header
// in front of its data.
inline constexpr std::size_t kSealedFront = 25;
inline constexpr std::size_t kSealedBack = 22;
inline constexpr std::size_t kLiteralHead = 12;

// Of the version 1 packet: the header and version in front, which stay clear, and the SHA-1 the
// modification detection code ends in.
inline constexpr std::size_t kSealedHead = 7;
inline constexpr std::size_t kCodeDigest = 20;

// The framing seal_protected_data_in_place writes before it encrypts (header, version, random
// prefix, the code's own header), and seal_literal_in_place's with the literal data's header,
// for a caller that seals in steps of its own: the code's SHA-1 over the prefix and the packets
// from kSealedHead to kCodeDigest bytes before the end goes into those last bytes, then all
// from kSealedHead on is encrypted in OpenPGP's CFB (zero IV, no resynchronisation).
std::expected<void, std::string> frame_protected_data(std::span<std::uint8_t> packet);
std::expected<void, std::string> frame_literal_data(std::span<std::uint8_t> packet);

// Why sealing in place failed, and whether it was the check with the second key.
struct SealFailure {
  std::string text;
  bool check_failed = false;
};

// Given the bytes of the packet from `from` to `to` (offsets in the packet) as they stand before
// they are encrypted, a piece at a time and each before it is encrypted: a signature over the
// data taken in the same pass, or a wait for another thread's reading of them.
struct PlainDigest {
  std::function<void(ByteView)> take;
  std::size_t from = 0;
  std::size_t to = 0;
};

// The version 1 packet made where it stands, for a classic session key: `packet` holds the inner
// packets from kSealedFront on and kSealedBack bytes of room after them. Header, version, random
// prefix and modification detection code are written around them, and all is encrypted a piece
// at a time, so that a block of several MiB is gone over once while each piece is in the cache.
// With `check`, each piece once encrypted is decrypted with that key and compared with what was
// encrypted, the proof that the packet opens with it; `sealed`, when given, is fed the finished
// packet's bytes in order, and `plain` the part it names.
std::expected<void, SealFailure> seal_protected_data_in_place(const SessionKey& session,
                                                              std::span<std::uint8_t> packet,
                                                              const SessionKey* check,
                                                              crypto::Digest* sealed,
                                                              PlainDigest plain = {});
// The same around a literal data packet of the data that `packet` holds from kSealedFront +
// kLiteralHead on (its header is written in front of it); `data`, when given, is given that data
// as PlainDigest gives it.
std::expected<void, SealFailure> seal_literal_in_place(const SessionKey& session,
                                                       std::span<std::uint8_t> packet,
                                                       const SessionKey* check,
                                                       crypto::Digest* sealed,
                                                       std::function<void(ByteView)> data = {});

// The packets inside a version 1 or 2 packet's body, after every check of its integrity passed:
// the modification detection code, or each chunk's tag and the final tag over the length.
std::expected<Bytes, std::string> open_protected_data(const SessionKey& session, ByteView body);
// The same, decrypting the body where it stands (large blocks are not copied): where the inner
// packets start in `body` and how long they are.
std::expected<std::pair<std::size_t, std::size_t>, std::string> open_protected_data_in_place(
    const SessionKey& session, std::span<std::uint8_t> body);

// A literal data packet: binary, no file name, date 0, the data.
Bytes literal_packet(ByteView data);
// The data of a literal data packet's body.
std::expected<ByteView, std::string> literal_data(ByteView body);

// The packets inside a compressed data packet's body, at most `cap` bytes of them.
std::expected<Bytes, std::string> decompress(ByteView body, std::size_t cap);

}  // namespace quillon::engine::cloud::protondrive
