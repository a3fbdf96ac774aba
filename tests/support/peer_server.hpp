#pragma once
// Starts a real server program on loopback for a test: its configuration is written into
// a private temporary folder, it listens on a free port, the fixture waits until the port
// answers, and the process (with its children) is stopped when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillon::test {

// A TCP port on 127.0.0.1 that nothing is bound to right now, below the range the
// kernel hands to outgoing connections.
std::uint16_t free_loopback_port();

// A TCP port on 127.0.0.1 that refuses connections for as long as the object lives: it is
// bound and never listened on, so no server of a test running alongside can take it.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<const int> socket_;  // the bound socket, closed with its last holder
  std::uint16_t port_ = 0;
};

// Finds a program: an absolute path that exists, else a search through PATH and the
// system folders (/usr/sbin, /sbin). Empty when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct PeerLaunch {
  std::string name;               // shown in failure messages
  std::filesystem::path program;  // absolute path of the server binary
  // Builds the argument list (without argv[0]) once the folder and port are known; it may
  // write configuration files into the folder. Called only while the server is first started
  // (it may capture the starter's locals); a restart runs the program again with the arguments
  // and the files it made then.
  std::function<std::vector<std::string>(const std::filesystem::path& dir, std::uint16_t port)>
      configure;
  std::map<std::string, std::string> env;  // added to the inherited environment
  // How long a server may take to listen. A Python server's imports alone can take ten seconds on
  // a machine busy with a parallel build and the rest of the suite; a server that exits early is
  // still seen at once.
  std::chrono::milliseconds start_timeout{60000};
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> port;  // a fixed port; a free one otherwise
};

// What PeerServer throws when another program holds the peer's port: on a fixed port the caller
// may start the peer again on another.
struct PeerPortTaken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeerServer {
 public:
  // Starts the peer; throws std::runtime_error with the peer's own output when it does not
  // answer on its port in time. A peer on a drawn port that finds the port taken is started
  // again on another.
  explicit PeerServer(PeerLaunch peer_launch);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return launch_.host; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int pid() const { return pid_; }
  // What the peer wrote to standard output and error so far.
  std::string output() const;
  // Stops the peer now (SIGTERM, then SIGKILL after two seconds).
  void stop();
  // Stops the peer and starts it again on the same port and folder, as an administrator
  // restarts a server; throws std::runtime_error when it does not answer again.
  void restart();

 private:
  enum class Start { Answered, Exited, PortTaken };
  // Starts the program once: it answers on port_, or it exited first, or another program
  // answers there (the program is stopped then).
  Start start_once();

  PeerLaunch launch_;
  std::vector<std::string> args_;  // what the program was started with
  TempDir dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// Sends `signal` to a server's process and every process descended from it (SIGSTOP and SIGCONT
// stand for a server that stops answering and goes on); gives how many got it.
int signal_process_tree(pid_t root, int signal);

// True when something accepts TCP connections on host:port.
bool port_answers(const std::string& host, std::uint16_t port);

// This process's connected IPv4 TCP sockets: each descriptor with the port at its other end.
std::vector<std::pair<int, std::uint16_t>> connected_sockets();
// Whether the server on `port` has ended this process's connection to it: the socket waits in
// CLOSE_WAIT (the server's FIN received, nothing read since).
bool server_closed_connection(std::uint16_t port);
// Whether this process holds a TCP connection to `port` on loopback, in any state.
bool connected_to(std::uint16_t port);

// Lets every account read and enter the folder (mode 0755): servers that drop to another
// account reach their files inside the peer's private folder.
void open_up_folder(const std::filesystem::path& path);
// Hands the folder and everything in it (links themselves, not what they point to) to the
// account.
void chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid);

}  // namespace quillon::test
