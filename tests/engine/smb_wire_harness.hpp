#pragma once
// A client SmbSession on one end of a loopback TCP connection and the test on the other: the
// test queues the server's messages up front, runs the client's exchange to its end, then
// reads back what the client sent. Closing the server's side after the script ends an
// exchange that waits for more with "the server closed the connection".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "engine/smb/message.hpp"

namespace quillon::engine::smb::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ReplyShape {
  std::uint16_t command = 0;
  std::uint64_t message_id = 0;
  std::uint32_t status = 0;
  Bytes body = Bytes(9, 0);
  std::uint32_t flags = kFlagServerToRedir;
  std::uint16_t credits = 1;
  std::uint64_t session_id = 0x1122334455667788ULL;
  std::uint32_t tree_id = 0;
};

// A server message with the header fields of `reply`.
inline Bytes reply_message(const ReplyShape& reply) {
  Bytes m = smb_request_header(reply.command, 0, reply.message_id, reply.tree_id, reply.session_id);
  set_u32(m, 8, reply.status);
  set_u16(m, 14, reply.credits);
  set_u32(m, 16, reply.flags);
  put_bytes(m, reply.body);
  return m;
}

// Sets the SIGNED flag and the signature made with `signing`.
inline Bytes signed_message(Bytes m, const SmbSigningState& signing) {
  set_u32(m, 16, le32(m, 16) | kFlagSigned);
  const Key16 signature = smb_sign_message(signing, m);
  std::copy(signature.bytes.begin(), signature.bytes.end(), m.begin() + 48);
  return m;
}

inline Bytes frame(ByteSpan message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  put_bytes(out, message);
  return out;
}

class Wire {
 public:
  Wire() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    session = std::make_unique<SmbSession>(std::move(client), "server", EventSender{});
  }

  // Queues raw bytes for the client.
  void send_raw(ByteSpan bytes) { asio::write(server_, asio::buffer(bytes.data(), bytes.size())); }
  void send(ByteSpan message) { send_raw(frame(message)); }
  void send(const ReplyShape& reply) { send(reply_message(reply)); }
  // No more messages: the client reads the end of the stream next.
  void end() { server_.shutdown(tcp::socket::shutdown_send); }

  template <class T>
  T run(asio::awaitable<T> task) {
    end();
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run();
    io_.restart();
    return future.get();
  }

  // The messages the client has sent so far, without their frames.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    server_.non_blocking(true);
    Bytes buffer;
    for (;;) {
      std::uint8_t chunk[65536];
      boost::system::error_code ec;
      const std::size_t n = server_.read_some(asio::buffer(chunk), ec);
      if (ec || n == 0) break;
      buffer.insert(buffer.end(), chunk, chunk + n);
    }
    std::size_t at = 0;
    while (at + 4 <= buffer.size()) {
      const std::size_t n = (buffer[at + 1] << 16) | (buffer[at + 2] << 8) | buffer[at + 3];
      out.emplace_back(buffer.begin() + at + 4, buffer.begin() + at + 4 + n);
      at += 4 + n;
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket server_{io_};

 public:
  std::unique_ptr<SmbSession> session;
};

}  // namespace quillon::engine::smb::testing
