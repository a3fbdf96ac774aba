#pragma once
// The tus test peer of put.io's uploads: @tus/server with @tus/file-store (npm, in
// tests/support/npm) on loopback, answering only requests that carry its bearer token, with
// whole-number upload ids and the "Putio-File-Id" header on the reply that completes an upload.
//
//   TusPeer peer;                             // token "stored-access"
//   hosts.upload = peer.upload_url();         // "http://127.0.0.1:PORT/files/"
//   auto done = peer.finished();              // the uploads that completed
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_server.hpp"

namespace quillon::test {

struct TusPeerOptions {
  std::string token = "stored-access";
  std::int64_t first_id = 1000000;
};

class TusPeer {
 public:
  // Starts the peer; throws std::runtime_error with the reason (node or the npm packages
  // missing, or the peer's own output) when it cannot.
  explicit TusPeer(TusPeerOptions options = {});
  ~TusPeer();

  std::uint16_t port() const { return server_->port(); }
  int pid() const { return server_->pid(); }
  // "http://127.0.0.1:PORT/files/"
  std::string upload_url() const;

  // An upload that completed: its id, length, decoded metadata and bytes.
  struct Finished {
    std::int64_t id = 0;
    std::uint64_t size = 0;
    std::map<std::string, std::string> metadata;
    std::string bytes;
  };
  // Every upload that completed so far, by id.
  std::vector<Finished> finished() const;
  // How many uploads were created (completed or not).
  std::size_t created() const;
  // Removes every upload kept so far, finished or not (benchmarks that send gigabytes).
  void remove_uploads();
  std::string output() const { return server_->output(); }

 private:
  TusPeerOptions options_;
  std::unique_ptr<PeerServer> server_;
};

}  // namespace quillon::test
