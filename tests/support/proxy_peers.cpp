/*
 * Prepares launches for two loopback proxies and starts neither: the caller hands the returned
 * launch to a PeerServer, which calls its configure function once a folder and port are known. The
 * program is looked up last, while the launch is built, so a missing one throws before any server
 * exists.
 */
#include "support/proxy_peers.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace quillon::test {

namespace {

PeerLaunch installed(PeerLaunch peer_launch, const char* program) {
  auto path = find_program(program);
  if (!path) throw std::runtime_error(std::string(program) + " is not installed");
  peer_launch.program = *path;
  return peer_launch;
}

}  // namespace

PeerLaunch tinyproxy_launch(std::string user, std::string password) {
  PeerLaunch peer_launch;
  peer_launch.name = "tinyproxy";
  // The sign-in is captured by value because the function runs after tinyproxy_launch has
  // returned.
  peer_launch.configure = [user, password](const std::filesystem::path& dir, std::uint16_t port) {
    // Enough clients for a service that opens a few connections side by side.
    std::string conf = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n", port);
    // Without a user the line is left out, and tinyproxy then asks no client to sign in.
    if (!user.empty()) conf += fmt::format("BasicAuth {} {}\n", user, password);
    write_file(dir / "tinyproxy.conf", conf);
    // With -d tinyproxy stays in the foreground, so the process that was started remains the
    // server and can be stopped by its pid.
    return std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()};
  };
  return installed(std::move(peer_launch), "tinyproxy");
}

PeerLaunch microsocks_launch(std::string user, std::string password) {
  PeerLaunch peer_launch;
  peer_launch.name = "microsocks";
  peer_launch.configure = [user, password](const std::filesystem::path&, std::uint16_t port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port),
                                    "-u", user,        "-P", password};
  };
  return installed(std::move(peer_launch), "microsocks");
}

}  // namespace quillon::test
