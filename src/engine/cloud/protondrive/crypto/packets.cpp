/*
 * Turns byte strings into tagged packets and back, and steps through the fields of a packet body.
 * PacketReader::next copies each body out and joins its partial pieces, and read_packets repeats
 * it until the data ends or an error stops it. whole_packet_at decodes the same headers but
 * returns a view into the caller's data, so its result lives no longer than that data. BodyReader
 * keeps a position and a failure flag, so a caller can read several fields and check ok() once.
 */
#include "engine/cloud/protondrive/crypto/packets.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// A new-format length; `partial` is set for a partial body length.
struct NewLength {
  std::size_t length = 0;
  bool partial = false;
};

std::optional<NewLength> read_new_length(ByteView data, std::size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const std::uint8_t first = data[pos++];
  if (first < 192) return NewLength{first, false};
  if (first < 224) {
    if (pos >= data.size()) return std::nullopt;
    // The two-byte form starts where the one-byte form ends: 195 and 40 give (3 << 8) + 40 + 192 =
    // 1000, and the largest, 223 and 255, gives 8383.
    return NewLength{(static_cast<std::size_t>(first - 192) << 8) + data[pos++] + 192, false};
  }
  if (first == 255) {
    if (data.size() - pos < 4) return std::nullopt;
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | data[pos++];
    return NewLength{length, false};
  }
  // First bytes 224 to 254 hold a power of two in their low five bits: 233 & 0x1F is 9, a piece of
  // 512 bytes with another length after it.
  return NewLength{std::size_t{1} << (first & 0x1F), true};
}

}  // namespace

std::expected<std::optional<Packet>, std::string> PacketReader::next() {
  if (pos_ >= data_.size()) return std::optional<Packet>{};
  start_ = pos_;
  const std::uint8_t header = data_[pos_++];
  if ((header & 0x80) == 0) return std::unexpected("a packet header is missing its marker bit");
  Packet packet;
  auto take = [&](std::size_t length) -> bool {
    // pos_ never passes the end, so the subtraction can't wrap, while pos_ + length could for a
    // huge length.
    if (data_.size() - pos_ < length) return false;
    packet.body.insert(packet.body.end(), data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                       data_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    pos_ += length;
    return true;
  };
  if ((header & 0x40) == 0) {
    // Old format: 0x99 gives tag 6 and length type 1, which means two length bytes.
    packet.tag = (header >> 2) & 0x0F;
    const std::uint8_t type = header & 0x03;
    std::size_t length = 0;
    if (type == 3) {
      // An indeterminate length has no length bytes: the body is all that is left, so no packet
      // can follow it.
      length = data_.size() - pos_;
    } else {
      const std::size_t size = std::size_t{1} << type;
      if (data_.size() - pos_ < size) return std::unexpected("a packet length is cut short");
      for (std::size_t i = 0; i < size; ++i) length = (length << 8) | data_[pos_++];
    }
    if (!take(length)) return std::unexpected("a packet is cut short");
    return packet;
  }
  packet.tag = header & 0x3F;
  // Each partial piece is followed by a new length, not a new header; the first definite length,
  // which may be 0, ends the body.
  for (;;) {
    auto length = read_new_length(data_, pos_);
    if (!length) return std::unexpected("a packet length is cut short");
    if (!take(length->length)) return std::unexpected("a packet is cut short");
    if (!length->partial) break;
  }
  return packet;
}

std::optional<PacketSpan> whole_packet_at(ByteView data) {
  std::size_t pos = 0;
  if (data.empty() || (data[0] & 0x80) == 0) return std::nullopt;
  const std::uint8_t header = data[pos++];
  PacketSpan out;
  std::size_t length = 0;
  if ((header & 0x40) == 0) {
    out.tag = (header >> 2) & 0x0F;
    const std::uint8_t type = header & 0x03;
    if (type == 3) {
      length = data.size() - pos;
    } else {
      const std::size_t size = std::size_t{1} << type;
      if (data.size() - pos < size) return std::nullopt;
      for (std::size_t i = 0; i < size; ++i) length = (length << 8) | data[pos++];
    }
  } else {
    out.tag = header & 0x3F;
    auto read = read_new_length(data, pos);
    // A body in pieces has length bytes between them, so no single view can cover it.
    if (!read || read->partial) return std::nullopt;
    length = read->length;
  }
  if (data.size() - pos < length) return std::nullopt;
  out.body = data.subspan(pos, length);
  out.end = pos + length;
  return out;
}

std::expected<std::vector<Packet>, std::string> read_packets(ByteView data) {
  std::vector<Packet> out;
  PacketReader reader(data);
  for (;;) {
    auto packet = reader.next();
    if (!packet) return std::unexpected(packet.error());
    // An empty optional is the normal end; an error above drops the packets collected so far.
    if (!*packet) return out;
    out.push_back(std::move(**packet));
  }
}

void append_packet(Bytes& out, std::uint8_t tag, ByteView body) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | (tag & 0x3F)));
  const std::size_t size = body.size();
  if (size < 192) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size < 8384) {
    // The inverse of read_new_length: 1000 leaves 808, written as 195 and 40.
    const std::size_t rest = size - 192;
    out.push_back(static_cast<std::uint8_t>((rest >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(rest));
  } else {
    out.push_back(255);
    append_u32(out, static_cast<std::uint32_t>(size));
  }
  append_bytes(out, body);
}

Bytes packet_bytes(const Packet& packet) {
  Bytes out;
  // One tag byte and at most five length bytes come before the body.
  out.reserve(packet.body.size() + 6);
  append_packet(out, packet.tag, packet.body);
  return out;
}

void append_mpi(Bytes& out, ByteView big_endian) {
  std::size_t start = 0;
  while (start < big_endian.size() && big_endian[start] == 0) ++start;
  const ByteView value = big_endian.subspan(start);
  std::uint32_t bits = 0;
  if (!value.empty()) {
    // Full bytes below the top one, then the top byte's used bits: 01 FF gives 8 + 1 = 9. A zero
    // or empty input writes a bit count of 0 and no bytes.
    bits = static_cast<std::uint32_t>((value.size() - 1) * 8);
    for (std::uint8_t top = value[0]; top != 0; top >>= 1) ++bits;
  }
  append_u16(out, bits);
  append_bytes(out, value);
}

std::uint8_t BodyReader::u8() {
  const ByteView b = take(1);
  // A failed read gives 0, which a stored 0 looks like too; only ok() tells them apart.
  return b.empty() ? 0 : b[0];
}

std::uint16_t BodyReader::u16() {
  const ByteView b = take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t BodyReader::u32() {
  const ByteView b = take(4);
  if (b.empty()) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

ByteView BodyReader::take(std::size_t count) {
  // Failure is sticky: after one short read each later take returns nothing, even if its count
  // would fit.
  if (!ok_ || body_.size() - pos_ < count) {
    ok_ = false;
    return {};
  }
  const ByteView out = body_.subspan(pos_, count);
  pos_ += count;
  return out;
}

ByteView BodyReader::mpi() {
  const std::uint16_t bits = u16();
  // Rounds bits up to bytes, so 9 bits take 2. After a failed u16 the count is 0 and the reader
  // stays failed.
  return take((static_cast<std::size_t>(bits) + 7) / 8);
}

ByteView BodyReader::rest() {
  if (!ok_) return {};
  const ByteView out = body_.subspan(pos_);
  pos_ = body_.size();
  return out;
}

}  // namespace quillon::engine::cloud::protondrive
