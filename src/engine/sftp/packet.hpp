#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): packet types, status codes,
// the readers and writers of packet fields, the framing of the byte stream of the session
// channel into packets, and the replies the client decodes (VERSION, STATUS, NAME with its
// attributes, and the "limits@openssh.com" reply).
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::engine::sftp {

using Bytes = std::vector<std::uint8_t>;

namespace detail {
void* packet_buffer_allocate(std::size_t size);
void packet_buffer_release(void* buffer, std::size_t size);
}  // namespace detail

// The allocator of received packets. A download receives one READ reply of up to 256 KiB after
// another: their buffers are not zero-filled (the channel's bytes fill them before anyone reads
// them), and a released one waits for the next packet of its length, which spares a fresh
// mapping of the memory and its page faults for each reply.
template <class T>
struct PacketAllocator {
  using value_type = T;
  PacketAllocator() = default;
  template <class U>
  PacketAllocator(const PacketAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(detail::packet_buffer_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { detail::packet_buffer_release(p, n * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const PacketAllocator<U>&) const {
    return true;
  }
};
using PacketBytes = std::vector<std::uint8_t, PacketAllocator<std::uint8_t>>;

// The SFTP protocol version the client speaks.
inline constexpr std::uint32_t kSftpVersion = 3;

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Status codes of a STATUS reply.
enum class StatusCode : std::uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};

// The name of a status code as error texts show it ("No such file", "Permission denied",
// ...); "Status " and the number for a code this version does not define.
std::string status_code_name(std::uint32_t code);

// Reads the fields of one packet body; every read checks the remaining length and gives
// nothing rather than reading past the end.
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A length-prefixed string as raw bytes.
  std::optional<std::span<const std::uint8_t>> bytes();
  // A length-prefixed string as text (not checked for UTF-8).
  std::optional<std::string> string();

  std::size_t remaining() const { return data_.size(); }
  bool at_end() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

// Appends the fields of one packet body.
class PacketWriter {
 public:
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view text);
  PacketWriter& bytes(std::span<const std::uint8_t> data);
  // Appends raw bytes without a length.
  PacketWriter& raw(std::span<const std::uint8_t> data);

  const Bytes& body() const { return body_; }
  Bytes take() { return std::move(body_); }

 private:
  Bytes body_;
};

// The whole packet on the wire: length, type, and (for every type but INIT and VERSION) the
// request id ahead of the body.
Bytes frame_packet(PacketType type, std::span<const std::uint8_t> body);
Bytes frame_request(PacketType type, std::uint32_t id, std::span<const std::uint8_t> body);
// What goes ahead of a request's body of `body_size` bytes (length, type, id), for a body that
// is sent as it is.
Bytes request_header(PacketType type, std::uint32_t id, std::size_t body_size);

// One packet as it came off the channel: its type byte and everything after it.
struct RawPacket {
  std::uint8_t type = 0;
  PacketBytes bytes;  // the type byte first
  std::span<const std::uint8_t> payload() const { return std::span(bytes).subspan(1); }
};

// Cuts the byte stream of the channel into packets. The reader writes the stream straight
// into `space()` (the rest of the length field, then the rest of the packet) and commits what
// it wrote, so a packet's bytes are copied once on their way in; `feed` does the same from a
// buffer. A length below 1 or above the limit is an error after which the stream cannot be
// read any further.
class PacketFramer {
 public:
  explicit PacketFramer(std::uint32_t max_packet_length) : max_length_(max_packet_length) {}

  // Where the next bytes of the stream go; empty after an error.
  std::span<std::uint8_t> space();
  // Takes `n` bytes written at the start of `space()`.
  void commit(std::size_t n);
  void feed(std::span<const std::uint8_t> data);
  // The next complete packet, nothing while none is complete, or the error text.
  std::optional<std::expected<RawPacket, std::string>> next();


 private:
  std::uint8_t header_[4] = {};
  std::size_t header_have_ = 0;
  PacketBytes packet_;
  std::size_t packet_have_ = 0;
  std::deque<RawPacket> ready_;
  std::optional<std::string> error_;
  std::uint32_t max_length_;
};

// The server's VERSION packet: its version and its extensions in the order sent.
struct VersionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
std::optional<VersionReply> parse_version(std::span<const std::uint8_t> payload);

// A STATUS reply (the body after the request id). Servers that leave out the message and
// language tag, as some do, give empty texts.
struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
  std::string language;
};
std::optional<StatusReply> parse_status(std::span<const std::uint8_t> body);

// File attributes; each field is present when its flag was set.
struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// Reads an ATTRS structure. Flag bits that version 3 does not define make it fail.
std::optional<FileAttributes> read_attributes(PacketReader& reader);
// Writes an ATTRS structure with the flags of the fields present.
void write_attributes(PacketWriter& writer, const FileAttributes& attributes);

// One entry of a NAME reply.
struct NameEntry {
  std::string filename;
  std::string longname;
  FileAttributes attributes;
};
std::optional<std::vector<NameEntry>> parse_name(std::span<const std::uint8_t> body);

// The reply to "limits@openssh.com": four 64-bit numbers, 0 meaning no limit.
struct SftpLimits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;

  friend bool operator==(const SftpLimits&, const SftpLimits&) = default;
};
std::optional<SftpLimits> parse_limits(std::span<const std::uint8_t> body);

}  // namespace quillon::engine::sftp
