/*
 * Plays the two outside parties of a browser sign-in. FakeOAuthServer keeps the challenge and
 * redirect address of the latest authorization request and checks the code exchange against them,
 * so the authorization has to come first. FakeBrowser fetches the sign-in address over a plain
 * socket, takes the Location header from the reply and requests that address, after any knocks or
 * idle connections its settings ask for. Both classes guard what they record with a mutex of their
 * own, because browser threads run beside the test's thread.
 */
#include "support/fake_oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

namespace quillon::test {

namespace {

// The ranges are spelled out for ASCII, so the locale has no say and every byte from 0x80 up gets
// escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 3986 percent-encoding (a space as %20), as the token request must be written.
std::string pct(std::string_view text) {
  std::string out;
  // The unsigned type matters: a negative char would be formatted with a minus sign. The two UTF-8
  // bytes of "é" come out as "%C3%A9".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Form encoding as browsers and services write it (a space as "+").
std::string form_encode(std::string_view text) {
  // The default code "auth code/+1" becomes "auth+code%2F%2B1" here but "auth%20code%2F%2B1" in
  // pct. A client must therefore decode the redirect and encode again for the token request;
  // passing the text through unchanged fails the body check.
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plus sign is turned into a space before escapes are looked at, so a literal plus has to
    // arrive as "%2B". A percent sign with fewer than two characters after it is kept as it is.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first pair of that name wins. A missing name reads as empty, so a token request without
// grant_type ends in the last refusal of token().
std::string oauth_value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                           std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// A blocking loopback connection.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A listener that never answers fails the test instead of holding it for ever.
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection leaves -1 behind, which ok() reports and the destructor skips.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view text) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program. An error is
    // not reported; the caller sees it in the reply it then reads.
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply: its head and as much body as its Content-Length announces, or everything
  // until the other side closes.
  std::string read_reply() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The header counts only when it stands before the blank line, so the same words in a body
        // are ignored. The 16 is the length of "Content-Length: ".
        const std::size_t at = out.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          const std::size_t length = std::stoul(out.substr(at + 16));
          // The 4 covers the blank line's own bytes: with the head ending at 60 and a length of 5,
          // the reply is complete at 69 bytes. Returning here avoids waiting on a connection the
          // listener keeps open.
          if (out.size() >= head_end + 4 + length) return out;
        }
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Reached on close, on error and when the receive timeout runs out; whatever arrived so far
      // is returned, possibly nothing.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

struct Target {
  std::uint16_t port = 0;
  std::string path;  // path and query
};

std::optional<Target> split_url(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return Target{static_cast<std::uint16_t>(std::stoi(std::string(url.substr(0, slash)))),
                std::string(url.substr(slash))};
}

std::string get(const Target& target, bool split = false) {
  Connection c(target.port);
  // An empty text stands for a refused connection as well as for one closed without a reply.
  if (!c.ok()) return {};
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target.path,
                  target.port);
  if (split) {
    // The first piece ends inside the query. The rest goes only once the listener has
    // answered the first: sent after a pause instead, it could reach a listener slow to read
    // (a loaded machine) together with the first, and the request be judged whole.
    const std::size_t cut = request.find("state=");
    c.send(std::string_view(request).substr(0, cut));
    std::string reply = c.read_reply();
    c.send(std::string_view(request).substr(cut));
    return reply;
  }
  c.send(request);
  return c.read_reply();
}

}  // namespace

// The 32 digest bytes encode to 44 characters, the last one a "=", so the result has 43. The
// buffer leaves room for the terminating zero that EVP_EncodeBlock adds.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

// Keeps order and duplicates and skips empty pieces: "a=1&&b" gives a with "1" and b with an empty
// value. Only the first "=" of a piece separates, so a value may contain more of them.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                           ? std::string()
                                                           : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------

FakeOAuthServer::FakeOAuthServer() : FakeOAuthServer(Settings{}) {}

// The handlers capture this, so they use the object's own fields. service_ is declared last and is
// therefore destroyed before the fields those handlers read.
FakeOAuthServer::FakeOAuthServer(Settings settings) : settings_(std::move(settings)) {
  service_.route("GET", settings_.path_prefix + settings_.authorize_path,
                 [this](const RecordedRequest& r) { return authorize(r); });
  service_.route("POST", settings_.path_prefix + settings_.token_path,
                 [this](const RecordedRequest& r) { return token(r); });
}

void FakeOAuthServer::set_refresh_token(std::string token) {
  std::lock_guard lock(mutex_);
  settings_.refresh_token = std::move(token);
}

std::vector<std::string> FakeOAuthServer::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::vector<std::string> FakeOAuthServer::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

std::vector<std::pair<std::string, std::string>> FakeOAuthServer::last_authorization() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

FakeResponse FakeOAuthServer::authorize(const RecordedRequest& request) {
  auto pairs = parse_form(request.query);
  std::lock_guard lock(mutex_);
  authorization_ = pairs;
  // Overwritten by each authorization request. A request without a challenge stores an empty text,
  // which no computed challenge equals, so its code exchange is refused later.
  challenge_ = oauth_value_of(pairs, "code_challenge");
  const std::string state = oauth_value_of(pairs, "state");
  // Like a service, it sends the browser back only to an address on this computer.
  redirect_uri_ = oauth_value_of(pairs, "redirect_uri");
  // This refusal joins the same list as those of the token endpoint, so refusals() shows it too.
  if (!redirect_uri_.starts_with("http://127.0.0.1:")) {
    refusals_.push_back("redirect_uri " + redirect_uri_);
    return FakeResponse::json(R"({"error":"invalid_request"})", 400);
  }
  // The question mark is added here, so the redirect address has to come without a query of its
  // own.
  std::string location = redirect_uri_ + "?";
  if (settings_.error) {
    location += "error=" + form_encode(*settings_.error);
    if (settings_.error_description) {
      location += "&error_description=" + form_encode(*settings_.error_description);
    }
  } else {
    location += "code=" + form_encode(settings_.code);
  }
  // The state stays last: FakeBrowser cuts the path at "state=" to forge another one, and a
  // parameter placed after it would be lost from the forged request.
  location += "&state=" + form_encode(state);
  return FakeResponse::redirect(302, location);
}

FakeResponse FakeOAuthServer::token(const RecordedRequest& request) {
  auto pairs = parse_form(request.body);
  const std::string grant = oauth_value_of(pairs, "grant_type");
  // Built before the lock is taken, which works because no method changes the client id or secret
  // after construction. The refresh token can change, so it is read under the lock.
  std::string client = "&client_id=" + pct(settings_.client_id);
  if (!settings_.client_secret.empty()) client += "&client_secret=" + pct(settings_.client_secret);

  std::lock_guard lock(mutex_);
  // Appends to the shared list, so it may be called only while the mutex is held.
  auto refuse = [&](std::string why) {
    refusals_.push_back(std::move(why));
    return FakeResponse::json(R"({"error":"invalid_request"})", 400);
  };
  // The value must match exactly; a charset parameter after it is refused.
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    return refuse("content type " + request.header("Content-Type").value_or("none"));
  }
  if (request.has_header("Authorization")) return refuse("an Authorization header");
  if (grant == "authorization_code") {
    const std::string verifier = oauth_value_of(pairs, "code_verifier");
    // The expected body is built with the verifier the client itself sent, so this comparison
    // settles field order, escaping, code, redirect address and client. The verifier is judged on
    // its own below.
    const std::string expected = "grant_type=authorization_code&code=" + pct(settings_.code) +
                                 "&redirect_uri=" + pct(redirect_uri_) +
                                 "&code_verifier=" + pct(verifier) + client;
    if (request.body != expected) return refuse("body " + request.body);
    // RFC 7636 allows 43 to 128 characters, but this server insists on exactly 64.
    if (verifier.size() != 64 || !std::all_of(verifier.begin(), verifier.end(), [](char c) {
          return unreserved(static_cast<unsigned char>(c));
        })) {
      return refuse("verifier " + verifier);
    }
    if (pkce_challenge(verifier) != challenge_) return refuse("challenge mismatch");
    grants_.push_back(grant);
    return FakeResponse::json(settings_.token_reply);
  }
  if (grant == "refresh_token") {
    const std::string expected =
        "grant_type=refresh_token&refresh_token=" + pct(settings_.refresh_token) + client;
    if (request.body != expected) return refuse("body " + request.body);
    // A scripted failure comes after the body has matched, so it enters neither the refusals nor
    // the grants.
    if (settings_.refresh_status != 200) {
      return FakeResponse::json(R"({"error":"invalid_grant"})", settings_.refresh_status);
    }
    grants_.push_back(grant);
    return FakeResponse::json(settings_.token_reply);
  }
  return refuse("grant " + grant);
}

// ---------------------------------------------------------------------------------------

std::uint16_t test_redirect_port() {
  // These values stay in place when the file cannot be opened.
  unsigned low = 32768, high = 60999;  // the kernel's default range
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  // The first candidate outside the range wins. With 32768 to 60999 that is 28682; with 20000 to
  // 60999 it is 13682.
  for (unsigned port : {28682u, 13682u, 63682u}) {
    if (port < low || port > high) return static_cast<std::uint16_t>(port);
  }
  // Reached when the range covers all three candidates: 10000 to 65000 gives 9999, the port just
  // below it.
  return static_cast<std::uint16_t>(low - 1);
}

namespace {

// A child process that connects `count` times to the port and holds every connection idle until
// it is stopped. The child only makes system calls (it is forked from a process with threads),
// and lifts its own descriptor limit, which a test may have lowered for the program.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int count, const std::function<void()>& before) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // Runs once the pipe exists and before the fork, so a callback that lowers the descriptor
    // limit cannot keep the pipe from being made.
    if (before) before();
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // A process may raise its soft limit up to the hard one without privileges, and this changes
      // the child alone.
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The sockets are left open on purpose, since the open connections are the crowd. One
        // failure ends the child without the byte being written; _exit skips the exit handlers and
        // destructors inherited from the parent.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
      }
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child reports. One byte means all connections are made, and end of file
    // means the child gave up. The parent's own write end has to be closed before this, or the end
    // of file would never come.
    made_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  ~IdleCrowd() {
    // The guard is vital: kill with -1 would signal every process the user may signal. Waiting
    // after the kill reaps the child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool made() const { return made_; }

 private:
  pid_t pid_ = -1;
  bool made_ = false;
};

}  // namespace

FakeBrowser::FakeBrowser() : FakeBrowser(Settings{}) {}
FakeBrowser::FakeBrowser(Settings settings) : settings_(std::move(settings)) {}

FakeBrowser::~FakeBrowser() {
  // The threads use this object's fields, so they must end before those are destroyed.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::function<void(const std::string&)> FakeBrowser::opener() {
  return [this](const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_ = url;
    // The thread gets its own copy of the address, since the caller's reference may end before the
    // thread does.
    if (settings_.follow) threads_.emplace_back([this, url] { run(url); });
  };
}

std::vector<std::string> FakeBrowser::replies() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because run() takes the same mutex to
    // record a reply; joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  return replies_;
}

std::string FakeBrowser::opened_url() {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeBrowser::run(std::string url) {
  auto record = [this](std::string reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  };
  std::optional<Target> auth = split_url(url);
  if (!auth) return;
  const std::string answer = get(*auth);
  const std::size_t at = answer.find("Location: ");
  if (at == std::string::npos) return;
  // The 10 skips "Location: ", and the value runs to the end of that header line.
  const std::string location = answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
  std::optional<Target> redirect = split_url(location);
  if (!redirect) return;

  // Declared outside the condition so that the child and its connections last until run() returns,
  // after the final reply is read.
  std::optional<IdleCrowd> crowd;
  if (settings_.idle_crowd > 0) {
    crowd.emplace(redirect->port, settings_.idle_crowd, settings_.before_crowd);
    // Without the full crowd the redirect is not requested at all, so replies() stays empty.
    if (!crowd->made()) return;
    if (settings_.after_crowd) settings_.after_crowd();
  }
  std::unique_ptr<Connection> silent;
  for (Knock knock : settings_.knocks) {
    switch (knock) {
      case Knock::Favicon:
        record(get(Target{redirect->port, "/favicon.ico"}));
        break;
      case Knock::Silent:
        // Held open without a word; the redirect that follows waits behind it.
        silent = std::make_unique<Connection>(redirect->port);
        break;
      case Knock::WrongState: {
        Target wrong = *redirect;
        // "/?code=abc&state=xyz" becomes "/?code=abc&state=not-the-state"; the code stays right,
        // so only the state can give the request away.
        wrong.path = wrong.path.substr(0, wrong.path.find("state=")) + "state=not-the-state";
        record(get(wrong));
        break;
      }
      case Knock::SplitRequest:
        // Judged on its first piece, which lacks the state; a real browser then asks again.
        record(get(*redirect, true));
        break;
    }
  }
  record(get(*redirect));
  // Read last, so the connection stays open through the real redirect. Its reply ends the list
  // even when it connected first, and is empty if the listener just closes it.
  if (silent) record(silent->read_reply());
}

}  // namespace quillon::test
