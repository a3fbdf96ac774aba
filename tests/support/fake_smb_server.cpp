#include "support/fake_smb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "engine/smb/commands.hpp"
#include "engine/smb/error.hpp"
#include "engine/smb/message.hpp"

namespace quillon::test {

namespace smb = engine::smb;
using smb::le16;
using smb::le32;
using smb::le64;
using smb::put_bytes;
using smb::put_u16;
using smb::put_u32;
using smb::put_u64;
using smb::put_u8;
using smb::put_zeros;

namespace {

constexpr std::uint64_t kSessionId = 0x0000AB0000000001ULL;
constexpr std::uint32_t kTreeId = 1;
constexpr std::uint32_t kNotSupported = 0xC00000BB;
constexpr std::uint32_t kCapLargeMtu = 0x4;
constexpr std::uint32_t kIoSize = 1 << 20;

// Waits until the descriptor can be read; false when the server stops first.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
  }
  return false;
}

bool read_exactly(int fd, std::uint8_t* out, std::size_t size, const std::atomic<bool>& stop) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_readable(fd, stop)) return false;
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, ByteSpan bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes create_body(std::uint64_t size, bool folder) {
  Bytes body;
  put_u16(body, 89);
  put_u8(body, 0);
  put_u8(body, 0);
  put_u32(body, 1);                      // opened
  put_zeros(body, 8);                    // creation time
  put_zeros(body, 8);                    // access time
  put_u64(body, 133000000000000000ULL);  // last write time
  put_zeros(body, 8);                    // change time
  put_u64(body, size);                   // allocation size
  put_u64(body, size);                   // end of file
  put_u32(body, folder ? 0x10 : 0x80);   // attributes
  put_u32(body, 0);
  put_bytes(body, Bytes(16, 0x5F));  // file id
  put_u32(body, 0);                  // no create contexts
  put_u32(body, 0);
  put_u8(body, 0);
  return body;
}

}  // namespace

std::uint16_t FakeSmbRequest::command() const { return le16(message, 12); }
std::uint64_t FakeSmbRequest::message_id() const { return le64(message, 24); }
ByteSpan FakeSmbRequest::body() const { return ByteSpan(message).subspan(smb::kHeaderSize); }
std::uint64_t FakeSmbRequest::read_offset() const { return le64(body(), 8); }
std::uint32_t FakeSmbRequest::read_length() const { return le32(body(), 4); }

Bytes FakeSmbServer::reply(const FakeSmbRequest& request, std::uint32_t status, ByteSpan body,
                           std::uint16_t credits) {
  Bytes m =
      smb::smb_request_header(request.command(), 0, request.message_id(), kTreeId, kSessionId);
  smb::set_u32(m, 8, status);
  smb::set_u16(m, 14, credits);
  smb::set_u32(m, 16, smb::kFlagServerToRedir);
  put_bytes(m, body);
  return m;
}

Bytes FakeSmbServer::frame(ByteSpan message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  put_bytes(out, message);
  return out;
}

Bytes FakeSmbServer::negotiate_body(std::uint16_t dialect, std::uint32_t capabilities,
                                    std::uint32_t max_read, std::uint32_t max_write) {
  Bytes body;
  put_u16(body, 65);
  put_u16(body, 1);  // signing enabled, not required
  put_u16(body, dialect);
  put_u16(body, 0);
  put_zeros(body, 16);  // server guid
  put_u32(body, capabilities);
  put_u32(body, 8 << 20);  // max transact
  put_u32(body, max_read);
  put_u32(body, max_write);
  put_zeros(body, 16);  // system time, start time
  put_u16(body, 0);     // no security buffer
  put_u16(body, 0);
  put_u32(body, 0);
  put_u8(body, 0);
  return body;
}

Bytes FakeSmbServer::ntlm_challenge(std::uint16_t info_length, std::uint32_t info_offset) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put_u32(m, 2);
  put_u16(m, 0);  // empty target name
  put_u16(m, 0);
  put_u32(m, 56);
  put_u32(m, 0xE2898215);
  put_bytes(m, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  put_zeros(m, 8);
  put_u16(m, info_length);
  put_u16(m, info_length);
  put_u32(m, info_offset);
  put_zeros(m, 8);
  put_zeros(m, 4);  // MsvAvEOL
  return m;
}

Bytes FakeSmbServer::session_setup_body(ByteSpan token, std::uint16_t session_flags) {
  Bytes body;
  put_u16(body, 9);
  put_u16(body, session_flags);
  put_u16(body, token.empty() ? 0 : smb::kHeaderSize + 8);
  put_u16(body, static_cast<std::uint16_t>(token.size()));
  put_bytes(body, token);
  if (token.empty()) put_u8(body, 0);
  return body;
}

Bytes FakeSmbServer::error_body() { return Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes FakeSmbServer::read_body(ByteSpan data, std::uint8_t data_offset) {
  Bytes body;
  put_u16(body, 17);
  put_u8(body, data_offset);
  put_u8(body, 0);
  put_u32(body, static_cast<std::uint32_t>(data.size()));
  put_u32(body, 0);
  put_u32(body, 0);
  put_bytes(body, data);
  if (data.empty()) put_u8(body, 0);
  return body;
}

Bytes FakeSmbServer::directory_entry(std::u16string_view name, std::uint32_t next,
                                     std::optional<std::uint32_t> name_length) {
  Bytes entry;
  put_u32(entry, next);
  put_u32(entry, 0);                      // file index
  put_zeros(entry, 16);                   // creation, access times
  put_u64(entry, 133000000000000000ULL);  // last write time
  put_zeros(entry, 8);                    // change time
  put_u64(entry, 100);                    // end of file
  put_u64(entry, 4096);                   // allocation size
  put_u32(entry, 0x80);                   // attributes
  put_u32(entry, name_length.value_or(static_cast<std::uint32_t>(name.size() * 2)));
  for (const char16_t c : name) put_u16(entry, static_cast<std::uint16_t>(c));
  if (next > entry.size()) entry.resize(next, 0);
  return entry;
}

FakeSmbServer::FakeSmbServer(FakeSmbScript script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the fake SMB server could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeSmbServer::~FakeSmbServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::uint16_t> FakeSmbServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeSmbServer::serve() {
  for (int connection = 0; wait_readable(listener_, stop_); ++connection) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd, connection);
    ::close(fd);
  }
}

void FakeSmbServer::serve_connection(int fd, int connection) {
  std::size_t listing_at = 0;
  for (;;) {
    std::uint8_t prefix[4];
    if (!read_exactly(fd, prefix, 4, stop_)) return;
    const std::size_t length = (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
    FakeSmbRequest request{Bytes(length, 0), connection};
    if (length < smb::kHeaderSize || !read_exactly(fd, request.message.data(), length, stop_)) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(request.command());
    }
    std::optional<FakeSmbAction> action;
    if (script_.hook) action = script_.hook(request);
    if (!action) action = answer(request, listing_at);
    for (const auto& bytes : action->raw) {
      if (!write_all(fd, bytes)) return;
    }
    if (action->hang_up) return;
  }
}

std::optional<FakeSmbAction> FakeSmbServer::answer(const FakeSmbRequest& request,
                                                   std::size_t& listing_at) {
  namespace command = smb::command;
  std::uint32_t status = smb::status::kSuccess;
  Bytes body;
  switch (request.command()) {
    case command::kNegotiate:
      body = negotiate_body(smb::dialect::kSmb210, kCapLargeMtu, kIoSize, kIoSize);
      break;
    case command::kSessionSetup:
      // The first request carries NTLM's NEGOTIATE_MESSAGE (session id still 0).
      if (le64(request.message, 40) == 0) {
        status = smb::status::kMoreProcessingRequired;
        body = session_setup_body(ntlm_challenge());
      } else {
        body = session_setup_body({});
      }
      break;
    case command::kTreeConnect:
      put_u16(body, 16);
      put_u8(body, 1);  // disk
      put_u8(body, 0);
      put_u32(body, 0);  // share flags
      put_u32(body, 0);  // capabilities
      put_u32(body, 0x001F01FF);
      break;
    case command::kCreate: {
      const bool folder = (le32(request.body(), 40) & 0x1) != 0;  // FILE_DIRECTORY_FILE
      body = create_body(folder ? 0 : script_.file.size(), folder);
      break;
    }
    case command::kRead: {
      const std::uint64_t offset = request.read_offset();
      if (offset >= script_.file.size()) {
        status = smb::status::kEndOfFile;
        body = error_body();
        break;
      }
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(request.read_length(), script_.file.size() - offset));
      body = read_body(ByteSpan(script_.file).subspan(offset, take));
      break;
    }
    case command::kQueryDirectory:
      if (listing_at < script_.listing.size()) {
        const Bytes& buffer = script_.listing[listing_at++];
        put_u16(body, 9);
        put_u16(body, smb::kHeaderSize + 8);
        put_u32(body, static_cast<std::uint32_t>(buffer.size()));
        put_bytes(body, buffer);
      } else {
        status = smb::status::kNoMoreFiles;
        body = error_body();
      }
      break;
    case command::kClose:
      put_u16(body, 60);
      put_zeros(body, 58);
      break;
    case command::kLogoff:
    case command::kTreeDisconnect:
      body = smb::smb_empty_body();
      break;
    default:
      status = kNotSupported;
      body = error_body();
  }
  FakeSmbAction action;
  action.raw.push_back(frame(reply(request, status, body, script_.credits)));
  return action;
}

}  // namespace quillon::test
