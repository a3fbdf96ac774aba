#pragma once
// A real WebDAV server for the tests, on 127.0.0.1 with a free port, plain HTTP or TLS (a
// certificate for localhost and 127.0.0.1 signed by the process's test CA, see
// process_test_ca), HTTP Basic authentication of one user, its configuration and the served
// folder in the peer's private directory:
// - Apache 2.4 with mod_dav and mod_dav_fs (support/apache_peer.hpp), which answers a PUT into
//   a missing folder with 409;
// - nginx with its dav module and the dav_ext module of Debian's nginx-extras
//   (support/nginx_peer.hpp), which answers such a PUT with 409 too (create_full_put_path off).
// Both start as root and serve as nobody, so files the test puts in place beforehand go
// through write() and make_dir(), which hand them to it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/peer_server.hpp"

namespace quillon::test {

struct DavPeer {
  std::unique_ptr<PeerServer> server;
  std::string user;
  std::string password;
  std::filesystem::path root;  // the local folder served as "/"
  bool tls = false;

  std::uint16_t port() const { return server->port(); }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string url() const;
  // A file or folder below the root, created with its parents and owned by the server.
  void write(const std::string& relative, std::string_view content) const;
  void make_dir(const std::string& relative) const;
};

// The servers, for tests that run against each.
enum class DavServer : std::uint8_t { Apache, Nginx };
std::string dav_server_name(DavServer server);  // "apache" or "nginx"
// Starts the server; throws std::runtime_error with the reason (or the server's own output)
// when it is missing or does not come up.
DavPeer start_dav_server(DavServer server, bool tls = false);

// An htpasswd line in the "{SHA}" form both servers read: the Base64 of the password's SHA-1.
std::string htpasswd_line(const std::string& user, const std::string& password);

}  // namespace quillon::test
