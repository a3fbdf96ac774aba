#pragma once
// OpenStack Swift on loopback for the Swift tests: Debian's proxy, account, container and object
// servers as one node, with memcached for tempauth, all from configurations generated in a
// private folder (every "swift_dir" there, holding the rings of 2^4 partitions over one device
// folder; no mount check), so nothing is written to /etc/swift. The servers still read the
// package's /etc/swift/swift.conf for the hash path and the one storage policy "Policy-0". The
// proxy's pipeline signs in with tempauth and serves dynamic and static large objects; the user
// "test:tester" with key "testing" owns the account AUTH_test. The five processes are stopped by
// their ids.
//
//   SwiftPeer peer;
//   site.host = peer.auth_url();           // "http://127.0.0.1:PORT/auth/v1.0"
//   credentials: SwiftPeer::kUser, SwiftPeer::kKey
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"

namespace quillon::test {

// Why the Swift peer cannot run here (one of its programs is missing), or nothing.
std::optional<std::string> swift_peer_unavailable();

struct SwiftPeerOptions {
  // Worker processes of the proxy, container and object servers; 0 serves from one process
  // each, which starts fastest. Tests that write thousands of objects ask for a few.
  int workers = 0;
};

// A reply read by raw_http.
struct RawHttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};
// One HTTP/1.0 exchange with a server on 127.0.0.1, blocking: the request as given (with its
// body's length), the reply read to its end. Throws std::runtime_error when no reply comes.
RawHttpReply raw_http(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = {});

class SwiftPeer {
 public:
  static constexpr const char* kUser = "test:tester";
  static constexpr const char* kKey = "testing";
  static constexpr const char* kAccount = "AUTH_test";

  // Starts the servers; throws std::runtime_error with the reason (a program missing, or the
  // servers' own output) when they cannot start.
  explicit SwiftPeer(SwiftPeerOptions options = {});
  ~SwiftPeer();

  std::uint16_t port() const { return proxy_port_; }
  // "http://127.0.0.1:PORT/auth/v1.0".
  std::string auth_url() const;
  // "http://127.0.0.1:PORT/v1/AUTH_test".
  std::string storage_url() const;
  // The proxy's process, whose CPU time the benchmarks count.
  int proxy_pid() const;
  // What the servers wrote so far.
  std::string output() const;
  // What the proxy logged so far: a line for every request it answered, with its status.
  std::string proxy_log() const;

  // A token from tempauth's own sign-in.
  struct Token {
    std::string token;
    std::string storage_url;
  };
  Token sign_in() const;
  // Ends a token at once, as if its life had run out: tempauth keeps its tokens in memcached,
  // and the token's entry is deleted there.
  void expire_token(const std::string& token) const;
  // A request to the storage URL's account with a fresh token: the path below
  // "/v1/AUTH_test" (such as "/photos/a.jpg").
  RawHttpReply storage_request(const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& body = {}) const;
  // The names a container holds under the prefix (every page).
  std::vector<std::string> object_names(const std::string& container,
                                        const std::string& prefix = {}) const;

 private:
  // Draws the five servers' ports and starts them; what said a port was taken, when one was (the
  // servers are stopped then). Throws on any other failure.
  std::optional<std::string> start_servers(const SwiftPeerOptions& options);

  TempDir dir_{"quillon-swift"};
  std::uint16_t proxy_port_ = 0;
  std::uint16_t memcached_port_ = 0;
  std::vector<std::unique_ptr<PeerServer>>
      servers_;  // memcached, account, container, object, proxy
};

}  // namespace quillon::test
