/*
 * Encodes and decodes SFTP packets: big-endian numbers, length-prefixed strings, and the frame of
 * length, type and optional request id around them. Outgoing bodies are built with PacketWriter
 * and wrapped by the frame functions. Incoming bytes go through PacketFramer, which cuts the
 * stream into RawPackets, and the parse functions then read the bodies with PacketReader.
 * Malformed input gives an empty optional, or a lasting error in the framer. Large packet buffers
 * are shared through one process-wide pool guarded by a mutex.
 */
#include "engine/sftp/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

namespace quillon::engine::sftp {

std::string status_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "OK",          "End of file",   "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  // The table is indexed by the code itself, 0 to 8; code 9 gives "Status 9".
  if (code < kNames.size()) return std::string(kNames[code]);
  return fmt::format("Status {}", code);
}

// --- PacketReader ------------------------------------------------------------------------

std::optional<std::uint8_t> PacketReader::u8() {
  if (data_.empty()) return std::nullopt;
  const std::uint8_t v = data_[0];
  data_ = data_.subspan(1);
  return v;
}

std::optional<std::uint32_t> PacketReader::u32() {
  if (data_.size() < 4) return std::nullopt;
  // The most significant byte comes first: 00 00 01 02 reads as 258. Each byte is widened to 32
  // unsigned bits before the shift, since a plain byte would be promoted to a signed int.
  const std::uint32_t v = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) |
                          (std::uint32_t{data_[2]} << 8) | std::uint32_t{data_[3]};
  data_ = data_.subspan(4);
  return v;
}

std::optional<std::uint64_t> PacketReader::u64() {
  const auto high = u32();
  if (!high) return std::nullopt;
  // If only the upper half is there, its four bytes stay consumed. The parsers here give up on the
  // first missing value, so they never read on from that position.
  const auto low = u32();
  if (!low) return std::nullopt;
  return (std::uint64_t{*high} << 32) | *low;
}

// The result points into the data being read and is valid only as long as that is; string() makes
// a copy.
std::optional<std::span<const std::uint8_t>> PacketReader::bytes() {
  auto saved = data_;
  const auto length = u32();
  // The length is compared with what is left before anything is cut off, because first and subspan
  // don't check. On failure the position returns to before the length field.
  if (!length || *length > data_.size()) {
    data_ = saved;
    return std::nullopt;
  }
  auto out = data_.first(*length);
  data_ = data_.subspan(*length);
  return out;
}

std::optional<std::string> PacketReader::string() {
  const auto data = bytes();
  if (!data) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

// --- PacketWriter ------------------------------------------------------------------------

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  body_.insert(body_.end(), b, b + 4);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view text) {
  return bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

PacketWriter& PacketWriter::bytes(std::span<const std::uint8_t> data) {
  u32(static_cast<std::uint32_t>(data.size()));
  return raw(data);
}

PacketWriter& PacketWriter::raw(std::span<const std::uint8_t> data) {
  body_.insert(body_.end(), data.begin(), data.end());
  return *this;
}

// --- framing -----------------------------------------------------------------------------

namespace {

// The length counts the type byte, the id if there is one, and the body, but not its own four
// bytes: a request with a 10-byte body carries 1 + 4 + 10 = 15.
Bytes header(PacketType type, std::optional<std::uint32_t> id, std::size_t body_size) {
  PacketWriter w;
  const std::size_t length = 1 + (id ? 4 : 0) + body_size;
  w.u32(static_cast<std::uint32_t>(length)).u8(static_cast<std::uint8_t>(type));
  if (id) w.u32(*id);
  return w.take();
}

Bytes frame(PacketType type, std::optional<std::uint32_t> id, std::span<const std::uint8_t> body) {
  Bytes out = header(type, id, body.size());
  out.reserve(out.size() + body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Buffers of received packets from this length on wait for reuse once released (up to
// kKeptPacketBuffers of them: more than a transfer keeps requests in flight).
constexpr std::size_t kReusedPacketBuffer = 64 * 1024;
constexpr std::size_t kKeptPacketBuffers = 24;

// The free list runs from the oldest release to the newest, each buffer with its size. Packets may
// be released on different threads, hence the mutex.
struct PacketBufferPool {
  std::mutex mutex;
  std::deque<std::pair<void*, std::size_t>> free;
};

// Never destroyed: packets may still be released while the program ends.
PacketBufferPool& packet_buffer_pool() {
  static auto* pool = new PacketBufferPool;
  return *pool;
}

}  // namespace

namespace detail {

void* packet_buffer_allocate(std::size_t size) {
  if (size >= kReusedPacketBuffer) {
    auto& pool = packet_buffer_pool();
    std::lock_guard lock(pool.mutex);
    // The search starts at the newest buffer and takes only an exact match in size, so the size
    // given at the later release is again the true one.
    for (auto it = pool.free.rbegin(); it != pool.free.rend(); ++it) {
      if (it->second == size) {
        void* buffer = it->first;
        // base() of a reverse iterator points one element past the one it denotes, so the iterator
        // is advanced first to erase the element found.
        pool.free.erase(std::next(it).base());
        return buffer;
      }
    }
  }
  return ::operator new(size);
}

// The size must be the one used to allocate: it decides between the pool and a plain delete, and
// it is what a later allocation is matched against.
void packet_buffer_release(void* buffer, std::size_t size) {
  if (size < kReusedPacketBuffer) {
    ::operator delete(buffer);
    return;
  }
  // The buffer that has to go is only noted under the lock and freed after it, which keeps the
  // lock short. With nothing to drop the pointer stays null, and deleting null does nothing.
  void* dropped = nullptr;
  {
    auto& pool = packet_buffer_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.free.size() == kKeptPacketBuffers) {
      // The oldest kept buffer (of a length no longer asked for, most likely) makes room.
      dropped = pool.free.front().first;
      pool.free.pop_front();
    }
    pool.free.emplace_back(buffer, size);
  }
  ::operator delete(dropped);
}

}  // namespace detail

// Only the header is built. body_size is counted in its length, so the caller must send exactly
// that many bytes right after it.
Bytes request_header(PacketType type, std::uint32_t id, std::size_t body_size) {
  return header(type, id, body_size);
}

Bytes frame_packet(PacketType type, std::span<const std::uint8_t> body) {
  return frame(type, std::nullopt, body);
}

Bytes frame_request(PacketType type, std::uint32_t id, std::span<const std::uint8_t> body) {
  return frame(type, id, body);
}

// Where the next received bytes belong: the rest of the header, or else the rest of the packet.
// The caller writes at most this many bytes and then calls commit with the number written. An
// empty span means that the framer has failed, as a packet has at least one byte.
std::span<std::uint8_t> PacketFramer::space() {
  if (error_) return {};
  if (header_have_ < sizeof header_) {
    return std::span(header_).subspan(header_have_);
  }
  return std::span(packet_).subspan(packet_have_);
}

void PacketFramer::commit(std::size_t n) {
  if (error_ || n == 0) return;
  if (header_have_ < sizeof header_) {
    header_have_ += n;
    if (header_have_ < sizeof header_) return;
    const std::uint32_t length = *PacketReader(header_).u32();
    // A length of 0 would leave no room for the type byte. The upper limit is tested before the
    // resize, so a number sent by the server can't force a huge allocation.
    if (length < 1 || length > max_length_) {
      error_ = fmt::format("The server sent a packet of {} bytes", length);
      return;
    }
    packet_.resize(length);
    packet_have_ = 0;
    return;
  }
  packet_have_ += n;
  if (packet_have_ < packet_.size()) return;
  RawPacket packet;
  packet.type = packet_[0];
  // The type byte stays at the front of the bytes, so the body begins at index 1.
  packet.bytes = std::move(packet_);
  ready_.push_back(std::move(packet));
  packet_ = PacketBytes();
  // Brings the framer back to reading a header; packet_have_ is reset once the next length is
  // known.
  header_have_ = 0;
}

// Copies received data of any size into place. Nine bytes of one packet plus one more go in as 4
// for the header, 5 for the packet and 1 for the next header.
void PacketFramer::feed(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto space = this->space();
    // After an error the boundaries between packets are lost, so the remaining data is dropped.
    if (space.empty()) return;
    const auto n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    commit(n);
    data = data.subspan(n);
  }
}

// Packets completed before an error are handed out first; then the error is returned on every
// call. An empty optional means that more data is needed.
std::optional<std::expected<RawPacket, std::string>> PacketFramer::next() {
  if (!ready_.empty()) {
    auto packet = std::move(ready_.front());
    ready_.pop_front();
    return packet;
  }
  if (error_) return std::unexpected(*error_);
  return std::nullopt;
}

// --- replies -----------------------------------------------------------------------------

std::optional<VersionReply> parse_version(std::span<const std::uint8_t> payload) {
  PacketReader r(payload);
  VersionReply reply;
  const auto version = r.u32();
  if (!version) return std::nullopt;
  reply.version = *version;
  // Extensions are pairs of name and data up to the end of the payload; half a pair makes the
  // whole reply invalid.
  while (!r.at_end()) {
    auto name = r.string();
    auto data = r.string();
    if (!name || !data) return std::nullopt;
    reply.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return reply;
}

std::optional<StatusReply> parse_status(std::span<const std::uint8_t> body) {
  PacketReader r(body);
  StatusReply reply;
  const auto code = r.u32();
  if (!code) return std::nullopt;
  reply.code = *code;
  // A reply may end after the code or after the message, and the fields not sent stay empty. One
  // that is begun but cut short is an error.
  if (r.at_end()) return reply;
  auto message = r.string();
  if (!message) return std::nullopt;
  reply.message = std::move(*message);
  if (r.at_end()) return reply;
  auto language = r.string();
  if (!language) return std::nullopt;
  reply.language = std::move(*language);
  return reply;
}

std::optional<FileAttributes> read_attributes(PacketReader& reader) {
  const auto flags = reader.u32();
  if (!flags) return std::nullopt;
  constexpr std::uint32_t kKnown =
      kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;
  // An unknown flag may stand for a field of unknown length, after which nothing further could be
  // located, so the attributes are refused as a whole. The known fields follow in the fixed order
  // read below.
  if ((*flags & ~kKnown) != 0) return std::nullopt;
  FileAttributes a;
  if (*flags & kAttrSize) {
    a.size = reader.u64();
    if (!a.size) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    a.uid = reader.u32();
    a.gid = reader.u32();
    if (!a.uid || !a.gid) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    a.permissions = reader.u32();
    if (!a.permissions) return std::nullopt;
  }
  if (*flags & kAttrAcModTime) {
    a.atime = reader.u32();
    a.mtime = reader.u32();
    if (!a.atime || !a.mtime) return std::nullopt;
  }
  if (*flags & kAttrExtended) {
    const auto count = reader.u32();
    if (!count) return std::nullopt;
    // A false count can't keep this loop going: each round uses up at least the 8 bytes of two
    // length fields or fails.
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = reader.string();
      auto data = reader.string();
      if (!type || !data) return std::nullopt;
      a.extended.emplace_back(std::move(*type), std::move(*data));
    }
  }
  return a;
}

// Works out the flags first, as they precede the fields on the wire. Ids and times travel in
// pairs, so a uid without a gid, or an mtime without an atime, is left out.
void write_attributes(PacketWriter& writer, const FileAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  if (!a.extended.empty()) flags |= kAttrExtended;
  writer.u32(flags);
  if (flags & kAttrSize) writer.u64(*a.size);
  if (flags & kAttrUidGid) writer.u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) writer.u32(*a.permissions);
  if (flags & kAttrAcModTime) writer.u32(*a.atime).u32(*a.mtime);
  if (flags & kAttrExtended) {
    writer.u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) writer.string(type).string(data);
  }
}

std::optional<std::vector<NameEntry>> parse_name(std::span<const std::uint8_t> body) {
  PacketReader r(body);
  const auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<NameEntry> entries;
  // Every entry takes at least 12 bytes, which bounds what a lying count can reserve.
  entries.reserve(std::min<std::size_t>(*count, r.remaining() / 12));
  // A count of a million with 1200 bytes left reserves 100 places, and the loop fails at the first
  // entry that isn't there. One bad entry discards the whole reply, since the start of the next is
  // then unknown.
  for (std::uint32_t i = 0; i < *count; ++i) {
    NameEntry entry;
    auto filename = r.string();
    auto longname = r.string();
    if (!filename || !longname) return std::nullopt;
    auto attributes = read_attributes(r);
    if (!attributes) return std::nullopt;
    entry.filename = std::move(*filename);
    entry.longname = std::move(*longname);
    entry.attributes = std::move(*attributes);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<SftpLimits> parse_limits(std::span<const std::uint8_t> body) {
  PacketReader r(body);
  SftpLimits limits;
  auto packet = r.u64();
  auto read = r.u64();
  auto write = r.u64();
  auto handles = r.u64();
  // All four numbers must be present; bytes after them are ignored.
  if (!packet || !read || !write || !handles) return std::nullopt;
  limits.max_packet_length = *packet;
  limits.max_read_length = *read;
  limits.max_write_length = *write;
  limits.max_open_handles = *handles;
  return limits;
}

}  // namespace quillon::engine::sftp
