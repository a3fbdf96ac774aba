#pragma once
// The SFTP version 3 client over the session channel of an SSH connection. One task per
// client (on the SSH session's strand) reads the channel, cuts it into packets and hands each
// reply to the request with its id; requests are written in the order they are made, so
// several may be in flight at once. Every request waits for its reply under the client's own
// request time-out. Dropping the last handle ends the client: outstanding requests fail and
// the channel is closed.
//
// The requests of connect are built in (INIT and VERSION, REALPATH, CLOSE, EXTENDED and the
// "limits@openssh.com" request); other requests go through `request` with their body.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sftp/packet.hpp"
#include "engine/sftp/ssh_session.hpp"

struct ssh_channel_struct;  // libssh's channel; ssh_channel is a pointer to it

namespace quillon::engine::sftp {

// An error of the SFTP client.
struct SftpError {
  enum class Kind : std::uint8_t {
    Status,               // the server answered with a STATUS other than OK
    Io,                   // the channel or the SSH session failed or ended
    Timeout,              // no reply within the client's request time-out
    LimitExceeded,        // the request breaks a limit the server announced
    UnexpectedPacket,     // a reply of a type the request does not take
    UnexpectedBehaviour,  // a reply the client cannot read
  };
  Kind kind = Kind::Io;
  std::uint32_t status = 0;  // Status: the status code
  std::string message;       // Status: the server's message; otherwise the detail

  // "No such file: <message>", "I/O: <detail>", "Timeout", "Limit exceeded: <detail>",
  // "Unexpected packet", or the detail alone.
  std::string text() const;
  // A status whose message says no more than the code's own name ("Failure"), or nothing.
  bool message_is_bare() const;
};

template <class T>
using SftpResult = std::expected<T, SftpError>;

// One reply: its type and its body after the request id.
struct SftpReply {
  PacketType type = PacketType::Status;
  PacketBytes bytes;  // the body from `offset` on: a reply keeps the packet it came in
  std::size_t offset = 0;
  std::span<const std::uint8_t> body() const { return std::span(bytes).subspan(offset); }
};

// A reply that must be STATUS OK: success, the status as an error, or an unexpected packet.
SftpResult<void> expect_status_ok(const SftpReply& reply);
// The error for a reply of the wrong type: its STATUS, else an unexpected packet.
SftpError unexpected_reply(const SftpReply& reply);

struct SftpClientSettings {
  std::chrono::seconds request_timeout{86400};
  // The bytes the server may send ahead of what the client has read (the channel's window):
  // at least the replies of the requests a transfer keeps in flight.
  std::size_t receive_window = 1280000;
};

namespace detail {
class SftpCore;
}

class SftpClient;
using SftpSessionHandle = std::shared_ptr<SftpClient>;

class SftpClient {
 public:
  // Starts the client on a channel whose "sftp" subsystem runs (the client takes the channel
  // over): sends INIT and waits for the server's VERSION.
  static boost::asio::awaitable<SftpResult<SftpSessionHandle>> start(SshSessionHandle ssh,
                                                                     ssh_channel_struct* channel,
                                                                     SftpClientSettings settings);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // The server's protocol version and its extensions, in the order of its VERSION packet.
  std::uint32_t version() const;
  const std::vector<std::pair<std::string, std::string>>& extensions() const;
  // The data of an extension the server announced; nothing when it did not.
  std::optional<std::string_view> extension(std::string_view name) const;

  // The limits the client keeps to (0: none). A request whose packet is longer than the
  // packet limit fails with LimitExceeded before it is sent.
  SftpLimits limits() const;
  void set_limits(const SftpLimits& limits);
  // Replaces the settings' receive window, from the next read of the channel on.
  void set_receive_window(std::size_t bytes);

  // Sends a request with the next id and the given body and waits for its reply. (The
  // requests take their arguments by value: they may run after the caller's objects are gone.)
  boost::asio::awaitable<SftpResult<SftpReply>> request(PacketType type, Bytes body);
  // EXTENDED: the request name, then `data` as it stands.
  boost::asio::awaitable<SftpResult<SftpReply>> extended(std::string name, Bytes data);
  // REALPATH: the file name of the first entry of the NAME reply; empty when it has none.
  boost::asio::awaitable<SftpResult<std::string>> realpath(std::string path);
  // "limits@openssh.com".
  boost::asio::awaitable<SftpResult<SftpLimits>> query_limits();
  // CLOSE of an open file or folder handle.
  boost::asio::awaitable<SftpResult<void>> close_handle(std::string handle);

  // Ends the client now: outstanding and later requests fail, the channel is closed.
  boost::asio::awaitable<void> close();
  // True once the client has ended (closed, or its channel or SSH session failed).
  bool is_closed() const;

  const SshSessionHandle& ssh() const;

 private:
  explicit SftpClient(std::shared_ptr<detail::SftpCore> core);
  std::shared_ptr<detail::SftpCore> core_;
};

}  // namespace quillon::engine::sftp
