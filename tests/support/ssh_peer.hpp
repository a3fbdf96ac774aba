#pragma once
// A real OpenSSH sshd for the SFTP tests, started on loopback with a generated sshd_config
// and freshly generated host keys in its temporary folder. It signs in the system account
// that scripts/install-deps.sh creates for the tests, by password, by keyboard-interactive
// (through PAM, used only then) and by the public keys a test lists, and serves SFTP with
// internal-sftp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_server.hpp"
#include "support/test_account.hpp"

namespace quillon::test {

// The account the tests sign in as, and its password (both set by scripts/install-deps.sh).
inline constexpr const char* kSshTestUser = kTestUser;
inline constexpr const char* kSshTestPassword = kTestPassword;

struct SshdOptions {
  // ssh-keygen key types of the host keys, in the order sshd is given them.
  std::vector<std::string> host_key_types{"ed25519", "ecdsa", "rsa"};
  std::vector<std::string> authorized_keys{};  // public key lines ("type base64 ...")
  bool password_authentication = true;
  bool kbd_interactive_authentication = false;
  std::string authentication_methods{};  // sshd's "AuthenticationMethods", when not empty
  std::string banner{};                  // the sign-in banner, when not empty
  std::vector<std::string> extra_config{};
  // The command of the "sftp" subsystem; internal-sftp takes sftp-server's flags, such as
  // "-P remove,rmdir" to refuse chosen requests.
  std::string sftp_subsystem = "internal-sftp";
  std::optional<std::uint16_t> port{};  // a fixed port (to restart a server in its place)
  // The folder of a server whose host keys are served again (one restarted in its place stays
  // the same host to its clients); empty: new keys.
  std::filesystem::path host_keys_from{};
};

class SshPeer {
 public:
  // Starts sshd; throws std::runtime_error with sshd's output when it does not come up.
  explicit SshPeer(SshdOptions options);

  std::uint16_t port() const { return server_->port(); }
  const std::string& host() const { return server_->host(); }
  const std::filesystem::path& dir() const { return server_->dir(); }
  int pid() const { return server_->pid(); }
  // The host keys served, as "type base64" (one per generated key, in order).
  const std::vector<std::string>& host_public_keys() const { return host_public_keys_; }
  std::string output() const { return server_->output(); }
  void stop() { server_->stop(); }
  // Stops sshd and starts it again on its port and folder, with the same host keys, as an
  // administrator restarts it; returns once it listens again.
  void restart() { server_->restart(); }
  // Ends the signed-in sessions (the processes sshd forked for them, which leave sshd's own
  // process group): their connections close as if the server had gone.
  void end_sessions() const;

 private:
  std::vector<std::string> host_public_keys_;
  std::unique_ptr<PeerServer> server_;
};

std::unique_ptr<SshPeer> start_sshd(SshdOptions options = {});

// Why sshd cannot be started here (not root, not installed, the test account missing), or
// nothing when it can.
std::optional<std::string> sshd_unavailable();

// Runs a program (looked up with find_program) with an argument list and standard input
// from /dev/null; gives its exit status (-1 when it could not run) and its standard output.
std::pair<int, std::string> run_program(const std::vector<std::string>& args);

}  // namespace quillon::test
