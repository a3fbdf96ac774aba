#include "support/peer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillon::test {

namespace {

// The processes descended from `root`, from each of its threads' list of children in /proc. A
// server that gives each session a session of its own (vsftpd does) takes it out of the process
// group, and the session outlives its listener unless it is stopped by its pid.
void add_descendants(pid_t root, std::vector<pid_t>& out) {
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(root) / "task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream children(it->path() / "children");
    for (pid_t child = 0; children >> child;) {
      out.push_back(child);
      add_descendants(child, out);
    }
  }
}

bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the sockets listening on `port` (on any address, IPv4 or IPv6), from the
// kernel's tables of TCP sockets.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (!fields || colon == std::string::npos || state != "0A") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(inode);
    }
  }
  return out;
}

// Whether `root` or a process descended from it holds one of the sockets.
bool tree_holds_socket(pid_t root, const std::vector<std::string>& inodes) {
  std::vector<pid_t> tree{root};
  add_descendants(root, tree);
  for (const pid_t pid : tree) {
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
      for (const auto& inode : inodes) {
        if (!link_ec && target == "socket:[" + inode + "]") return true;
      }
    }
  }
  return false;
}

// A peer that could not bind its port says so in its own words.
bool says_port_taken(const std::string& output) {
  for (const char* words : {"in use", "EADDRINUSE", "could not bind", "Cannot bind"}) {
    if (output.find(words) != std::string::npos) return true;
  }
  return false;
}

// The pause between two looks at a server that is starting or ending: most do either within a
// few milliseconds, so the first looks come soon after each other, the later ones up to
// `longest` apart.
class PollPause {
 public:
  explicit PollPause(std::chrono::milliseconds longest) : longest_(longest) {}
  void operator()() {
    std::this_thread::sleep_for(next_);
    next_ = std::min(next_ * 2, longest_);
  }

 private:
  std::chrono::milliseconds next_{1};
  std::chrono::milliseconds longest_;
};

}  // namespace

// Ports are drawn below the kernel's range for outgoing connections (32768 and up), so
// the many client sockets of tests running side by side never sit on a peer's port
// between the check here and the peer's own bind. Two peers drawing the same port is
// rare and PeerServer starts again on another one.
std::uint16_t free_loopback_port() {
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> in_range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<std::uint16_t>(in_range(draw));
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 32000");
}

RefusingLoopbackPort::RefusingLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for a refusing port");
  socket_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);
    delete held;
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("no loopback port to hold");
  }
  port_ = ntohs(addr.sin_port);
}

bool port_answers(const std::string& host, std::uint16_t port) {
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ::close(fd);
  return ok;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.find('/') != std::string::npos) {
    if (fs::exists(name, ec)) return fs::path(name);
    return std::nullopt;
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      fs::path candidate = fs::path(path.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

PeerServer::PeerServer(PeerLaunch peer_launch)
    : launch_(std::move(peer_launch)), dir_("quillon-peer") {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    port_ = launch_.port ? *launch_.port : free_loopback_port();
    args_ = launch_.configure ? launch_.configure(dir_.path(), port_) : std::vector<std::string>{};
    const Start start = start_once();
    if (start == Start::Answered) {
      launch_.configure = nullptr;  // what it refers to ends with the starter
      return;
    }
    std::string out = output();
    const bool taken = start == Start::PortTaken || says_port_taken(out);
    if (launch_.port || attempt == kAttempts || !taken) {
      const std::string text =
          launch_.name +
          (start == Start::PortTaken ? " found another program answering on port "
                                     : " exited before it answered on port ") +
          std::to_string(port_) + ":\n" + out;
      if (taken) throw PeerPortTaken(text);
      throw std::runtime_error(text);
    }
  }
}

PeerServer::Start PeerServer::start_once() {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(launch_.program.string());
  argv_storage.insert(argv_storage.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && launch_.env.count(entry.substr(0, eq))) continue;
    env_storage.push_back(entry);
  }
  for (auto& [k, v] : launch_.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string log = (dir_.path() / "peer-output.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of the test's: a session the server forks would hold it open after the test.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so stop() reaches the children a server forks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, launch_.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error(launch_.name + ": could not start " + launch_.program.string() + ": " +
                             std::strerror(rc));
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + launch_.start_timeout;
  PollPause pause(std::chrono::milliseconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    // What answers counts only when it is this server: a peer of a test running alongside
    // that drew the same port may have bound it first, and this one then never will.
    if (port_answers(launch_.host, port_)) {
      if (tree_holds_socket(pid_, listening_inodes(port_))) return Start::Answered;
      stop();
      return Start::PortTaken;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Start::Exited;
    }
    pause();
  }
  std::string out = output();
  stop();
  throw std::runtime_error(launch_.name + " did not answer on port " + std::to_string(port_) +
                           ":\n" + out);
}

PeerServer::~PeerServer() { stop(); }

void PeerServer::restart() {
  stop();
  if (start_once() != Start::Answered) {
    throw std::runtime_error(launch_.name + " did not come back on port " + std::to_string(port_) +
                             ":\n" + output());
  }
}

std::string PeerServer::output() const { return read_file(dir_.path() / "peer-output.log"); }

void PeerServer::stop() {
  if (pid_ <= 0) return;
  // Found before the server ends, while they are still its children.
  std::vector<pid_t> sessions;
  add_descendants(pid_, sessions);
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  bool ended = false;
  PollPause pause(std::chrono::milliseconds(10));
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) pause();
  }
  ::kill(-pid_, SIGKILL);  // children left in the group
  if (!ended) ::waitpid(pid_, &status, 0);
  for (const pid_t session : sessions) ::kill(session, SIGKILL);
  pid_ = -1;
}

int signal_process_tree(pid_t root, int signal) {
  std::vector<pid_t> tree{root};
  add_descendants(root, tree);
  int signalled = 0;
  for (const pid_t pid : tree) {
    if (::kill(pid, signal) == 0) ++signalled;
  }
  return signalled;
}

std::vector<std::pair<int, std::uint16_t>> connected_sockets() {
  std::vector<std::pair<int, std::uint16_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET) out.emplace_back(fd, ntohs(peer.sin_port));
  }
  return out;
}

bool server_closed_connection(std::uint16_t port) {
  for (const auto& [fd, at] : connected_sockets()) {
    if (at != port) continue;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_CLOSE_WAIT) {
      return true;
    }
  }
  return false;
}

bool connected_to(std::uint16_t port) {
  for (const auto& [fd, at] : connected_sockets()) {
    if (at == port) return true;
  }
  return false;
}

void open_up_folder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
  // A link is handed over itself, never what it points to.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) {
      throw std::runtime_error("chown failed: " + entry.path().string());
    }
  }
}

}  // namespace quillon::test
