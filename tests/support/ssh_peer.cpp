/*
 * Prepares and drives a real sshd for tests, along with a small helper that runs a command and
 * captures its standard output. Constructing an SshPeer hands PeerServer a callback that fills the
 * server's folder with host keys, authorized_keys and sshd_config, then returns sshd's arguments.
 * The callback also records the public host keys, so the object's key list is ready once the
 * server is up. Sessions are later ended by reading their process ids out of sshd's own log.
 */
#include "support/ssh_peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace quillon::test {

namespace fs = std::filesystem;

// An empty argument list throws std::out_of_range from at(0). Standard error is discarded, so
// callers see only the status and standard output.
std::pair<int, std::string> run_program(const std::vector<std::string>& args) {
  const auto program = find_program(args.at(0));
  if (!program) return {-1, args[0] + " is not installed"};
  int out[2];
  if (::pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv points into these copies because posix_spawn takes non-const char pointers; storage must
  // not change or go away before the spawn.
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  // Reads to end of file before waiting: a child writing more than the pipe holds would otherwise
  // block while waitpid waits for it. The end arrives only because the parent has closed its own
  // write end.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (rc != 0) return {-1, "could not start " + args[0]};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a child killed by a signal gives -1, still with the output it wrote.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::optional<std::string> sshd_unavailable() {
  if (!find_program("/usr/sbin/sshd")) return "OpenSSH's sshd is not installed";
  if (!fs::is_directory("/run/sshd")) return missing_setup("sshd's folder /run/sshd");
  return test_account_unavailable();
}

SshPeer::SshPeer(SshdOptions options) {
  const auto sshd = find_program("/usr/sbin/sshd");
  if (!sshd) throw std::runtime_error("sshd is not installed");
  PeerLaunch peer_launch;
  peer_launch.name = "sshd";
  peer_launch.program = *sshd;
  peer_launch.port = options.port;
  // Holds options by value, since a restart can run this after the constructor has returned, and
  // holds this, so the SshPeer must keep its address.
  peer_launch.configure = [this, options](const fs::path& dir, std::uint16_t port) {
    // sshd reads authorized_keys as the signed-in user, who must reach the folder.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // PAM only where keyboard-interactive needs its questions: sshd checks a password itself,
    // and PAM's session modules (the message of the day among them) cost every sign-in time.
    std::string config = fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nPidFile none\nUsePAM {}\n"
        "PasswordAuthentication {}\nKbdInteractiveAuthentication {}\nPubkeyAuthentication yes\n"
        "AuthorizedKeysFile {}\nStrictModes no\nSubsystem sftp {}\n"
        "AllowUsers {}\nPermitRootLogin no\nLogLevel VERBOSE\n",
        port, options.kbd_interactive_authentication ? "yes" : "no",
        options.password_authentication ? "yes" : "no",
        options.kbd_interactive_authentication ? "yes" : "no", (dir / "authorized_keys").string(),
        options.sftp_subsystem, kSshTestUser);
    // A restart runs this again; without clearing, each key would be listed twice.
    host_public_keys_.clear();
    for (const auto& type : options.host_key_types) {
      const fs::path key = dir / ("host_" + type);
      if (fs::exists(key)) {
        // Started again in place (restart): the same host.
      } else if (!options.host_keys_from.empty()) {
        const fs::path kept = options.host_keys_from / key.filename();
        fs::copy_file(kept, key);
        fs::copy_file(fs::path(kept.string() + ".pub"), fs::path(key.string() + ".pub"));
        // sshd refuses a private host key that other accounts can read.
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
      } else {
        std::vector<std::string> generate = {"ssh-keygen", "-q", "-t", type,
                                             "-N",         "",   "-f", key.string()};
        if (type == "rsa") generate.insert(generate.end(), {"-b", "2048"});
        if (run_program(generate).first != 0) throw std::runtime_error("ssh-keygen failed");
      }
      // Keeps the first two fields and drops the trailing comment: "ssh-ed25519 AAAA me@box" is
      // stored as "ssh-ed25519 AAAA".
      std::istringstream fields(read_file(fs::path(key.string() + ".pub")));
      std::string kind, blob;
      fields >> kind >> blob;
      host_public_keys_.push_back(kind + " " + blob);
      config += "HostKey " + key.string() + "\n";
    }
    std::string authorized;
    for (const auto& line : options.authorized_keys) authorized += line + "\n";
    write_file(dir / "authorized_keys", authorized);
    fs::permissions(dir / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    if (!options.banner.empty()) {
      write_file(dir / "banner", options.banner);
      config += "Banner " + (dir / "banner").string() + "\n";
    }
    if (!options.authentication_methods.empty()) {
      config += "AuthenticationMethods " + options.authentication_methods + "\n";
    }
    // For most keywords sshd keeps the first value it reads, so a line here adds settings but
    // cannot replace one written above, such as LogLevel.
    for (const auto& line : options.extra_config) config += line + "\n";
    write_file(dir / "sshd_config", config);
    // -r: each connection is served by a fork of this sshd rather than a new sshd that reads its
    // configuration and host keys again, which cost a connection about a tenth of its time here.
    return std::vector<std::string>{"-D", "-e", "-r", "-f", (dir / "sshd_config").string()};
  };
  server_ = std::make_unique<PeerServer>(std::move(peer_launch));
}

// Depends on LogLevel VERBOSE and on -e, which sends the log to standard error.
void SshPeer::end_sessions() const {
  const std::string output = server_->output();
  const std::string marker = "User child is on pid ";
  for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    const int pid = std::atoi(output.c_str() + at + marker.size());
    // atoi gives 0 where no number follows the marker, and kill with 0 would signal the test's own
    // process group.
    if (pid > 1) ::kill(pid, SIGTERM);
  }
}

std::unique_ptr<SshPeer> start_sshd(SshdOptions options) {
  return std::make_unique<SshPeer>(std::move(options));
}

}  // namespace quillon::test
