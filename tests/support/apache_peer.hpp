#pragma once
// Apache 2.4 as a WebDAV server for the tests: mod_dav and mod_dav_fs over a folder of the
// peer's private directory, HTTP Basic authentication of one user, on 127.0.0.1 with a free
// port, plain HTTP or TLS (a certificate for localhost and 127.0.0.1 signed by the process's
// test CA, see process_test_ca). The server starts as root and serves as nobody, so files the
// test puts in place beforehand go through write() and make_dir(), which hand them to it.
// mod_dir is loaded as in a stock set-up: a folder's URL without its final "/" is redirected.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/dav_peer.hpp"
#include "support/peer_server.hpp"

namespace quillon::test {

struct ApachePeerOptions {
  bool tls = false;
  // Folders without an index document answer GET with mod_autoindex's page of links.
  bool index_pages = false;
};

using ApachePeer = DavPeer;

// The apache2 program; none when it is not installed.
std::optional<std::filesystem::path> apache_program();

// Starts the server; throws std::runtime_error with the reason (or Apache's own output) when
// it is missing or does not come up.
ApachePeer start_apache(const ApachePeerOptions& options = {});

}  // namespace quillon::test
