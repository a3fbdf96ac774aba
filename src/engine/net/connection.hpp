#pragma once
// A connection's transport behind a buffered reader: plain TCP, TLS over TCP, or absent
// while it is being replaced. The FTP control connection lives in one of these, so that
// the TLS upgrade can swap the plain stream for a TLS one under the reader.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/options.hpp"
#include "engine/events.hpp"
#include "engine/net/tls.hpp"

namespace quillon::engine {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// std::monostate: absent (a placeholder while the stream is being replaced).
using ConnectionStream = std::variant<std::monostate, TcpSocket, TlsStream>;

// A stream with a fixed 8192-byte read buffer in front of it.
class BufferedConnection {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  BufferedConnection() : buffer_(kBufferSize) {}
  explicit BufferedConnection(ConnectionStream stream)
      : stream_(std::move(stream)), buffer_(kBufferSize) {}

  bool is_absent() const { return std::holds_alternative<std::monostate>(stream_); }
  bool is_plain() const { return std::holds_alternative<TcpSocket>(stream_); }
  bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }
  ConnectionStream& stream() { return stream_; }
  // The TCP socket underneath (plain or TLS); null when absent.
  TcpSocket* socket();

  // Takes the stream out, leaving the placeholder and a new empty buffer; bytes that were
  // buffered and not read are dropped.
  ConnectionStream take_stream();
  // Installs a stream with a new empty buffer.
  void put_stream(ConnectionStream stream);

  // The bytes read from the stream and not consumed yet.
  std::span<const std::uint8_t> buffered() const {
    return {buffer_.data() + begin_, end_ - begin_};
  }
  void consume(std::size_t count);

  // Reads what the stream has (at least one byte) into the buffer. 0 at the end of the
  // stream; an error for a failed read, an absent stream or a buffer with no room left.
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> fill();
  // Writes all bytes to the stream.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);

 private:
  ConnectionStream stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What the TLS upgrade uses of the FTP session's control connection.
struct ControlConnection {
  BufferedConnection reader;
  std::string host;
  std::uint16_t port = 0;
  core::OptionsPtr options;
  EventSender events;
  // The set-up of the last successful upgrade; its data connections are secured with it.
  std::optional<TlsSetup> tls_setup;
};

}  // namespace quillon::engine
