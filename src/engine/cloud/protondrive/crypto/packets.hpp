#pragma once
// OpenPGP packet framing (RFC 4880 section 4): packets read in the old and the new header
// format, partial body lengths and indeterminate lengths included, and written in the new
// format with the shortest definite length; multiprecision integers and the small readers the
// packet bodies need.
//
//   PacketReader reader(bytes);
//   while (auto packet = reader.next()) { if (!*packet) break; use((*packet)->tag, ...); }
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::protondrive {

using crypto::Bytes;
using crypto::ByteView;

enum PacketTag : std::uint8_t {
  kTagSessionKey = 1,  // public-key encrypted session key
  kTagSignature = 2,
  kTagSymmetricSessionKey = 3,
  kTagOnePassSignature = 4,
  kTagSecretKey = 5,
  kTagPublicKey = 6,
  kTagSecretSubkey = 7,
  kTagCompressed = 8,
  kTagSymmetricData = 9,  // without integrity protection
  kTagMarker = 10,
  kTagLiteral = 11,
  kTagTrust = 12,
  kTagUserId = 13,
  kTagPublicSubkey = 14,
  kTagUserAttribute = 17,
  kTagProtectedData = 18,  // symmetrically encrypted integrity-protected data
  kTagModificationCode = 19,
  kTagAeadData = 20,
  kTagPadding = 21,
};

// A secret key's protection usage octet (RFC 9580 section 5.5.3): AEAD, or CFB with a SHA-1
// check; and the AEAD modes a key or an encrypted message names.
inline constexpr std::uint8_t kUsageAead = 253;
inline constexpr std::uint8_t kUsageCfb = 254;
inline constexpr std::uint8_t kAeadOcb = 2;
inline constexpr std::uint8_t kAeadGcm = 3;

struct Packet {
  std::uint8_t tag = 0;
  Bytes body;
};

// Reads the packets of bytes held elsewhere, one at a time.
class PacketReader {
 public:
  explicit PacketReader(ByteView data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }
  // The next packet, none at the end, or why its header or length is broken.
  std::expected<std::optional<Packet>, std::string> next();
  // The header and body of the packet read last, as they stand in the data.
  ByteView last_raw() const { return data_.subspan(start_, pos_ - start_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
};

// The tag and body of the packet at the start of `data` when its body stands there in one piece
// (any length but a partial one), and where the packet ends; none otherwise or for a broken
// header, which PacketReader then tells apart.
struct PacketSpan {
  std::uint8_t tag = 0;
  ByteView body;
  std::size_t end = 0;
};
std::optional<PacketSpan> whole_packet_at(ByteView data);

// Every packet of the bytes, in order.
std::expected<std::vector<Packet>, std::string> read_packets(ByteView data);

// The packet in the new format: tag, the shortest definite length, the body.
void append_packet(Bytes& out, std::uint8_t tag, ByteView body);
Bytes packet_bytes(const Packet& packet);

// A multiprecision integer from big-endian bytes: leading zero bytes dropped, the bit count.
void append_mpi(Bytes& out, ByteView big_endian);

// Reads the fields of a packet body in order; every read past the end fails the reader.
class BodyReader {
 public:
  explicit BodyReader(ByteView body) : body_(body) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= body_.size(); }
  std::size_t position() const { return pos_; }
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  ByteView take(std::size_t count);
  // The bytes of a multiprecision integer, as stored (big-endian).
  ByteView mpi();
  ByteView rest();

 private:
  ByteView body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline void append_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
inline void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void append_bytes(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace quillon::engine::cloud::protondrive
