// The buffered connection the TLS upgrade swaps streams under: what it reads is kept until
// consumed, and a swapped stream starts with an empty buffer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/net/connection.hpp"

namespace quillon::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  asio::io_context io;
  TcpSocket ours{io};
  TcpSocket theirs{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }
};

std::string text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(BufferedConnection, KeepsUnreadBytesUntilTheStreamIsSwapped) {
  Pair p;
  BufferedConnection conn(std::move(p.ours));
  EXPECT_TRUE(conn.is_plain());
  asio::write(p.theirs, asio::buffer(std::string("220 ready\r\nAUTH")));
  auto n = p.run(conn.fill());
  ASSERT_TRUE(n);
  EXPECT_EQ(text(conn.buffered()), "220 ready\r\nAUTH");
  conn.consume(11);
  EXPECT_EQ(text(conn.buffered()), "AUTH");

  // Taking the stream out drops what nobody read; putting one back starts empty too.
  auto stream = conn.take_stream();
  EXPECT_TRUE(conn.is_absent());
  EXPECT_TRUE(conn.buffered().empty());
  EXPECT_EQ(conn.socket(), nullptr);
  EXPECT_EQ(p.run(conn.fill()).error(), asio::error::not_connected);
  conn.put_stream(std::move(stream));
  EXPECT_TRUE(conn.is_plain());
  EXPECT_TRUE(conn.buffered().empty());

  // Writing, and the end of the stream.
  std::string hello = "NOOP\r\n";
  EXPECT_FALSE(
      p.run(conn.write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})));
  std::string got(hello.size(), '\0');
  asio::read(p.theirs, asio::buffer(got));
  EXPECT_EQ(got, hello);
  p.theirs.close();
  EXPECT_EQ(p.run(conn.fill()), 0u);
}

TEST(BufferedConnection, FullBufferIsReportedNotOverrun) {
  Pair p;
  BufferedConnection conn(std::move(p.ours));
  std::string block(BufferedConnection::kBufferSize + 100, 'x');
  asio::write(p.theirs, asio::buffer(block));
  std::size_t total = 0;
  while (total < BufferedConnection::kBufferSize) {
    auto n = p.run(conn.fill());
    ASSERT_TRUE(n);
    total = conn.buffered().size();
  }
  EXPECT_EQ(total, BufferedConnection::kBufferSize);
  EXPECT_EQ(p.run(conn.fill()).error(), asio::error::no_buffer_space);
  conn.consume(100);  // room again: the rest arrives
  auto n = p.run(conn.fill());
  ASSERT_TRUE(n);
  EXPECT_EQ(conn.buffered().size(), BufferedConnection::kBufferSize);
}

}  // namespace
}  // namespace quillon::engine
