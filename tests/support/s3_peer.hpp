#pragma once
// The S3 test peer: s3rver (npm, in tests/support/npm) on loopback behind a front that checks
// each request's Signature Version 4 and answers 403 SignatureDoesNotMatch on a mismatch, so
// every request that passes proves its signature on the wire. Path style at 127.0.0.1:PORT;
// virtual-host style at BUCKET.s3.localhost:PORT (curl resolves *.localhost to loopback).
//
//   S3Peer peer;                         // bucket "quillon" exists
//   site.host = peer.endpoint();         // "http://127.0.0.1:PORT"
//   credentials: peer.access_key(), peer.secret_key()
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_server.hpp"

namespace quillon::test {

struct S3PeerOptions {
  std::string access_key = "AKIDQUILLONTEST";
  std::string secret_key = "quillon/Secret+Key";
  std::vector<std::string> buckets = {"quillon"};
  // Path-style requests outside the buckets go unchanged to this loopback port (0: none).
  std::uint16_t forward_port = 0;
  // The first part of a multipart upload waits until a second has come beside it (at most 10
  // seconds); every part logs "part N came with M open".
  bool hold_first_part = false;
};

class S3Peer {
 public:
  // Starts the peer; throws std::runtime_error with the reason (node or the npm packages
  // missing, or the peer's own output) when it cannot.
  explicit S3Peer(S3PeerOptions options = {});
  ~S3Peer();

  std::uint16_t port() const { return server_->port(); }
  int pid() const { return server_->pid(); }
  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  const std::string& access_key() const { return options_.access_key; }
  const std::string& secret_key() const { return options_.secret_key; }
  // What the peer wrote so far (for failure messages).
  std::string output() const { return server_->output(); }

 private:
  S3PeerOptions options_;
  std::unique_ptr<PeerServer> server_;
};

}  // namespace quillon::test
