/*
 * Runs a test's script against real loopback sockets, so an FTP client under test meets exactly
 * the replies the script sends. An acceptor thread takes control connections and starts one thread
 * for each, which wraps the socket in a connection object and calls the script. Received commands
 * and script failures go into lists on the server, which its mutex guards because script threads
 * and the test share them. The list of open control sockets lets the server's destructor wake
 * scripts that still wait for a client.
 */
#include "support/fake_ftp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillon::test {

namespace {

// The port in the address stays 0, so the system picks a free one, and getsockname reads back
// which it was. Tests can thus run side by side without agreeing on ports.
int open_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("fake FTP server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("fake FTP server: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits until the descriptor is readable; false on time-out.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  // Poll also reports a closed or broken connection as ready, so callers learn of the end from
  // recv giving 0 or less.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::string upper_word(std::string_view line) {
  std::string word(line.substr(0, line.find(' ')));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

}  // namespace

FakeFtpConnection::FakeFtpConnection(FakeFtpServer& server, int fd) : server_(server), fd_(fd) {}

FakeFtpConnection::~FakeFtpConnection() {
  close();
  if (data_listener_ >= 0) ::close(data_listener_);
}

void FakeFtpConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the whole test process. One call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeFtpConnection::reply(std::string_view line) { send(std::string(line) + "\r\n"); }

std::optional<std::string> FakeFtpConnection::read_command(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a client that sends single bytes can't stretch the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered bytes are looked at before the socket, because one recv may bring several commands.
    // This also lets a time-out of 0 hand out lines already received without touching the socket.
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      server_.record(line);
      return line;
    }
    if (fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string FakeFtpConnection::expect(std::string_view prefix, std::string_view answer) {
  auto command = read_command();
  if (!command) {
    fail("expected " + std::string(prefix) + ", the client sent nothing");
    return {};
  }
  if (command->rfind(prefix, 0) != 0) {
    // A mismatch is noted but the answer still goes out, so the dialogue goes on and the client
    // isn't left waiting.
    fail("expected " + std::string(prefix) + ", got " + *command);
  }
  if (!answer.empty()) reply(answer);
  return *command;
}

void FakeFtpConnection::sign_in(const std::vector<std::string>& features) {
  reply("220 Fake FTP server ready");
  for (;;) {
    auto command = read_command();
    if (!command) return;
    const std::string word = upper_word(*command);
    if (word == "USER") {
      reply("331 Password required");
    } else if (word == "PASS") {
      reply("230 Logged in");
    } else if (word == "FEAT") {
      if (features.empty()) {
        reply("211 No features");
      } else {
        reply("211-Features:");
        for (const auto& f : features) reply(" " + f);
        reply("211 End");
      }
    } else if (word == "SYST") {
      reply("215 UNIX Type: L8");
    } else if (word == "PWD") {
      reply("257 \"/\" is the current directory");
    } else if (word == "TYPE") {
      reply("200 Type set");
      // Leaves the loop after the reply, so the script's next read gets the first command after
      // sign-in. A TYPE with another argument ends it too.
      return;
    } else if (word == "AUTH") {
      reply("502 Not implemented");
    } else {
      reply("200 OK");
    }
  }
}

bool FakeFtpConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    pending_.append(chunk, static_cast<std::size_t>(n));
    // Takes complete lines out of the buffer so that commands sent before the close, such as a
    // last QUIT, still reach the server's list.
    while (read_command(0ms)) {
    }
  }
  return true;
}

void FakeFtpConnection::close() {
  if (fd_ < 0) return;
  {
    // The descriptor leaves the shared list before it is closed. Otherwise the system could reuse
    // the number and the server's destructor would shut down an unrelated socket.
    std::lock_guard lock(server_.mutex_);
    auto& fds = server_.open_fds_;
    fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
  }
  ::close(fd_);
  // Marks the connection as closed, which makes a second close() and later sends do nothing.
  fd_ = -1;
}

std::uint16_t FakeFtpConnection::listen_data() {
  // A new passive listener replaces the former one, so at most one is open per connection.
  if (data_listener_ >= 0) ::close(data_listener_);
  std::uint16_t port = 0;
  data_listener_ = open_listener(port);
  return port;
}

int FakeFtpConnection::accept_data(std::chrono::milliseconds timeout) {
  if (data_listener_ < 0 || !wait_readable(data_listener_, timeout)) return -1;
  // The caller owns the descriptor and hands it to send_and_close() or read_all(), which close it.
  return ::accept(data_listener_, nullptr, nullptr);
}

int FakeFtpConnection::connect_data(const std::string& host, std::uint16_t port,
                                    const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    // The source port stays 0, so only the address is fixed and the system chooses the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void FakeFtpConnection::send_and_close(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string FakeFtpConnection::read_all(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A time-out ends the read like a close does: what has arrived so far is returned and the
    // descriptor is closed.
    if (left.count() <= 0 || !wait_readable(fd, left)) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void FakeFtpConnection::fail(std::string message) { server_.record_failure(std::move(message)); }

FakeFtpServer::FakeFtpServer(Script script) : script_(std::move(script)) {
  // The listener is open before the thread starts, so port() is valid and clients can connect once
  // the constructor returns.
  listener_ = open_listener(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFtpServer::~FakeFtpServer() {
  stopping_ = true;
  // The acceptor ends first, since it alone adds to threads_ and that list must not grow while it
  // is walked below.
  acceptor_.join();
  {
    // Wakes scripts still waiting for the client.
    std::lock_guard lock(mutex_);
    // Shutdown makes waiting reads return but leaves closing to the connection that owns the
    // descriptor. The lock ends before the joins, because each connection's close() takes the same
    // mutex.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

void FakeFtpServer::accept_loop() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_ within about 50 ms even when no client comes.
    if (!wait_readable(listener_, 50ms)) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      // Registered before the script's thread starts, so that close() in that thread finds the
      // entry to remove.
      open_fds_.push_back(fd);
    }
    threads_.emplace_back([this, fd] {
      FakeFtpConnection connection(*this, fd);
      // An exception that left the thread function would terminate the process, so it becomes a
      // failure the test can read. The connection is closed by its destructor either way.
      try {
        script_(connection);
      } catch (const std::exception& e) {
        record_failure(std::string("script threw: ") + e.what());
      }
    });
  }
}

std::vector<std::string> FakeFtpServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeFtpServer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

void FakeFtpServer::record(std::string command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

void FakeFtpServer::record_failure(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
}

}  // namespace quillon::test
