// The peer fixture itself: it starts a real server on a free loopback port, waits for it,
// reports a peer that dies at start, and stops the process it started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/peer_server.hpp"

namespace quillon::test {
namespace {

PeerLaunch tinyproxy_request() {
  auto program = find_program("tinyproxy");
  PeerLaunch peer_launch;
  peer_launch.name = "tinyproxy";
  peer_launch.program = program.value_or("");
  peer_launch.configure = [](const std::filesystem::path& dir, std::uint16_t port) {
    write_file(dir / "tinyproxy.conf",
               "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\n");
    return std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()};
  };
  return peer_launch;
}

TEST(PeerServerFixture, PeerStartsAnswersAndStops) {
  auto peer_launch = tinyproxy_request();
  ASSERT_FALSE(peer_launch.program.empty()) << "tinyproxy is not installed";
  std::uint16_t port = 0;
  int pid = -1;
  {
    PeerServer peer(peer_launch);
    port = peer.port();
    pid = peer.pid();
    EXPECT_TRUE(port_answers("127.0.0.1", port));
    EXPECT_GT(pid, 0);
  }
  // The process is gone and the port is free again.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(port_answers("127.0.0.1", port));
}

TEST(PeerServerFixture, PeerThatExitsAtStartIsReportedWithItsOutput) {
  auto peer_launch = tinyproxy_request();
  ASSERT_FALSE(peer_launch.program.empty());
  peer_launch.configure = [](const std::filesystem::path& dir, std::uint16_t) {
    return std::vector<std::string>{"-d", "-c", (dir / "missing.conf").string()};
  };
  try {
    PeerServer peer(peer_launch);
    FAIL() << "a peer without its configuration must not count as started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tinyproxy exited"), std::string::npos) << e.what();
  }
}

// A port that another program answers on is not this peer up: the peer is stopped and the clash
// reported, where a peer of a test running alongside would have been taken for this one.
TEST(PeerServerFixture, AnotherProgramOnThePortIsNotThePeer) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  PeerLaunch peer_launch;
  peer_launch.name = "sleep";
  peer_launch.program = find_program("sleep").value_or("");
  peer_launch.configure = [](const std::filesystem::path&, std::uint16_t) {
    return std::vector<std::string>{"30"};
  };
  peer_launch.port = ntohs(addr.sin_port);
  try {
    PeerServer peer(peer_launch);
    FAIL() << "a program that never listens must not count as started";
  } catch (const PeerPortTaken& e) {
    EXPECT_NE(std::string(e.what()).find("found another program answering on port"),
              std::string::npos)
        << e.what();
  }
  ::close(held);
}

TEST(PeerServerFixture, FindProgramLooksInSystemFolders) {
  EXPECT_TRUE(find_program("sh").has_value());
  EXPECT_FALSE(find_program("quillon-no-such-program").has_value());
}

}  // namespace
}  // namespace quillon::test
