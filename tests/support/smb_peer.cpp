/*
 * Runs Samba's smbd from a generated configuration and cleans up the helper daemon it leaves
 * behind. The constructor's configure function lays out the folders, writes smb.conf and the user
 * map, and registers the password with smbpasswd, all before PeerServer starts smbd. The Samba
 * tools are run through run_with_input and are given the same smb.conf, which is how they reach
 * this server's private state and not the system's. Their output goes to log files in the
 * temporary folder, from which the error messages are built.
 */
#include "support/smb_peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; it is passed on so that children inherit the
// environment.
extern char** environ;

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

// The account the test user is mapped to; it exists on every Debian system.
constexpr const char* kUnixAccount = "nobody";

// Runs a program with standard input read from a file; gives its exit status.
int run_with_input(const std::vector<std::string>& args, const fs::path& input,
                   const fs::path& output) {
  // The pointers refer to the strings in args, which outlive the call. The program must be given
  // as a path, since posix_spawn does not search PATH.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order they were added: standard output is opened on the file first, and
  // standard error then becomes a copy of it, so both share one offset and do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly. Both a failed spawn and a child ended by a
  // signal give -1, which no real exit status (0 to 255) can be.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, so callers can put the result straight into
// a message.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds smb.conf. Each state folder is pointed into dir, so this smbd shares no databases, locks
// or pid files with a Samba installed on the machine.
std::string config_text(const fs::path& dir, std::uint16_t port, const SmbdOptions& options) {
  const auto d = [&dir](const char* name) { return (dir / name).string(); };
  std::string text = fmt::format(
      "[global]\n"
      "server role = standalone server\n"
      "workgroup = WORKGROUP\n"
      "netbios name = QUILLONPEER\n"
      "smb ports = {}\n"
      "interfaces = 127.0.0.1\n"
      "bind interfaces only = yes\n"
      "private dir = {}\n"
      "lock directory = {}\n"
      "state directory = {}\n"
      "cache directory = {}\n"
      "pid directory = {}\n"
      "ncalrpc dir = {}\n"
      "binddns dir = {}\n"
      "log file = {}\n"
      "log level = 1\n"
      "passdb backend = tdbsam:{}\n"
      "username map = {}\n"
      "map to guest = {}\n"
      "guest account = {}\n"
      "load printers = no\n"
      "printing = bsd\n"
      "printcap name = /dev/null\n"
      "disable spoolss = yes\n"
      "server min protocol = {}\n"
      "server max protocol = {}\n"
      "server signing = {}\n",
      port, d("private"), d("lock"), d("state"), d("cache"), d("pid"), d("ncalrpc"), d("bind"),
      d("log.smbd"), d("private/passdb.tdb"), d("usermap"), options.map_to_guest, kUnixAccount,
      options.min_protocol, options.max_protocol, options.signing);
  // These lines must come before the first share header, because a section runs until the next one
  // begins.
  for (const auto& line : options.extra_global) text += line + "\n";
  text += fmt::format("[{}]\npath = {}\nread only = no\nguest ok = yes\n", kSmbShare, d("share"));
  // Unlike the main share, these do not set guest ok, so they need a signed-in user.
  for (const auto& name : options.extra_shares) {
    text +=
        fmt::format("[{}]\npath = {}\nread only = no\n", name, (dir / "shares" / name).string());
  }
  return text;
}

}  // namespace

// Gives the first reason found; nothing returned means that smbd can be started.
std::optional<std::string> smbd_unavailable() {
  if (::geteuid() != 0) return "smbd is started as root";
  if (!find_program("/usr/sbin/smbd")) return "Samba's smbd is not installed";
  if (!find_program("/usr/bin/smbpasswd")) return "Samba's smbpasswd is not installed";
  return std::nullopt;
}

SmbPeer::SmbPeer(SmbdOptions options) {
  if (auto why = smbd_unavailable()) throw std::runtime_error(*why);
  PeerLaunch peer_launch;
  peer_launch.name = "smbd";
  peer_launch.program = "/usr/sbin/smbd";
  peer_launch.start_timeout = std::chrono::milliseconds(20000);
  // The options are captured by value, as the function is kept inside the launch that PeerServer
  // owns.
  peer_launch.configure = [options](const fs::path& dir, std::uint16_t port) {
    // smbd serves the share as the mapped account, which must reach the folder.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "bind"}) {
      fs::create_directories(dir / sub);
    }
    fs::create_directories(dir / "share");
    // Set explicitly because the umask limits the mode create_directories gives; the mapped
    // account must be able to write here.
    fs::permissions(dir / "share", fs::perms::all);
    for (const auto& name : options.extra_shares) {
      fs::create_directories(dir / "shares" / name);
      fs::permissions(dir / "shares" / name, fs::perms::all);
    }
    // create_directories made the parent folder shares as well, with a mode the umask may have
    // narrowed, so it is opened for the mapped account to pass through.
    if (!options.extra_shares.empty()) {
      fs::permissions(dir / "shares", fs::perms::owner_all | fs::perms::others_read |
                                          fs::perms::others_exec | fs::perms::group_read |
                                          fs::perms::group_exec);
    }
    const fs::path config = dir / "smb.conf";
    write_file(config, config_text(dir, port, options));
    // The Unix account stands on the left and the client's name on the right: a client signing in
    // as quillon is treated as nobody.
    write_file(dir / "usermap", fmt::format("{} = {}\n", kUnixAccount, kSmbTestUser));
    // smbpasswd reads the new password twice from standard input.
    const fs::path input = dir / "password.txt";
    write_file(input, fmt::format("{0}\n{0}\n", kSmbTestPassword));
    // Needs the folders and smb.conf from the steps above, since the configuration tells smbpasswd
    // where the password database lies. The entry is added under the Unix account, the name the
    // user map leads to.
    const int rc =
        run_with_input({"/usr/bin/smbpasswd", "-c", config.string(), "-s", "-a", kUnixAccount},
                       input, dir / "smbpasswd.log");
    // Removed before the status is looked at, so the password file goes away on failure too.
    fs::remove(input);
    if (rc != 0) {
      throw std::runtime_error("smbpasswd failed: " + read_text(dir / "smbpasswd.log"));
    }
    // -s takes an absolute path: samba-dcerpcd, which smbd starts, reads it too.
    return std::vector<std::string>{"-F", "--no-process-group", "--debug-stdout", "-s",
                                    config.string()};
  };
  server_ = std::make_unique<PeerServer>(std::move(peer_launch));
}

SmbPeer::~SmbPeer() {
  // The folder belongs to server_, which is destroyed only after this body, so the pid file can
  // still be read once smbd has stopped.
  const fs::path pid_file = server_->dir() / "pid" / "samba-dcerpcd.pid";
  server_->stop();
  // samba-dcerpcd runs in a process group of its own and outlives smbd.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // A missing or unreadable file fails the extraction and skips the rest. The lower bound matters
  // because kill treats 0 as the caller's own process group and -1 as every process it may signal,
  // while 1 is init.
  if (in >> pid && pid > 1) {
    ::kill(pid, SIGTERM);
    // Signal 0 only tests whether the process exists. The wait lasts at most 100 times 20 ms, two
    // seconds, and gives the daemon time to leave the folder before server_ goes.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void SmbPeer::close_client_connections() {
  const fs::path dir = server_->dir();
  const fs::path log = dir / "smbcontrol.log";
  const int rc = run_with_input({"/usr/bin/smbcontrol", "-s", (dir / "smb.conf").string(), "smbd",
                                 "kill-client-ip", "127.0.0.1"},
                                "/dev/null", log);
  if (rc != 0) throw std::runtime_error("smbcontrol failed: " + read_text(log));
}

// Joins what smbd printed with its log file, as messages can land in either; a log not yet written
// adds nothing.
std::string SmbPeer::output() const {
  return server_->output() + read_text(server_->dir() / "log.smbd");
}

}  // namespace quillon::test
