#include "engine/smb/commands.hpp"

#include "core/unicode.hpp"
#include "core/utf16.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::uint32_t kShareFlagEncrypt = 0x8;
constexpr std::uint32_t kPipeReadLength = kCreditUnit;
constexpr std::size_t kMaxPipeAnswer = 4 * 1024 * 1024;

void put_file_id(Bytes& out, const FileId& file) { put_bytes(out, file); }

}  // namespace

Bytes smb_empty_body() {
  Bytes out;
  put_u16(out, 4);
  put_u16(out, 0);
  return out;
}

Bytes smb_tree_connect_body(std::string_view host, std::string_view share) {
  const Bytes path = core::utf8_to_utf16le("\\\\" + std::string(host) + "\\" + std::string(share));
  Bytes out;
  put_u16(out, 9);
  put_u16(out, 0);
  put_u16(out, kHeaderSize + 8);
  put_u16(out, static_cast<std::uint16_t>(path.size()));
  put_bytes(out, path);
  return out;
}

Bytes smb_create_body(std::string_view path, const CreateArgs& args) {
  const Bytes name = core::utf8_to_utf16le(path);
  Bytes out;
  put_u16(out, 57);
  put_u8(out, 0);   // security flags
  put_u8(out, 0);   // no oplock
  put_u32(out, 2);  // impersonation
  put_u64(out, 0);
  put_u64(out, 0);
  put_u32(out, args.desired_access);
  put_u32(out, args.file_attributes);
  put_u32(out, 7);  // share read, write and delete
  put_u32(out, args.create_disposition);
  put_u32(out, args.create_options);
  put_u16(out, kHeaderSize + 56);
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put_u32(out, 0);  // no create contexts
  put_u32(out, 0);
  if (name.empty()) {
    put_u8(out, 0);  // the share's top folder: an empty name in a one-byte buffer
  } else {
    put_bytes(out, name);
  }
  return out;
}

Bytes smb_close_body(const FileId& file) {
  Bytes out;
  put_u16(out, 24);
  put_u16(out, 0);
  put_u32(out, 0);
  put_file_id(out, file);
  return out;
}

Bytes smb_read_body(const FileId& file, std::uint64_t offset, std::uint32_t length) {
  Bytes out;
  put_u16(out, 49);
  put_u8(out, 0x50);  // padding: data at 80 from the header
  put_u8(out, 0);
  put_u32(out, length);
  put_u64(out, offset);
  put_file_id(out, file);
  put_u32(out, 0);  // minimum count
  put_u32(out, 0);  // channel
  put_u32(out, 0);  // remaining bytes
  put_u16(out, 0);
  put_u16(out, 0);
  put_u8(out, 0);
  return out;
}

Bytes smb_write_head(const FileId& file, std::uint64_t offset, std::uint32_t length) {
  Bytes out;
  put_u16(out, 49);
  put_u16(out, kHeaderSize + 48);
  put_u32(out, length);
  put_u64(out, offset);
  put_file_id(out, file);
  put_u32(out, 0);  // channel
  put_u32(out, 0);  // remaining bytes
  put_u16(out, 0);
  put_u16(out, 0);
  put_u32(out, 0);  // flags
  return out;
}

Bytes smb_set_info_body(const FileId& file, std::uint8_t info_class, ByteSpan buffer) {
  Bytes out;
  put_u16(out, 33);
  put_u8(out, 1);  // file information
  put_u8(out, info_class);
  put_u32(out, static_cast<std::uint32_t>(buffer.size()));
  put_u16(out, kHeaderSize + 32);
  put_u16(out, 0);
  put_u32(out, 0);
  put_file_id(out, file);
  put_bytes(out, buffer);
  return out;
}

Bytes smb_query_directory_body(const FileId& file, bool restart) {
  Bytes out;
  put_u16(out, 33);
  put_u8(out, 1);  // FileDirectoryInformation
  put_u8(out, restart ? 0x01 : 0);
  put_u32(out, 0);
  put_file_id(out, file);
  put_u16(out, kHeaderSize + 32);
  put_u16(out, 2);
  put_u32(out, kCreditUnit);
  put_u16(out, '*');
  return out;
}

SmbResult<ByteSpan> smb_read_reply_data(const SmbReply& reply) {
  const ByteSpan body = reply.body();
  if (body.size() < 8) return truncated();
  const std::uint8_t offset = body[2];
  const std::uint32_t length = le32(body, 4);
  // The data follows the 16 fixed bytes of the reply; an offset into them would hand the
  // header's own bytes over as file data.
  if (length != 0 && offset < kHeaderSize + 16) return truncated();
  if (!fits(offset, length, reply.message.size())) return truncated();
  return ByteSpan(reply.message).subspan(offset, length);
}

SmbTask<std::uint32_t> smb_tree_connect(SmbSession& session, std::string_view share) {
  const std::string key = core::utf8_to_lower(share);
  if (const auto it = session.trees.find(key); it != session.trees.end()) co_return it->second;
  auto reply = co_await smb_exchange(session, command::kTreeConnect, 0,
                                     smb_tree_connect_body(session.host, share), 0);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != status::kSuccess) {
    co_return std::unexpected(SmbError::from_status(reply->status));
  }
  if (reply->body().size() < 8 || reply->message.size() < 40) co_return truncated();
  const std::uint32_t tree_id = le32(reply->message, 36);
  if (le32(reply->body(), 4) & kShareFlagEncrypt) {
    (void)co_await smb_exchange(session, command::kTreeDisconnect, tree_id, smb_empty_body(), 0);
    co_return std::unexpected(
        SmbError::fault("the share " + std::string(share) +
                        " requires SMB encryption, which Quillon doesn't support yet"));
  }
  session.trees[key] = tree_id;
  co_return tree_id;
}

SmbTask<CreateReply> smb_create(SmbSession& session, std::uint32_t tree_id, std::string_view path,
                                const CreateArgs& args) {
  auto body =
      co_await smb_request(session, command::kCreate, tree_id, smb_create_body(path, args), 0);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->size() < 80) co_return truncated();
  CreateReply out;
  std::copy_n(body->begin() + 64, out.file_id.size(), out.file_id.begin());
  out.body = std::move(*body);
  co_return out;
}

SmbTask<void> smb_close(SmbSession& session, std::uint32_t tree_id, const FileId& file) {
  auto done = co_await smb_request(session, command::kClose, tree_id, smb_close_body(file), 0);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return SmbResult<void>{};
}

SmbTask<void> smb_echo(SmbSession& session) {
  auto done = co_await smb_request(session, command::kEcho, 0, smb_empty_body(), 0);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return SmbResult<void>{};
}

SmbResult<SmbReadData> smb_read_result(SmbReply reply, std::uint32_t length) {
  if (reply.status == status::kEndOfFile) return SmbReadData{};
  if (reply.status != status::kSuccess && reply.status != status::kBufferOverflow) {
    return std::unexpected(SmbError::from_status(reply.status));
  }
  const auto data = smb_read_reply_data(reply);
  if (!data) return std::unexpected(data.error());
  if (data->size() > length) {
    // Taking it would write past the chunk asked for and corrupt or lengthen the file.
    return std::unexpected(SmbError::fault("the server sent more data than was asked for"));
  }
  SmbReadData out;
  out.offset = static_cast<std::size_t>(data->data() - reply.message.data());
  out.length = data->size();
  out.message = std::move(reply.message);
  return out;
}

SmbResult<std::uint32_t> smb_write_result(const SmbReply& reply) {
  if (reply.status != status::kSuccess) {
    return std::unexpected(SmbError::from_status(reply.status));
  }
  const ByteSpan body = reply.body();
  if (body.size() < 8) return truncated();
  return le32(body, 4);
}

SmbTask<SmbReadData> smb_read(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                              std::uint64_t offset, std::uint32_t length, Bytes space) {
  // Never ask for more than the credits in hand pay for.
  length = smb_credit_limited_length(session, length);
  auto reply =
      co_await smb_exchange(session, command::kRead, tree_id, smb_read_body(file, offset, length),
                            ByteSpan{}, length, std::move(space));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return smb_read_result(std::move(*reply), length);
}

SmbTask<std::uint32_t> smb_write(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                                 std::uint64_t offset, ByteSpan data) {
  const Bytes head = smb_write_head(file, offset, static_cast<std::uint32_t>(data.size()));
  auto reply = co_await smb_exchange(session, command::kWrite, tree_id, head, data, data.size());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return smb_write_result(*reply);
}

SmbTask<void> smb_set_info(SmbSession& session, std::uint32_t tree_id, const FileId& file,
                           std::uint8_t info_class, ByteSpan buffer) {
  auto done = co_await smb_request(session, command::kSetInfo, tree_id,
                                   smb_set_info_body(file, info_class, buffer), 0);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return SmbResult<void>{};
}

SmbTask<Bytes> smb_pipe_transact(SmbSession& session, std::uint32_t tree_id, const FileId& pipe,
                                 ByteSpan request) {
  auto written = co_await smb_write(session, tree_id, pipe, 0, request);
  if (!written) co_return std::unexpected(std::move(written.error()));
  Bytes answer;
  for (;;) {
    auto reply = co_await smb_exchange(session, command::kRead, tree_id,
                                       smb_read_body(pipe, 0, kPipeReadLength), kPipeReadLength);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != status::kSuccess && reply->status != status::kBufferOverflow) {
      co_return std::unexpected(SmbError::from_status(reply->status));
    }
    const auto data = smb_read_reply_data(*reply);
    if (!data) co_return std::unexpected(data.error());
    answer.insert(answer.end(), data->begin(), data->end());
    if (reply->status == status::kSuccess || answer.size() > kMaxPipeAnswer) co_return answer;
  }
}

}  // namespace quillon::engine::smb
