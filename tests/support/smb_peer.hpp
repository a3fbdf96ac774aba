#pragma once
// A real Samba smbd for the SMB tests, started as root on a loopback port with a generated
// smb.conf whose every folder (private, lock, state, cache, pid, ncalrpc) lies in its
// temporary folder. The test user lives in a tdbsam password database there and reaches the
// existing "nobody" account through a username map, so no system account is made. One share,
// "share", serves the folder share/ inside the temporary folder, writable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "support/peer_server.hpp"

namespace quillon::test {

inline constexpr const char* kSmbTestUser = "quillon";
inline constexpr const char* kSmbTestPassword = "Quillon-Smb-Pass-1";
inline constexpr const char* kSmbShare = "share";

struct SmbdOptions {
  std::string min_protocol = "SMB2_02";  // "server min protocol"
  std::string max_protocol = "SMB3_11";  // "server max protocol"
  std::string signing = "auto";          // "server signing"
  std::string map_to_guest = "Bad User";
  std::vector<std::string> extra_global{};  // further lines of [global]
  // Further writable shares, each serving the folder shares/<name> inside the temporary folder.
  std::vector<std::string> extra_shares{};
};

class SmbPeer {
 public:
  // Starts smbd; throws std::runtime_error with its output when it does not come up.
  explicit SmbPeer(SmbdOptions options);
  ~SmbPeer();
  SmbPeer(const SmbPeer&) = delete;
  SmbPeer& operator=(const SmbPeer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::string& host() const { return server_->host(); }
  // The folder the share serves.
  std::filesystem::path share_dir() const { return server_->dir() / "share"; }
  // The folder an extra share serves.
  std::filesystem::path extra_share_dir(const std::string& name) const {
    return server_->dir() / "shares" / name;
  }
  std::string output() const;
  // A site of this server, and the test user's sign-in to it.
  core::Server site() const {
    core::Server server;
    server.protocol = core::kProtocolSmb;
    server.host = "127.0.0.1";
    server.port = port();
    return server;
  }
  static core::Credentials test_login() {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = kSmbTestUser;
    credentials.password = kSmbTestPassword;
    return credentials;
  }
  int pid() const { return server_->pid(); }
  // Stops smbd, which ends every session it holds, and starts it again on the same port.
  void restart() { server_->restart(); }
  // Has smbd close every client connection it serves, as its idle time-out does; smbd goes on
  // taking new ones. Throws std::runtime_error when smbcontrol fails.
  void close_client_connections();

 private:
  std::unique_ptr<PeerServer> server_;
};

// Why smbd cannot be started here (not root, Samba not installed), or nothing.
std::optional<std::string> smbd_unavailable();

}  // namespace quillon::test
