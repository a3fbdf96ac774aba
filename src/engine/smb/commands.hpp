#pragma once
// The SMB2 commands the client sends after sign-in, each a request body built here and sent
// through smb_request or smb_exchange with the tree id of its share: connecting to a share
// (with a per-session cache of tree ids), opening, reading, writing, changing and closing
// files and folders, and a request-and-answer exchange on a named pipe. Offsets marked "from
// the header" count from the first byte of the SMB2 header.
#include <array>
#include <cstdint>
#include <string_view>

#include "engine/smb/message.hpp"

namespace quillon::engine::smb {

// The persistent and the volatile half of a handle, as CREATE gave it.
using FileId = std::array<std::uint8_t, 16>;

// SET_INFO file information classes in use.
inline constexpr std::uint8_t kFileBasicInformation = 4;
inline constexpr std::uint8_t kFileRenameInformation = 10;
inline constexpr std::uint8_t kFileDispositionInformation = 13;

// CREATE arguments of each use.
struct CreateArgs {
  std::uint32_t desired_access = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t create_disposition = 0;
  std::uint32_t create_options = 0;
};
namespace create {
inline constexpr CreateArgs kOpenPipe{0x0012019F, 0, 1, 0};
inline constexpr CreateArgs kListFolder{0x00100081, 0, 1, 0x1};
inline constexpr CreateArgs kMakeFolder{0x00100080, 0x10, 2, 0x1};
inline constexpr CreateArgs kOpenForRename{0x00110080, 0, 1, 0};
inline constexpr CreateArgs kDeleteFolder{0x00110080, 0, 1, 0x1};
inline constexpr CreateArgs kDeleteFile{0x00110080, 0, 1, 0x40};
inline constexpr CreateArgs kDownload{0x00100081, 0, 1, 0x40};
inline constexpr CreateArgs kUpload{0x0012019F, 0x80, 5, 0x40};
}  // namespace create

struct CreateReply {
  FileId file_id{};
  Bytes body;  // the whole reply body (LastWriteTime at 24, EndofFile at 48)
};

// The data of a READ reply, left in the message it came in so that a large chunk is never
// copied; empty at the end of a file.
struct SmbReadData {
  Bytes message;
  std::size_t offset = 0;
  std::size_t length = 0;
  ByteSpan bytes() const { return ByteSpan(message).subspan(offset, length); }
  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
};

// Request bodies.
Bytes smb_tree_connect_body(std::string_view host, std::string_view share);
Bytes smb_create_body(std::string_view path, const CreateArgs& args);
Bytes smb_close_body(const FileId& file);
Bytes smb_read_body(const FileId& file, std::uint64_t offset, std::uint32_t length);
// The 48 bytes of a WRITE request before its `length` bytes of data.
Bytes smb_write_head(const FileId& file, std::uint64_t offset, std::uint32_t length);
Bytes smb_set_info_body(const FileId& file, std::uint8_t info_class, ByteSpan buffer);
Bytes smb_query_directory_body(const FileId& file, bool restart);
// The four-byte body of LOGOFF, TREE_DISCONNECT and ECHO.
Bytes smb_empty_body();

// The data of a READ reply; "the server's reply is truncated" when it lies outside the
// message or overlaps the header and the reply's fixed part.
SmbResult<ByteSpan> smb_read_reply_data(const SmbReply& reply);

// What a READ reply gives for a READ of `length` bytes, as smb_read checks it.
SmbResult<SmbReadData> smb_read_result(SmbReply reply, std::uint32_t length);
// The count a WRITE reply says was written, as smb_write checks it.
SmbResult<std::uint32_t> smb_write_result(const SmbReply& reply);

// The tree id of the share (answered from the session's cache when it is connected already).
// Fault "the share ... requires SMB encryption, which Quillon doesn't support yet" for a
// share that asks for encryption (disconnected again first).
SmbTask<std::uint32_t> smb_tree_connect(SmbSession& session, std::string_view share);
// Opens `path` (backslash-separated, inside the share; empty for the share's top folder).
SmbTask<CreateReply> smb_create(SmbSession& session, std::uint32_t tree_id, std::string_view path,
                                const CreateArgs& args);
SmbTask<void> smb_close(SmbSession& session, std::uint32_t tree_id, const FileId& file);
// ECHO: asks the server whether the connection still stands.
SmbTask<void> smb_echo(SmbSession& session);
// Makes every missing folder of `inner` in `share`; an existing folder on the way is accepted,
// an existing final folder is a collision. `refused`, where not null, is set to the part of
// `inner` down to the folder that failed.
SmbTask<void> smb_make_folders(SmbSession& session, std::string_view share, std::string_view inner,
                               std::string_view* refused);
// Up to `length` bytes at `offset` (fewer when the credits allow fewer); empty at the end.
// Fault "the server sent more data than was asked for" for a longer reply. The reply is read
// into `space` (a chunk's buffer used again), the data left in it.
SmbTask<SmbReadData> smb_read(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                              std::uint64_t offset, std::uint32_t length, Bytes space = {});
// Writes `data` at `offset`; gives the count the server wrote. Callers keep `data` within
// smb_credit_limited_length.
SmbTask<std::uint32_t> smb_write(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                                 std::uint64_t offset, ByteSpan data);
SmbTask<void> smb_set_info(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                           std::uint8_t info_class, ByteSpan buffer);
// Writes a request to an open pipe and reads the whole answer (at most about 4 MiB).
SmbTask<Bytes> smb_pipe_transact(SmbSession& session, std::uint32_t tree_id, const FileId& pipe,
                                 ByteSpan request);

}  // namespace quillon::engine::smb
