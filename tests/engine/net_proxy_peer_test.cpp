// Connections through real proxies started on loopback (tinyproxy for HTTP CONNECT, microsocks
// for SOCKS 5 with a password, dante for SOCKS 4 and 5, OpenSSH's dynamic forwarding for
// SOCKS 4a) to a loopback echo server, and the direct connection procedure.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/factory.hpp"
#include "engine/net/connect.hpp"
#include "net_test_harness.hpp"
#include "storage/login.hpp"
#include "storage/settings_file.hpp"
#include "support/peer_server.hpp"
#include "support/proxy_peers.hpp"

// Handed to posix_spawn in run_program so that the child inherits this process's environment. It
// has to be declared at global scope: inside the namespace it would name another variable, which
// nothing defines.
extern char** environ;

namespace quillon::engine {
namespace {

using core::OptionId;
using net_testing::EchoServer;
using net_testing::FullListener;
using net_testing::NetHarness;
using net_testing::SilentListener;
using test::find_program;
using test::PeerLaunch;
using test::PeerServer;
using test::write_file;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The text talk expects first from the target. It reads exactly this many bytes (22), so a target
// with a shorter greeting would leave the read waiting.
const std::string kGreeting = "hello from the target\n";

// Connects through proxy_connect, reads the target's greeting, then checks one echo round.
// Gives what came back, or the connection's error text.
asio::awaitable<std::expected<std::string, std::string>> talk(const CommandContext& ctx,
                                                              std::string host, std::uint16_t port,
                                                              bool bypass = false) {
  // A failed connection gives its own text unchanged, so tests can compare it with the log.
  // Failures after this point carry the prefix "talk failed: " instead.
  auto socket = co_await proxy_connect(ctx, std::move(host), port, bypass);
  if (!socket) co_return std::unexpected(socket.error().text);
  // Errors come back as values rather than exceptions, so that they too can be returned as text.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // Room for the greeting and the five echoed bytes of "ping\n": 22 + 5 = 27. The second read
  // writes behind the greeting.
  std::string got(kGreeting.size() + 5, '\0');
  auto [ec1, n1] =
      co_await asio::async_read(*socket, asio::buffer(got.data(), kGreeting.size()), token);
  auto [ec2, n2] = co_await asio::async_write(*socket, asio::buffer("ping\n", 5), token);
  auto [ec3, n3] =
      co_await asio::async_read(*socket, asio::buffer(got.data() + kGreeting.size(), 5), token);
  // The three steps are judged together, and the earliest error supplies the message, since later
  // ones may just follow from it.
  if (ec1 || ec2 || ec3)
    co_return std::unexpected("talk failed: " + (ec1 ? ec1 : ec2 ? ec2 : ec3).message());
  co_return got;
}

// What a complete talk returns: the greeting, then the echo of what was sent.
const std::string kTalked = kGreeting + "ping\n";

// The address the connection reached, or its error text (a socket cannot leave co_spawn).
asio::awaitable<std::expected<std::string, std::string>> reached(
    asio::awaitable<std::expected<TcpSocket, std::string>> connecting) {
  // The connecting task runs inside this one, so the socket is used and closed on the io context
  // and nothing but text leaves it.
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(socket.error());
  co_return format_socket_address(socket->remote_endpoint());
}

// What connect_socket gave: "no-delay", "delay", "cancelled" or the error text.
asio::awaitable<std::string> sftp_outcome(const CommandContext& ctx, std::uint16_t port) {
  std::string host = "127.0.0.1";  // a named argument: see connect.cpp on GCC 12
  // The result holds one of several alternatives. Socket and failure are tested by type below, and
  // what remains is reported as a cancel.
  auto r = co_await connect_socket(ctx, std::move(host), port, false);
  if (auto* socket = std::get_if<TcpSocket>(&r)) {
    // The option is read back from the open socket, so the answer shows what is in force on it and
    // not what was asked for.
    asio::ip::tcp::no_delay option;
    socket->get_option(option);
    co_return option.value() ? "no-delay" : "delay";
  }
  if (auto* failure = std::get_if<ConnectFailure>(&r)) co_return failure->text;
  co_return "cancelled";
}

// ---- peers --------------------------------------------------------------------------------

PeerLaunch require(PeerLaunch peer_launch, const char* program) {
  // A missing program throws, which gtest reports as a failure naming the program, rather than
  // passing the test over in silence.
  auto path = find_program(program);
  if (!path) throw std::runtime_error(std::string(program) + " is not installed");
  peer_launch.program = *path;
  return peer_launch;
}

// dante on its own; `client_rule` "pass" serves loopback clients, "block" turns them away.
PeerLaunch dante(std::string client_rule = "pass") {
  PeerLaunch peer_launch;
  peer_launch.name = "danted";
  // The rule is captured by value because this runs when the PeerServer starts, after dante has
  // returned. It writes the configuration for the port it is given and returns the command line
  // arguments. Doubled braces in the format string come out as single ones.
  peer_launch.configure = [client_rule](const std::filesystem::path& dir, std::uint16_t port) {
    write_file(dir / "danted.conf",
               fmt::format("logoutput: stderr\n"
                           "internal: 127.0.0.1 port = {}\n"
                           "external: 127.0.0.1\n"
                           "socksmethod: none\n"
                           "clientmethod: none\n"
                           "user.privileged: root\n"
                           "user.unprivileged: nobody\n"
                           "client {} {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                           "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }}\n",
                           port, client_rule));
    return std::vector<std::string>{"-f", (dir / "danted.conf").string(), "-N", "1"};
  };
  return require(std::move(peer_launch), "danted");
}

// Runs a program to its end and gives its exit code, or -1 if it could not be started or was ended
// by a signal. The first argument must be a path, since posix_spawn does not search PATH, and the
// list must not be empty.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the call. The cast is needed because posix_spawn
  // takes pointers to non-const characters.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// OpenSSH's dynamic forwarding (ssh -D) as the SOCKS 4a proxy: an sshd that lets root in by
// a key made here, and an ssh client forwarding through it.
struct SshSocksProxy {
  std::unique_ptr<PeerServer> sshd;
  // Declared after sshd and so destroyed before it: the forwarding client goes first, then the
  // server it is signed in to.
  std::unique_ptr<PeerServer> client;
  // Created before the constructor's body runs, which writes both key pairs into it.
  test::TempDir keys{"quillon-ssh-socks"};

  SshSocksProxy() {
    auto keygen = find_program("ssh-keygen");
    if (!keygen) throw std::runtime_error("ssh-keygen is not installed");
    // Two pairs are made: host_key identifies the server, user_key signs the client in. ssh-keygen
    // puts the public half beside each under the same name with .pub added.
    for (const char* name : {"host_key", "user_key"}) {
      if (run_program({keygen->string(), "-q", "-t", "ed25519", "-N", "", "-f",
                       (keys / name).string()}) != 0) {
        throw std::runtime_error("ssh-keygen failed");
      }
    }
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder, when run as root
    PeerLaunch server;
    server.name = "sshd";
    auto sshd_path = find_program("sshd");
    server.program = sshd_path.value_or("");
    std::filesystem::path dir = keys.path();
    // The folder path is copied into the closure, so it does not depend on this object or on the
    // constructor's locals.
    server.configure = [dir](const std::filesystem::path& conf_dir, std::uint16_t port) {
      // The public user key itself serves as the authorized keys file, so nothing in root's home
      // folder is touched. StrictModes is off because sshd would otherwise check the owner and
      // mode of that file and its folders, and could refuse the key. With passwords off, the key
      // is the way in.
      write_file(conf_dir / "sshd_config",
                 fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\n"
                             "AuthorizedKeysFile {}\nPermitRootLogin prohibit-password\n"
                             "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n",
                             port, (dir / "host_key").string(), (dir / "user_key.pub").string()));
      // Here -D keeps sshd in the foreground, so the process that was started stays the server.
      // For the ssh client below, the same letter opens the SOCKS listener.
      return std::vector<std::string>{"-D", "-e", "-f", (conf_dir / "sshd_config").string()};
    };
    // The server has to be up before the client is described, because the client's command line
    // needs its port.
    sshd = std::make_unique<PeerServer>(server);

    PeerLaunch forward;
    forward.name = "ssh -D";
    forward.program = find_program("ssh").value_or("");
    auto ssh_port = sshd->port();
    forward.configure = [dir, ssh_port](const std::filesystem::path&, std::uint16_t port) {
      // -N asks for no remote command, just the forwarding. The host key is new for each object,
      // so it is accepted unseen and recorded nowhere, and BatchMode turns a question into a
      // failure instead of a hang.
      return std::vector<std::string>{"-N",
                                      "-D",
                                      fmt::format("127.0.0.1:{}", port),
                                      "-i",
                                      (dir / "user_key").string(),
                                      "-o",
                                      "StrictHostKeyChecking=no",
                                      "-o",
                                      "UserKnownHostsFile=/dev/null",
                                      "-o",
                                      "BatchMode=yes",
                                      "-p",
                                      std::to_string(ssh_port),
                                      "root@127.0.0.1"};
    };
    client = std::make_unique<PeerServer>(forward);
  }
  // The port of the client's SOCKS listener, not the one sshd listens on. Tests give this to
  // use_proxy.
  std::uint16_t port() const { return client->port(); }
};

// Writes all five proxy options each time. Leaving out the user or password therefore clears what
// an earlier call had set, which tests rely on when they switch from one sign-in to another.
void use_proxy(NetHarness& h, ProxyKind kind, std::uint16_t port, std::string user = "",
               std::string password = "") {
  // The kind is stored as the number of its enum value, in text form.
  h.set(OptionId::ProxyType, std::to_string(static_cast<int>(kind)));
  h.set(OptionId::ProxyHost, "127.0.0.1");
  h.set(OptionId::ProxyPort, std::to_string(port));
  h.set(OptionId::ProxyUser, user);
  h.set(OptionId::ProxyPassword, password);
}

// The user's earlier yes to sending the password of the proxy on this port in the clear, for
// the tests whose window side is not theirs to play.
void agreed_before(NetHarness& h, std::uint16_t proxy_port) {
  // The consent belongs to a host and port together, so a test must pass the port of the very
  // proxy it started.
  h.trust_store->add_insecure_host("127.0.0.1", proxy_port, false);
}

// A loopback port that refuses connections, held for the whole run.
std::uint16_t refusing_port() {
  // Created on the first call and then shared, so repeated calls give the same port.
  static const test::RefusingLoopbackPort held;
  return held.port();
}

// ---- HTTP CONNECT --------------------------------------------------------------------------

TEST(ProxyPeer, HttpConnectWithoutSignIn) {
  PeerServer proxy(test::tinyproxy_launch());
  EchoServer target;
  NetHarness h;
  use_proxy(h, ProxyKind::Http, proxy.port());
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
  auto lines = h.log_lines();
  ASSERT_GE(lines.size(), 3u) << h.log_text();
  // Log lines begin with a digit: 0 for progress, 1 for an error. The first line names the target,
  // the third the proxy's own port.
  EXPECT_EQ(lines[0], fmt::format("0 Opening a connection to 127.0.0.1:{} through the HTTP proxy",
                                  target.port()));
  EXPECT_EQ(lines[1], "0 Looking up the address of 127.0.0.1");
  EXPECT_EQ(lines[2], fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026", proxy.port()));
  // A successful handshake logs nothing more. The assertion above guards the indexing; this one
  // catches extra lines.
  EXPECT_EQ(lines.size(), 3u) << h.log_text();

  // A target that refuses: the proxy says so in its status line.
  h.clear_events();
  // The proxy is reachable and just the target refuses, so the error belongs to the handshake and
  // not to the connection attempt.
  auto refused = h.run(talk(h.ctx, "127.0.0.1", refusing_port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The proxy handshake failed: The proxy answered: HTTP/"))
      << refused.error();
  // The caller's error and the last log line carry the same text.
  EXPECT_EQ(h.log_lines().back(), "1 " + refused.error());
}

TEST(ProxyPeer, HttpConnectWithBasicAuth) {
  PeerServer proxy(test::tinyproxy_launch("quillon", "s3cret"));
  EchoServer target;
  NetHarness h;
  // This test installs no prompt handler, so the question about the clear-text password has to be
  // settled in advance.
  agreed_before(h, proxy.port());
  use_proxy(h, ProxyKind::Http, proxy.port(), "quillon", "s3cret");
  EXPECT_EQ(h.run(talk(h.ctx, "localhost", target.port())), kTalked) << h.log_text();

  // The proxy and its port stay the same, so the earlier yes still applies and the password is
  // what makes the difference.
  use_proxy(h, ProxyKind::Http, proxy.port(), "quillon", "wrong");
  auto denied = h.run(talk(h.ctx, "localhost", target.port()));
  ASSERT_FALSE(denied);
  // tinyproxy answers 401 where RFC 9110 has 407; either way the status line is passed on.
  EXPECT_TRUE(
      denied.error().starts_with("The proxy handshake failed: The proxy answered: HTTP/1.0 40"))
      << denied.error();
  // The target name is only ever handed to the proxy.
  for (const auto& line : h.log_lines())
    EXPECT_EQ(line.find("address of localhost"), std::string::npos);
}

// A proxy's password travels to it in the clear. Before the proxy is contacted the user is asked
// about its host and port, as about a server without encryption: a no sends nothing to it (a
// listener that counts who comes stands at its address), a yes reaches the target through the
// real proxy, which lets in only the right password, and holds for the run.
void expect_asked_before_the_password(ProxyKind kind, PeerLaunch real_proxy) {
  EchoServer target;
  NetHarness h;
  std::vector<InsecureConnectionPrompt> asked;  // written under the pump's lock, read between runs
  // The handler refers to this flag, so switching it later changes the answer without installing
  // another handler. It is atomic because the test sets it outside the lock under which prompts
  // are answered.
  std::atomic<bool> agree = false;
  h.answer_prompts([&](const PromptEvent& event) -> std::optional<PromptAnswer> {
    const auto* question = std::get_if<InsecureConnectionPrompt>(&event.prompt);
    // Other kinds of prompt are neither answered nor counted here.
    if (question == nullptr) return std::nullopt;
    asked.push_back(*question);
    return PromptAnswer{InsecureConnectionAnswer{agree.load(), false}};
  });

  EchoServer stand_in;
  use_proxy(h, kind, stand_in.port(), "quillon", "s3cret");
  auto declined = h.run(talk(h.ctx, "127.0.0.1", target.port()));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), proxy_password_declined_text("127.0.0.1", stand_in.port()));
  EXPECT_EQ(h.log_lines().back(), "1 " + declined.error());
  // Counting accepted connections is stricter than looking for sent bytes: even a connection
  // opened and closed without data would show up.
  EXPECT_EQ(stand_in.accepted(), 0) << "the proxy was reached after a no";
  ASSERT_EQ(asked.size(), 1u) << h.log_text();
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].port, stand_in.port());
  // A no must not be stored as consent, or the next attempt would go through without a question.
  EXPECT_FALSE(h.trust_store->is_insecure_host("127.0.0.1", stand_in.port()));

  PeerServer proxy(std::move(real_proxy));
  use_proxy(h, kind, proxy.port(), "quillon", "s3cret");
  agree = true;
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].port, proxy.port());
  // A repeat through the same proxy leaves the count at two, so the yes was remembered.
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
  EXPECT_EQ(asked.size(), 2u) << "asked again after a yes";

  // Without a password nothing is asked, whatever the kind.
  use_proxy(h, kind, stand_in.port(), "quillon");
  (void)h.run(talk(h.ctx, "127.0.0.1", target.port()));
  EXPECT_EQ(asked.size(), 2u) << "asked about a proxy that has no password";
}

// FTP, SFTP and SMB open their connections here: a no ends their connect for good, so that no
// attempt is made again, and nothing reaches the proxy.
TEST(ProxyPeer, DeclinedProxyPasswordEndsTheConnectOfEveryProtocol) {
  EchoServer stand_in;
  NetHarness h;
  std::atomic<int> asked = 0;
  h.answer_prompts([&](const PromptEvent& event) -> std::optional<PromptAnswer> {
    if (!std::holds_alternative<InsecureConnectionPrompt>(event.prompt)) return std::nullopt;
    ++asked;
    return PromptAnswer{InsecureConnectionAnswer{false, false}};
  });
  use_proxy(h, ProxyKind::Http, stand_in.port(), "quillon", "s3cret");
  const std::string declined = proxy_password_declined_text("127.0.0.1", stand_in.port());
  for (const core::Protocol protocol :
       {core::kProtocolInsecureFtp, core::kProtocolFtps, core::kProtocolSftp, core::kProtocolSmb}) {
    BackendPtr backend = make_backend(protocol);
    ASSERT_TRUE(backend);
    core::Server server;
    // An address reserved for documentation. The connect is expected to end at the proxy question,
    // so nothing needs to answer there.
    server.host = "192.0.2.1";
    server.protocol = protocol;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "alice";
    credentials.password = "pw";
    // The declined text is the same for all four protocols. Without clearing, the wait below would
    // find the line left by the previous round.
    h.clear_events();
    h.new_command();
    // The final kind of failure is the point of the check, as it tells the caller not to try
    // again.
    EXPECT_EQ(h.run(backend->connect(h.ctx, server, credentials)), CommandResult::FailedFinal)
        << protocol << "\n"
        << h.log_text();
    EXPECT_TRUE(h.wait_for_log(declined)) << protocol << "\n" << h.log_text();
  }
  // One question for each of the four protocols: a no is not remembered from one to the next, and
  // no connect asks twice.
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(stand_in.accepted(), 0) << "the proxy was reached after a no";
}

TEST(ProxyPeer, HttpProxyPasswordIsAskedAboutFirst) {
  expect_asked_before_the_password(ProxyKind::Http, test::tinyproxy_launch("quillon", "s3cret"));
}

TEST(ProxyPeer, Socks5ProxyPasswordIsAskedAboutFirst) {
  expect_asked_before_the_password(ProxyKind::Socks5, test::microsocks_launch("quillon", "s3cret"));
}

// ---- SOCKS 5 -------------------------------------------------------------------------------

TEST(ProxyPeer, Socks5WithPassword) {
  PeerServer proxy(test::microsocks_launch("quillon", "s3cret"));
  EchoServer target;
  NetHarness h;
  agreed_before(h, proxy.port());
  use_proxy(h, ProxyKind::Socks5, proxy.port(), "quillon", "s3cret");
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
  EXPECT_EQ(h.log_lines()[0],
            fmt::format("0 Opening a connection to 127.0.0.1:{} through the SOCKS5 proxy",
                        target.port()));

  // SOCKS 5 has a reply code for a refused target, so the reason comes through. The handshake
  // prefix tells this apart from a proxy that itself refuses.
  auto refused = h.run(talk(h.ctx, "127.0.0.1", refusing_port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The proxy handshake failed: Connection refused");

  use_proxy(h, ProxyKind::Socks5, proxy.port(), "quillon", "wrong");
  auto denied = h.run(talk(h.ctx, "127.0.0.1", target.port()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(),
            "The proxy handshake failed: The proxy rejected the user name or password");

  // Without a user name only "no authentication" is offered, which this proxy refuses.
  use_proxy(h, ProxyKind::Socks5, proxy.port());
  auto no_method = h.run(talk(h.ctx, "127.0.0.1", target.port()));
  ASSERT_FALSE(no_method);
  EXPECT_EQ(no_method.error(),
            "The proxy handshake failed: The proxy offers no sign-in method Quillon supports");
}

// A proxy password that settings.xml keeps under the master password: while the lock is closed
// the connection stops before the proxy with a line saying why; once the lock opens, the
// opened password signs in.
TEST(ProxyPeer, Socks5PasswordKeptUnderTheMasterPassword) {
  PeerServer proxy(test::microsocks_launch("quillon", "s3cret"));
  EchoServer target;
  storage::XmlElement saved;
  {
    // A separate options store plays the earlier session. It ends with this block, so the saved
    // element is what carries the password over.
    auto options = core::options_store_new();
    core::options_set_string(*options, OptionId::ProxyPassword, "s3cret");
    storage::LoginStore lock(options);
    // The master password must be set before the element is written, because the writer gets the
    // lock to protect the password with.
    ASSERT_TRUE(storage::login_set_master_password(lock, "master password"));
    saved.append_child(storage::settings_write_element(*options, &lock));
  }
  NetHarness h;
  agreed_before(h, proxy.port());
  use_proxy(h, ProxyKind::Socks5, proxy.port(), "quillon");
  // Read after use_proxy, which writes the password option too and would otherwise replace what
  // was loaded.
  storage::settings_read_element(saved, *h.options);
  // A new lock over the harness's options. It has not been given the master password yet, so it
  // starts closed.
  storage::LoginStore lock(h.options);
  EXPECT_TRUE(proxy_password_locked_for(*h.options, core::kProtocolSftp, false));
  // With the last argument true, the same options do not count as locked.
  EXPECT_FALSE(proxy_password_locked_for(*h.options, core::kProtocolSftp, true));

  auto locked = h.run(talk(h.ctx, "127.0.0.1", target.port()));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), kProxyPasswordLocked);
  // The whole log is this one line, with no "Opening a connection" before it, so the stop comes
  // ahead of any contact with the proxy.
  EXPECT_EQ(h.log_lines(), std::vector<std::string>{"1 " + std::string(kProxyPasswordLocked)});

  // Verifying opens the password inside the harness's own options, so the next talk uses it
  // without the settings being read again.
  ASSERT_TRUE(storage::login_verify_master_password(lock, "master password"));
  EXPECT_FALSE(proxy_password_locked_for(*h.options, core::kProtocolSftp, false));
  h.clear_events();
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
}

TEST(ProxyPeer, Socks5HostNameIsResolvedByTheProxy) {
  PeerServer proxy(dante());
  EchoServer target;
  NetHarness h;
  use_proxy(h, ProxyKind::Socks5, proxy.port());
  EXPECT_EQ(h.run(talk(h.ctx, "localhost", target.port())), kTalked) << h.log_text();
  auto lines = h.log_lines();
  EXPECT_EQ(lines[0], fmt::format("0 Opening a connection to localhost:{} through the SOCKS5 proxy",
                                  target.port()));
  // The address looked up is the proxy's. The target's name appears in the first line but goes to
  // the proxy unresolved.
  EXPECT_EQ(lines[1], "0 Looking up the address of 127.0.0.1");
}

TEST(ProxyPeer, ProxyThatHangsUpAtOnce) {
  PeerServer proxy(dante("block"));
  NetHarness h;
  use_proxy(h, ProxyKind::Socks5, proxy.port());
  // No target is needed, as the proxy turns the client away before any request is served.
  auto r = h.run(talk(h.ctx, "127.0.0.1", 21));
  ASSERT_FALSE(r);
  // Either outcome is right: depending on timing, the closing is seen as an end of stream or as a
  // reset.
  EXPECT_TRUE(r.error() == "The proxy handshake failed: early eof" ||
              r.error().starts_with("The proxy handshake failed: Connection reset"))
      << r.error();
}

// ---- SOCKS 4 and 4a ------------------------------------------------------------------------

TEST(ProxyPeer, Socks4WithAddress) {
  PeerServer proxy(dante());
  EchoServer target;
  NetHarness h;
  // SOCKS 4 carries a user name but no password, so no consent is needed in this test.
  use_proxy(h, ProxyKind::Socks4, proxy.port(), "quillon");
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked) << h.log_text();
  EXPECT_EQ(h.log_lines()[0],
            fmt::format("0 Opening a connection to 127.0.0.1:{} through the SOCKS4 proxy",
                        target.port()));
  auto refused = h.run(talk(h.ctx, "127.0.0.1", refusing_port()));
  ASSERT_FALSE(refused);
  // A SOCKS 4 reply does not say that the target refused, so the text is more general than the one
  // SOCKS 5 gives.
  EXPECT_EQ(refused.error(), "The proxy handshake failed: The proxy rejected the request");
}

TEST(ProxyPeer, Socks4aWithHostName) {
  SshSocksProxy proxy;
  EchoServer target;
  NetHarness h;
  // There is no separate kind for 4a: the same setting is used as for an address, and the host
  // name in the talk calls for the extension.
  use_proxy(h, ProxyKind::Socks4, proxy.port());
  EXPECT_EQ(h.run(talk(h.ctx, "localhost", target.port())), kTalked) << h.log_text();
  for (const auto& line : h.log_lines())
    EXPECT_EQ(line.find("address of localhost"), std::string::npos);
}

// ---- misbehaving proxies, bypass, direct connections --------------------------------------

TEST(ProxyPeer, StalledProxyTimesOut) {
  SilentListener proxy;
  NetHarness h;
  // The setting is in seconds, as the log line checked below shows.
  h.set(OptionId::Timeout, "1");
  use_proxy(h, ProxyKind::Socks5, proxy.port());
  auto started = std::chrono::steady_clock::now();
  auto r = h.run(talk(h.ctx, "127.0.0.1", 21));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The proxy handshake failed: Connection timed out");
  // Wide enough for a slow machine, yet it still fails if the one-second limit is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto lines = h.log_lines();
  ASSERT_GE(lines.size(), 2u);
  // The timeout is logged first, then the handshake failure it leads to, so it stands second from
  // the end.
  EXPECT_EQ(lines[lines.size() - 2], "1 The connection timed out after 1 seconds without activity");
  EXPECT_EQ(lines.back(), "1 The proxy handshake failed: Connection timed out");
}

TEST(ProxyPeer, StalledProxyWithoutTimeoutWaitsForCancel) {
  SilentListener proxy;
  NetHarness h;
  // Zero switches the timeout off, so the cancel is left to end the wait.
  h.set(OptionId::Timeout, "0");
  use_proxy(h, ProxyKind::Http, proxy.port());
  h.new_command();
  auto future = h.start(talk(h.ctx, "127.0.0.1", 21));
  // Wait until the connection to the proxy is being opened, so that the cancel does not strike
  // earlier, during the lookup.
  ASSERT_TRUE(h.wait_for_log(fmt::format("127.0.0.1:{}\u2026", proxy.port())));
  // Longer than the one-second limit of the test before, to show that no timer is running.
  EXPECT_EQ(future.wait_for(1500ms), std::future_status::timeout);
  h.cancel();
  // The bounded wait turns a cancel without effect into a failure. Going straight to get could
  // block forever.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The proxy handshake failed: Interrupted by user");
  for (const auto& line : h.log_lines()) EXPECT_EQ(line.find("timed out"), std::string::npos);
}

TEST(ProxyPeer, BypassAndBlankHostGoStraightToTheTarget) {
  EchoServer target;
  NetHarness h;
  // The proxy's port refuses connections, so any use of it would make the talk fail.
  use_proxy(h, ProxyKind::Socks5, refusing_port());
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port(), true)), kTalked);
  // A host of blanks counts as no proxy, although the kind is still set to SOCKS 5.
  h.set(OptionId::ProxyHost, "   ");
  EXPECT_EQ(h.run(talk(h.ctx, "127.0.0.1", target.port())), kTalked);
  for (const auto& line : h.log_lines()) EXPECT_EQ(line.find("proxy"), std::string::npos) << line;
}

TEST(ProxyPeer, UnreachableProxyIsReportedAsItsOwnConnectionFailure) {
  NetHarness h;
  auto port = refusing_port();
  use_proxy(h, ProxyKind::Http, port);
  auto r = h.run(talk(h.ctx, "ftp.example", 21));
  ASSERT_FALSE(r);
  // The prefix differs from that of a failed handshake, which tells the user that the proxy was
  // not reached at all.
  EXPECT_EQ(r.error(), "Connection attempt failed: Connection refused");
  EXPECT_EQ(h.log_lines().back(), "1 Connection attempt failed: Connection refused");
}

TEST(DirectConnect, RefusedFirstAddressMovesOnToTheNext) {
  EchoServer target;
  NetHarness h;
  auto closed = refusing_port();
  using asio::ip::tcp;
  auto loopback = asio::ip::make_address("127.0.0.1");
  // The closure is a temporary and the coroutine uses its captures. That works because run returns
  // before the full statement ends.
  auto result = h.run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
    std::vector<tcp::endpoint> list = {tcp::endpoint(loopback, closed),
                                       tcp::endpoint(loopback, target.port())};
    auto s = co_await connect_addresses(h.ctx, std::move(list));
    if (!s) co_return std::unexpected(s.error());
    co_return s->remote_endpoint().address().to_string();
  }());
  ASSERT_TRUE(result) << result.error();
  // The failed first attempt is logged as progress, with digit 0, because another address remains.
  // Success adds no line.
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{
                fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026", closed),
                "0 Connection attempt failed (Connection refused), trying the next address",
                fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026", target.port())}));
}

TEST(DirectConnect, LocalhostTriesEachResolvedAddress) {
  // The resolver answers three addresses; the target listens on the last, the others refuse.
  EchoServer target(kGreeting, "127.0.0.1");
  // All three are loopback addresses. The target listens on the last, so the same port refuses on
  // the first two.
  const std::vector<std::string> addresses = {"127.0.0.3", "127.0.0.2", "127.0.0.1"};
  std::vector<std::string> asked;
  HostLookup resolver = [&](const std::string& host, std::uint16_t port) {
    asked.push_back(fmt::format("{}:{}", host, port));
    std::vector<asio::ip::tcp::endpoint> found;
    for (const auto& a : addresses) found.emplace_back(asio::ip::make_address(a), port);
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(std::move(found));
  };
  NetHarness h;
  auto r = h.run(reached(connect_direct(h.ctx, "localhost", target.port(), resolver)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fmt::format("127.0.0.1:{}", target.port()));
  // One lookup serves all three attempts; the resolver is not asked again after a refusal.
  EXPECT_EQ(asked, (std::vector<std::string>{fmt::format("localhost:{}", target.port())}));
  std::vector<std::string> expected = {"0 Looking up the address of localhost"};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    expected.push_back(
        fmt::format("0 Opening a connection to {}:{}\u2026", addresses[i], target.port()));
    // The last address gets no failure line because it connects. In all that makes 1 lookup + 3
    // openings + 2 failures = 6 lines.
    if (i + 1 < addresses.size()) {
      expected.push_back(
          "0 Connection attempt failed (Connection refused), trying the next address");
    }
  }
  EXPECT_EQ(h.log_lines(), expected);
}

TEST(DirectConnect, ResolverErrorsAreReported) {
  NetHarness h;
  HostLookup failing = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(
        std::unexpected(std::string("Name or service not known")));
  };
  auto r = h.run(reached(connect_direct(h.ctx, "nowhere.example", 21, failing)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not look up nowhere.example: Name or service not known");
  // The default value is a success holding an empty list, not an error. It must still fail, with a
  // message that ends after the host name because there is no reason to add.
  HostLookup empty = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>();
  };
  r = h.run(reached(connect_direct(h.ctx, "nowhere.example", 21, empty)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not look up nowhere.example");
}

TEST(DirectConnect, OnlyAddressRefuses) {
  NetHarness h;
  auto port = refusing_port();
  auto r = h.run(reached(connect_direct(h.ctx, "127.0.0.1", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection attempt failed: Connection refused");
  // With no further address the refusal is final, so it is logged as an error with digit 1. Even a
  // literal address passes through the lookup step and logs it.
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{
                               "0 Looking up the address of 127.0.0.1",
                               fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026", port),
                               "1 Connection attempt failed: Connection refused"}));
}

TEST(DirectConnect, HangingAddressTimesOutThenTheNextIsTried) {
  FullListener hanging;
  EchoServer target;
  NetHarness h;
  h.set(OptionId::Timeout, "1");
  using asio::ip::tcp;
  auto loopback = asio::ip::make_address("127.0.0.1");
  auto r = h.run([&]() -> asio::awaitable<bool> {
    std::vector<tcp::endpoint> list = {tcp::endpoint(loopback, hanging.port()),
                                       tcp::endpoint(loopback, target.port())};
    auto s = co_await connect_addresses(h.ctx, std::move(list));
    co_return s.has_value();
  }());
  EXPECT_TRUE(r);
  auto lines = h.log_lines();
  // Opening, timeout, moving on, opening: the limit applies to the first attempt, and the second
  // starts afresh.
  ASSERT_EQ(lines.size(), 4u) << h.log_text();
  EXPECT_EQ(lines[1], "1 The connection timed out after 1 seconds without activity");
  EXPECT_EQ(lines[2],
            "0 Connection attempt failed (Connection timed out), trying the next address");
}

TEST(DirectConnect, CancelDuringSecondAddressStopsThere) {
  FullListener hanging;
  EchoServer target;
  NetHarness h;
  h.set(OptionId::Timeout, "0");
  using asio::ip::tcp;
  auto loopback = asio::ip::make_address("127.0.0.1");
  auto refused = refusing_port();
  h.new_command();
  // The task outlives this statement: it takes what it needs as parameters, not captures.
  std::vector<tcp::endpoint> list = {tcp::endpoint(loopback, refused),
                                     tcp::endpoint(loopback, hanging.port()),
                                     tcp::endpoint(loopback, target.port())};
  // Parameters are kept in the coroutine's own frame, so the list lives as long as the task. The
  // context is held by reference and belongs to the harness, which lasts until the test ends.
  auto connect = [](const CommandContext& ctx, std::vector<tcp::endpoint> addresses)
      -> asio::awaitable<std::expected<bool, std::string>> {
    auto s = co_await connect_addresses(ctx, std::move(addresses));
    if (!s) co_return std::unexpected(s.error());
    co_return true;
  };
  auto future = h.start(connect(h.ctx, std::move(list)));
  // The line for the second address shows that the refused one is done with, so the cancel meets
  // the hanging attempt.
  ASSERT_TRUE(h.wait_for_log(fmt::format("127.0.0.1:{}\u2026", hanging.port())));
  h.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Interrupted by user");
  // Opening, moving on, opening: 3 lines. The cancel itself adds none.
  EXPECT_EQ(h.log_lines().size(), 3u) << h.log_text();  // the third address never tried
  EXPECT_EQ(target.accepted(), 0);
}

TEST(DirectConnect, SftpSocketHasNoDelayAndReportsCancel) {
  EchoServer target;
  NetHarness h;
  EXPECT_EQ(h.run(sftp_outcome(h.ctx, target.port())), "no-delay");
  EXPECT_EQ(h.run(sftp_outcome(h.ctx, refusing_port())),
            "Connection attempt failed: Connection refused");

  FullListener hanging;
  // Without a timeout, the hanging connect can end just through the cancel, so the outcome is not
  // a matter of timing.
  h.set(OptionId::Timeout, "0");
  h.new_command();
  auto future = h.start(sftp_outcome(h.ctx, hanging.port()));
  ASSERT_TRUE(h.wait_for_log(fmt::format("127.0.0.1:{}\u2026", hanging.port())));
  h.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // A cancel is an outcome of its own and not a failure with text, so callers can tell the two
  // apart.
  EXPECT_EQ(future.get(), "cancelled");
}

}  // namespace
}  // namespace quillon::engine
