#pragma once
// A scripted FTP server on loopback for the cases real servers will not produce on cue: odd
// reply framing, FTP proxy sign-in sequences, unusual greetings, passive-mode reply variants,
// refused or silent data connections. Every accepted control connection runs the script on a
// thread of its own; the script reads commands and writes whatever bytes it likes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::test {

using namespace std::chrono_literals;

class FakeFtpServer;

// One control connection as the script sees it.
class FakeFtpConnection {
 public:
  FakeFtpConnection(FakeFtpServer& server, int fd);
  ~FakeFtpConnection();
  FakeFtpConnection(const FakeFtpConnection&) = delete;
  FakeFtpConnection& operator=(const FakeFtpConnection&) = delete;

  // Writes the bytes as they are.
  void send(std::string_view bytes);
  // Writes one line followed by CR LF.
  void reply(std::string_view line);
  // The next command line without its line ending (recorded in the server's command list);
  // none when the client closed the connection or nothing came within `timeout`.
  std::optional<std::string> read_command(std::chrono::milliseconds timeout = 10s);
  // Reads a command, records a failure unless it starts with `prefix`, then sends `answer`
  // (nothing when empty). Gives the command ("" when none came).
  std::string expect(std::string_view prefix, std::string_view answer);
  // Answers the client's sign-in until "TYPE I": 220 greeting, then by command word: USER
  // 331, PASS 230, FEAT with `features` (one per line), SYST, PWD "/" and the rest 200.
  void sign_in(const std::vector<std::string>& features = {});
  // Waits until the client closes the control connection.
  bool wait_closed(std::chrono::milliseconds timeout = 10s);
  // Closes the control connection now.
  void close();

  // Data connections. listen_data() opens a listener on 127.0.0.1 and gives its port;
  // accept_data() takes the client's connection from it (-1 when none came in time).
  std::uint16_t listen_data();
  int accept_data(std::chrono::milliseconds timeout = 10s);
  // Connects to the client's active-mode listener, from `source` when given (-1 on failure).
  int connect_data(const std::string& host, std::uint16_t port, const std::string& source = "");
  // Writes all bytes to a data connection, then closes it.
  static void send_and_close(int fd, std::string_view bytes);
  // Reads a data connection until the client closes it.
  static std::string read_all(int fd, std::chrono::milliseconds timeout = 10s);

  // Records a failure of the script (reported by the test through failures()).
  void fail(std::string message);

 private:
  FakeFtpServer& server_;
  int fd_;
  int data_listener_ = -1;
  std::string pending_;
};

class FakeFtpServer {
 public:
  using Script = std::function<void(FakeFtpConnection&)>;

  // Listens on 127.0.0.1 (any free port) and runs `script` for every connection.
  explicit FakeFtpServer(Script script);
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every command line received so far, over all connections, in order.
  std::vector<std::string> commands() const;
  // What went wrong in the scripts ("" entries never appear).
  std::vector<std::string> failures() const;
  int connections() const { return connections_.load(); }

 private:
  friend class FakeFtpConnection;
  void record(std::string command);
  void record_failure(std::string message);
  void accept_loop();

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> failures_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quillon::test
