#pragma once
// azurite's Blob service for the Azure Blob tests: started on 127.0.0.1 on a free port with
// its data in the peer's private folder, serving the emulator's well-known account
// devstoreaccount1, whose requests it checks against the Shared Key signature. The program
// comes from the npm folder tests/support/npm (scripts/install-deps.sh installs it), else
// from PATH; without it the constructor throws with the reason, so that a test fails.
#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_server.hpp"

namespace quillon::test {

class AzuritePeer {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  // The emulator's published account key.
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

  AzuritePeer();
  std::uint16_t port() const { return server_->port(); }
  const std::string& host() const { return server_->host(); }
  int pid() const { return server_->pid(); }
  // "http://127.0.0.1:PORT/devstoreaccount1".
  std::string account_url() const;
  // The query of an account shared access signature for the blob service (read, write,
  // delete, list, add, create on every container and blob), signed with the account key.
  static std::string account_sas();

 private:
  std::unique_ptr<PeerServer> server_;
};

}  // namespace quillon::test
