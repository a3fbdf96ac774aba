#include "support/swift_peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/ascii.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrograms[] = {
    "memcached",           "swift-account-server", "swift-container-server",
    "swift-object-server", "swift-proxy-server",   "swift-ring-builder"};

std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A connected TCP socket to 127.0.0.1:port that gives up reading after a minute.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("nothing answers on port {}", port));
  }
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the peer closed the connection");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string receive_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("the current account has no name");
  return entry->pw_name;
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The account, container and object rings, one device each, made by Swift's own ring builder in
// one run of its Python: swift-ring-builder's create, add and rebalance for three rings were nine
// Python start-ups, about nine seconds of each Swift test.
void build_rings(const fs::path& dir, const std::uint16_t (&ports)[3]) {
  // The interpreter swift-ring-builder names: the one that has Swift's modules.
  std::string python;
  {
    std::istringstream lines(read_file(*find_program("swift-ring-builder")));
    std::getline(lines, python);
    if (!python.starts_with("#!")) throw std::runtime_error("swift-ring-builder is not a script");
    python = python.substr(2);
    python.erase(0, python.find_first_not_of(' '));
    python = python.substr(0, python.find(' '));
  }
  write_file(dir / "rings.py",
             "import sys\n"
             "sys.stderr = sys.stdout\n"
             "from swift.common.ring import RingBuilder\n"
             "for name, port in zip(('account', 'container', 'object'), sys.argv[2:5]):\n"
             "    builder = RingBuilder(4, 1, 1)\n"
             "    builder.add_dev({'region': 1, 'zone': 1, 'ip': '127.0.0.1', 'port': int(port),\n"
             "                     'device': 'd1', 'weight': 1})\n"
             "    builder.rebalance()\n"
             "    builder.save(f'{sys.argv[1]}/{name}.builder')\n"
             "    builder.get_ring().save(f'{sys.argv[1]}/{name}.ring.gz')\n"
             "print('made')\n");
  const auto [status, output] =
      run_program({python, (dir / "rings.py").string(), dir.string(), std::to_string(ports[0]),
                   std::to_string(ports[1]), std::to_string(ports[2])});
  if (status != 0 || output != "made\n") {
    throw std::runtime_error(fmt::format("Swift's ring builder failed ({}):\n{}", status, output));
  }
}

}  // namespace

std::optional<std::string> swift_peer_unavailable() {
  for (const char* program : kPrograms) {
    if (!find_program(program)) {
      return fmt::format("{} is not installed (scripts/install-deps.sh installs the Swift peer)",
                         program);
    }
  }
  if (!fs::exists("/etc/swift/swift.conf")) {
    return "/etc/swift/swift.conf is missing (Debian's swift package installs it)";
  }
  return std::nullopt;
}

std::optional<std::string> RawHttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

RawHttpReply raw_http(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) {
  std::string request =
      fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  if (!body.empty() || method == "PUT" || method == "POST") {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  const int fd = connect_loopback(port);
  std::string text;
  try {
    send_all(fd, request);
    send_all(fd, body);
    text = receive_all(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || !text.starts_with("HTTP/")) {
    throw std::runtime_error(
        fmt::format("no HTTP reply from port {} to {} {}", port, method, target));
  }
  RawHttpReply reply;
  std::istringstream lines(text.substr(0, end));
  std::string line;
  std::getline(lines, line);
  reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    reply.headers.emplace_back(line.substr(0, colon), line.substr(value));
  }
  reply.body = text.substr(end + 4);
  return reply;
}

std::optional<std::string> SwiftPeer::start_servers(const SwiftPeerOptions& options) {
  const fs::path dir = dir_.path();
  const std::string user = current_user();
  std::vector<std::uint16_t> ports;
  while (ports.size() < 5) {
    const std::uint16_t port = free_loopback_port();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  memcached_port_ = ports[0];
  proxy_port_ = ports[4];
  const char* kinds[] = {"account", "container", "object"};
  build_rings(dir, {ports[1], ports[2], ports[3]});
  // Each server logs to its own output file in the peer's folder (started with --verbose),
  // never to the machine's syslog: its "log_address" names no socket there, so Swift's syslog
  // handler falls back to UDP on the loopback. The proxy logs every request it answered, so a
  // failed test can show what the proxy said.
  const auto common = [&](std::uint16_t port, int workers, std::string_view level) {
    return fmt::format(
        "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = {}\nuser = {}\nswift_dir = {}\n"
        "devices = {}\nmount_check = false\nworkers = {}\nlog_level = {}\n"
        "log_address = {}\n\n",
        port, user, dir.string(), (dir / "srv").string(), workers, level,
        (dir / "no-syslog").string());
  };
  write_file(dir / "account-server.conf", common(ports[1], 0, "WARNING") +
                                              "[pipeline:main]\npipeline = account-server\n\n"
                                              "[app:account-server]\nuse = egg:swift#account\n");
  // An object server answers an upload after at most a second of waiting for the container
  // server to take the object into its listing, and gives the update up to an updater this peer
  // does not run when the container server has not taken the connection in half a second or
  // answered in three; a container server does the same with the account server. Under load a
  // listing then lacks objects, for a while or for good. Here the updates get twenty seconds,
  // and the proxy waits longer than that for a storage server (a test's client waits 60).
  constexpr std::string_view kUpdatesWait = "conn_timeout = 10\nnode_timeout = 20\n";
  write_file(dir / "container-server.conf",
             common(ports[2], options.workers, "WARNING") +
                 "[pipeline:main]\npipeline = container-server\n\n"
                 "[app:container-server]\nuse = egg:swift#container\n" +
                 std::string(kUpdatesWait));
  write_file(dir / "object-server.conf", common(ports[3], options.workers, "WARNING") +
                                             "[pipeline:main]\npipeline = object-server\n\n"
                                             "[app:object-server]\nuse = egg:swift#object\n" +
                                             std::string(kUpdatesWait) +
                                             "container_update_timeout = 20\n");
  write_file(dir / "proxy-server.conf",
             common(proxy_port_, options.workers, "INFO") +
                 fmt::format(
                     "[pipeline:main]\npipeline = catch_errors proxy-logging cache tempauth dlo "
                     "slo proxy-logging proxy-server\n\n"
                     // The proxy gives a storage server half a second to take a request (to
                     // answer "100 Continue" to an upload) before it answers 503 itself: on two
                     // busy cores Python takes longer, and uploads failed as "busy".
                     "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n"
                     "conn_timeout = 5\nnode_timeout = 45\n\n"
                     "[filter:tempauth]\nuse = egg:swift#tempauth\n"
                     "user_test_tester = testing .admin\n\n"
                     "[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = 127.0.0.1:{}\n\n"
                     "[filter:catch_errors]\nuse = egg:swift#catch_errors\n\n"
                     "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n\n"
                     "[filter:dlo]\nuse = egg:swift#dlo\n\n"
                     "[filter:slo]\nuse = egg:swift#slo\n",
                     memcached_port_));

  std::vector<PeerLaunch> specs;
  PeerLaunch memcached;
  memcached.name = "memcached";
  memcached.program = *find_program("memcached");
  memcached.port = memcached_port_;
  memcached.configure = [user](const fs::path&, std::uint16_t port) {
    std::vector<std::string> args = {"-l", "127.0.0.1", "-p", std::to_string(port), "-U", "0"};
    if (::geteuid() == 0) args.insert(args.end(), {"-u", user});
    return args;
  };
  specs.push_back(std::move(memcached));
  for (int i = 0; i < 4; ++i) {
    const std::string kind = i < 3 ? kinds[i] : "proxy";
    PeerLaunch server;
    server.name = "swift-" + kind + "-server";
    server.program = *find_program(server.name);
    server.port = ports[1 + i];
    const std::string conf = (dir / (kind + "-server.conf")).string();
    server.configure = [conf](const fs::path&, std::uint16_t) {
      return std::vector<std::string>{conf, "--verbose"};
    };
    // Python starts slowly on a loaded machine.
    server.start_timeout = std::chrono::milliseconds(120000);
    specs.push_back(std::move(server));
  }

  // The five start side by side.
  servers_.resize(specs.size());
  std::vector<std::string> errors(specs.size());
  std::atomic<bool> clash = false;
  std::vector<std::thread> starting;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    starting.emplace_back([this, &specs, &errors, &clash, i] {
      try {
        servers_[i] = std::make_unique<PeerServer>(std::move(specs[i]));
      } catch (const PeerPortTaken& e) {
        clash = true;
        errors[i] = e.what();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& thread : starting) thread.join();
  for (const auto& error : errors) {
    if (!error.empty() && !clash)
      throw std::runtime_error("the Swift peer did not start: " + error);
  }
  if (!clash) return std::nullopt;
  servers_.clear();
  std::string text;
  for (const auto& error : errors) text += error;
  return text;
}

SwiftPeer::SwiftPeer(SwiftPeerOptions options) {
  if (auto missing = swift_peer_unavailable()) throw std::runtime_error(*missing);
  fs::create_directories(dir_.path() / "srv" / "d1");
  // The five servers' ports are drawn together, each fixed in the others' configuration: where
  // another program took one of them first, all five start again on new ones.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const auto clash = start_servers(options);
    if (!clash) break;
    if (attempt == kAttempts) throw std::runtime_error("the Swift peer did not start: " + *clash);
  }
  // Listening is not serving: until the proxy has reached memcached, tempauth answers 503.
  // The peer is ready once a sign-in succeeds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      status =
          raw_http(proxy_port_, "GET", "/auth/v1.0", {{"X-Auth-User", kUser}, {"X-Auth-Key", kKey}})
              .status;
    } catch (const std::exception&) {
      status = 0;  // not answering yet
    }
    if (status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw std::runtime_error(fmt::format(
      "the Swift peer did not sign in within a minute (last status {}):\n{}", status, output()));
}

SwiftPeer::~SwiftPeer() {
  // The proxy first, so that nothing reaches the others meanwhile.
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) {
    if (*it) (*it)->stop();
  }
}

std::string SwiftPeer::auth_url() const {
  return fmt::format("http://127.0.0.1:{}/auth/v1.0", proxy_port_);
}

std::string SwiftPeer::storage_url() const {
  return fmt::format("http://127.0.0.1:{}/v1/{}", proxy_port_, kAccount);
}

int SwiftPeer::proxy_pid() const { return servers_.back()->pid(); }

std::string SwiftPeer::proxy_log() const { return servers_.back()->output(); }

std::string SwiftPeer::output() const {
  std::string out;
  for (const auto& server : servers_) {
    if (server) out += server->output();
  }
  return out;
}

SwiftPeer::Token SwiftPeer::sign_in() const {
  const auto reply =
      raw_http(proxy_port_, "GET", "/auth/v1.0", {{"X-Auth-User", kUser}, {"X-Auth-Key", kKey}});
  const auto token = reply.header("X-Auth-Token");
  const auto url = reply.header("X-Storage-Url");
  if (reply.status != 200 || !token || !url) {
    throw std::runtime_error(fmt::format("tempauth refused the sign-in ({})", reply.status));
  }
  return {*token, *url};
}

void SwiftPeer::expire_token(const std::string& token) const {
  const std::string key = md5_hex(fmt::format("AUTH_/token/{}", token));
  const int fd = connect_loopback(memcached_port_);
  std::string answer;
  try {
    send_all(fd, fmt::format("delete {}\r\n", key));
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!answer.starts_with("DELETED")) {
    throw std::runtime_error("memcached did not hold the token: " + answer);
  }
}

RawHttpReply SwiftPeer::storage_request(const std::string& method, const std::string& path,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        const std::string& body) const {
  headers.emplace_back("X-Auth-Token", sign_in().token);
  return raw_http(proxy_port_, method, fmt::format("/v1/{}{}", kAccount, path), headers, body);
}

std::vector<std::string> SwiftPeer::object_names(const std::string& container,
                                                 const std::string& prefix) const {
  std::vector<std::string> names;
  for (;;) {
    const std::string marker = names.empty() ? std::string() : names.back();
    const auto reply =
        storage_request("GET", fmt::format("/{}?limit=10000&prefix={}&marker={}", encode(container),
                                           encode(prefix), encode(marker)));
    if (reply.status == 204 || reply.status == 404) return names;
    if (reply.status != 200) {
      throw std::runtime_error(fmt::format("listing {} failed ({})", container, reply.status));
    }
    std::istringstream lines(reply.body);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      names.push_back(line);
      ++count;
    }
    if (count < 10000) return names;
  }
}

}  // namespace quillon::test
