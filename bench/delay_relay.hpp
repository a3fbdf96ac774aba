#pragma once
// A relay between a client and a server on loopback that holds the bytes of each direction for
// a fixed delay (bench/delay_relay.py), for the figures of a network with latency: the kernel
// here has no netem, and the loopback is shared, so it is never slowed itself. It counts the
// round trips that pass it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_server.hpp"

namespace quillon::bench {

class DelayRelay {
 public:
  struct Counts {
    double round_trips = 0;  // request bursts and connection handshakes
    double connections = 0;
  };

  // Relays 127.0.0.1:`port` (the server's) with `delay_ms` each way; `ftp`: the passive data
  // connections the server offers pass the relay too.
  DelayRelay(std::uint16_t port, int delay_ms, bool ftp) : control_(test::free_loopback_port()) {
    test::PeerLaunch launch;
    launch.name = "delay relay";
    launch.program = *test::find_program("python3");
    launch.configure = [=, control = control_](const std::filesystem::path&, std::uint16_t listen) {
      // The build puts the script beside the programs.
      std::vector<std::string> args = {
          (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "delay_relay.py")
              .string(),
          "--listen",
          std::to_string(listen),
          "--control",
          std::to_string(control),
          "--to",
          "127.0.0.1:" + std::to_string(port),
          "--delay-ms",
          std::to_string(delay_ms)};
      if (ftp) args.emplace_back("--ftp");
      return args;
    };
    relay_ = std::make_unique<test::PeerServer>(std::move(launch));
  }

  // The port a client connects to instead of the server's.
  std::uint16_t port() const { return relay_->port(); }

  // The totals since the relay started.
  Counts counts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(control_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::write(fd, "counts\n", 7) == 7) {
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(fd);
    Counts got;
    if (std::sscanf(line.c_str(), "%lf %lf", &got.round_trips, &got.connections) != 2) {
      throw std::runtime_error("the delay relay gave no counts");
    }
    return got;
  }

 private:
  std::uint16_t control_;
  std::unique_ptr<test::PeerServer> relay_;
};

}  // namespace quillon::bench
