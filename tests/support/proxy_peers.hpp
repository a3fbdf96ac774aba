#pragma once
// The proxies the tests start on loopback: tinyproxy (HTTP, plain requests and CONNECT tunnels,
// Basic authentication when a user is given) and microsocks (SOCKS 5 with a user name and
// password). Each launch throws when its program is not installed, so that no test skips.
#include <string>

#include "support/peer_server.hpp"

namespace quillon::test {

// tinyproxy; with a user, it signs clients in with that user and password.
PeerLaunch tinyproxy_launch(std::string user = "", std::string password = "");
PeerLaunch microsocks_launch(std::string user, std::string password);

}  // namespace quillon::test
