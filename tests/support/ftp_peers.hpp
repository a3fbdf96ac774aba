#pragma once
// Real FTP servers for the tests, on 127.0.0.1 with configuration, certificates and the
// served folder generated in the peer's private folder:
// - vsftpd (the system's /usr/sbin/vsftpd): anonymous sign-in (any password) with a
//   read-only root and a writable folder "/pub"; or, with `local_account`, the system's test
//   account (support/test_account.hpp) with its password, the root as its home;
// - proftpd (unpacked into the build tree by scripts/install-deps.sh): user "quillon" with
//   password "quillon-secret" from a generated user file (running as the system's nobody),
//   whose home is the writable root; MLSD, MFMT and UTF8 are announced;
// - pure-ftpd (unpacked beside proftpd): the same user from a generated user database, running
//   as nobody in its home; MLSD lists a symbolic link as "type=OS.unix=slink:";
// - pyftpdlib (Debian's python3-pyftpdlib, run by /usr/bin/python3): the same user, its home
//   the writable root; MLSD lists a link as its target.
// vsftpd and proftpd speak plain FTP, explicit TLS ("AUTH TLS") or implicit TLS, with TLS 1.2
// and 1.3 and TLS session reuse required on data connections unless switched off; pure-ftpd
// and pyftpdlib plain FTP or explicit TLS, without asking for session reuse.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/peer_server.hpp"

namespace quillon::test {

enum class FtpPeerTls : std::uint8_t {
  Off,       // plain FTP only
  Explicit,  // "AUTH TLS" offered, plain sign-in still allowed
  Implicit,  // TLS from the first byte
};

struct FtpPeerOptions {
  FtpPeerTls tls = FtpPeerTls::Off;
  bool tls12_only = false;            // the server offers TLS 1.2 at most
  bool require_session_reuse = true;  // data connections must resume the control's session
  bool resume_sessions = true;        // proftpd only: false keeps no TLS sessions to resume
  bool passive = true;                // PASV and EPSV allowed
  bool active = true;                 // PORT and EPRT allowed
  bool local_account = false;         // vsftpd only: the system's test account, not anonymous
  bool ascii_conversion = false;      // vsftpd only: ASCII mode converts line ends both ways
  // How long a signed-in session may stay idle before the server closes it (vsftpd's
  // idle_session_timeout, proftpd's TimeoutIdle, pyftpdlib's timeout); 0: a few minutes.
  // pure-ftpd counts in whole minutes and has no such option here.
  int idle_timeout_seconds = 0;
  // pyftpdlib only: the whole reply to "SYST" (a "502 ..." refuses it); empty: its own
  // "215 UNIX Type: L8".
  std::string syst_reply = {};
  // pyftpdlib only: false takes MLSD and MLST away, so that listings come by LIST.
  bool machine_listings = true;
  // pyftpdlib only: false takes MDTM away, so that no file's time is known to the second.
  bool mdtm = true;
  // vsftpd's hide_file, proftpd's HideFiles: a name the server leaves out of every listing
  // while it still serves it to whoever names it; empty: none.
  std::string hidden_name = {};
  // pure-ftpd only: the most entries one listing shows (its -L), the end reply saying that it
  // cut the listing short; 0: its own limit.
  int listing_cap = 0;
  // vsftpd only: every listing refused (dirlist_enable=NO), as a drop folder's, while files are
  // still written, sized and timed.
  bool listings_refused = false;
};

struct FtpPeer {
  std::unique_ptr<PeerServer> server;
  std::string user;
  std::string password;
  std::filesystem::path root;      // the local folder the user sees as "/"
  std::filesystem::path writable;  // a local folder the user may write to
  std::string writable_remote;     // its remote path ("/pub" or "/")
  std::string certificate_pem;     // the server's certificate (empty without TLS)

  std::uint16_t port() const { return server->port(); }
  const std::string& host() const { return server->host(); }
};

// Where the programs are; none when not installed.
std::optional<std::filesystem::path> vsftpd_program();
std::optional<std::filesystem::path> proftpd_program();
std::optional<std::filesystem::path> pure_ftpd_program();

// The servers, for tests that run against each.
enum class FtpServer : std::uint8_t { Vsftpd, Proftpd, PureFtpd, Pyftpdlib };
// "vsftpd", "proftpd", "pureftpd" or "pyftpdlib".
std::string ftp_server_name(FtpServer server);
// Whether the server's TLS data connections resume the control connection's session; pure-ftpd
// issues no TLS 1.3 session tickets, so each of its data connections starts a new session.
bool ftp_server_resumes_tls_sessions(FtpServer server);
// Why the server (with these options) cannot run here, or nothing when it can.
std::optional<std::string> ftp_server_unavailable(FtpServer server,
                                                  const FtpPeerOptions& options = {});
FtpPeer start_ftp_server(FtpServer server, const FtpPeerOptions& options = {});

// Start a server (throws std::runtime_error with the server's output when it does not come
// up). The root holds "hello.txt" (the text "hello\n") and a folder "sub" with "inner.txt".
FtpPeer start_vsftpd(const FtpPeerOptions& options = {});
FtpPeer start_proftpd(const FtpPeerOptions& options = {});
FtpPeer start_pure_ftpd(const FtpPeerOptions& options = {});
FtpPeer start_pyftpdlib(const FtpPeerOptions& options = {});

}  // namespace quillon::test
