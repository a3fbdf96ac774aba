/*
 * Moves bytes between a plain or TLS stream and a fixed buffer whose unread bytes lie between
 * begin_ and end_. fill appends behind end_; the caller looks at buffered() and then reports what
 * it used to consume, which advances begin_. Swapping the stream empties the buffer, so bytes of
 * the old transport are never taken for bytes of the new one.
 */
#include "engine/net/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace quillon::engine {

namespace asio = boost::asio;
using boost::system::error_code;

TcpSocket* BufferedConnection::socket() {
  if (auto* plain = std::get_if<TcpSocket>(&stream_)) return plain;
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return &tls->next_layer();
  return nullptr;
}

ConnectionStream BufferedConnection::take_stream() {
  ConnectionStream out = std::move(stream_);
  // A moved-from variant keeps its alternative, so without this is_absent would stay false and a
  // read would go to a moved-from socket.
  stream_.emplace<std::monostate>();
  buffer_.assign(kBufferSize, 0);
  begin_ = end_ = 0;
  return out;
}

void BufferedConnection::put_stream(ConnectionStream stream) {
  stream_ = std::move(stream);
  buffer_.assign(kBufferSize, 0);
  begin_ = end_ = 0;
}

void BufferedConnection::consume(std::size_t count) {
  // Clamped, so begin_ can't pass end_ even when count is too large.
  begin_ += std::min(count, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<std::expected<std::size_t, error_code>> BufferedConnection::fill() {
  // Unread bytes move to the front to free the rest: with begin_ 8000 and end_ 8192, 192 bytes
  // move and 8000 are free.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A read into no room would give 0 bytes, which the caller would take for the end of the stream.
  if (end_ == buffer_.size()) co_return std::unexpected(asio::error::no_buffer_space);
  auto room = asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  error_code ec;
  std::size_t n = 0;
  if (auto* plain = std::get_if<TcpSocket>(&stream_)) {
    std::tie(ec, n) = co_await plain->async_read_some(room, token);
  } else if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    std::tie(ec, n) = co_await tls->async_read_some(room, token);
  } else {
    co_return std::unexpected(asio::error::not_connected);
  }
  end_ += n;
  if (ec == asio::error::eof && n == 0) co_return 0;
  // An error that comes along with bytes is not reported, so the bytes still reach the caller.
  if (ec && n == 0) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<error_code> BufferedConnection::write_all(std::span<const std::uint8_t> bytes) {
  auto data = asio::buffer(bytes.data(), bytes.size());
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  if (auto* plain = std::get_if<TcpSocket>(&stream_)) {
    auto [ec, n] = co_await asio::async_write(*plain, data, token);
    co_return ec;
  }
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    auto [ec, n] = co_await asio::async_write(*tls, data, token);
    co_return ec;
  }
  co_return asio::error::not_connected;
}

}  // namespace quillon::engine
