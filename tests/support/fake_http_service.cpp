/*
 * Plays an HTTP/1.1 server, plain or over TLS, on a port the system picks, and starts serving in
 * its constructor. One coroutine accepts connections and gives each its own coroutine, which reads
 * a request, picks a handler, records the request, runs the handler, applies the edits and plays
 * the reply, until an error or a closing reply ends it. Scripted replies win over routes, and
 * routes over the fallback. A single mutex guards these lists, the recorded requests and the
 * counters, and a condition variable wakes the tests that wait for a count.
 */
#include "support/fake_http_service.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/ascii.hpp"
#include "engine/net_test_certs.hpp"

namespace quillon::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each awaited operation return its error code as a value instead of throwing, so a client
// that disconnects is an ordinary branch.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Limits the buffer while a request head or a chunk's size line is sought; a head that does not
// end within 64 KiB makes the read fail, which closes the connection.
constexpr std::size_t kMaxHead = 64 * 1024;

// The result is a view into the argument, so the caller's text must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string_view standard_reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // A status without an entry still needs some text in the status line; a test can set its own
    // through the response's reason.
    default:
      return "Status";
  }
}

// The repeating pattern of generated bodies: byte k is k % 251.
const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    // The length is a whole multiple of 251, so going from the last byte back to the first keeps
    // the rule: byte 1028096 of a body is 0 again, as 1028096 % 251 is.
    std::vector<char> p(251 * 4096);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
    return p;
  }();
  return bytes;
}

// Gives the TCP socket below either kind of stream, so that play() can reset plain and TLS
// connections with the same code.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

// Ignores case and returns the first match, so later headers of the same name are seen only by
// walking the list.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

FakeResponse FakeResponse::text(std::uint16_t status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  // An empty type leaves the header out altogether, which ranged_content() uses for its 416 reply.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::json(std::string body, std::uint16_t status) {
  return text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::xml(std::string body, std::uint16_t status) {
  return text(status, std::move(body), "application/xml");
}

FakeResponse FakeResponse::redirect(std::uint16_t status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Stores only the size; play() takes the bytes from the shared pattern, so a huge body costs no
// memory.
FakeResponse FakeResponse::generated(std::uint64_t size) {
  FakeResponse r;
  r.generated_size = size;
  return r;
}

FakeResponse FakeResponse::stall() {
  FakeResponse r;
  r.play = Play::Stall;
  return r;
}

FakeResponse FakeResponse::reset() {
  FakeResponse r;
  r.play = Play::ResetBeforeHead;
  return r;
}

// Serves the open form "bytes=N-" only and returns nullopt for other ranges, leaving the reply to
// the caller. Of 10 bytes, "bytes=4-" gives 206 with the last 6 and "bytes 4-9/10".
std::optional<FakeResponse> ranged_content(const RecordedRequest& request, const std::string& bytes,
                                           bool ignore_ranges) {
  const auto range = request.header("Range");
  if (!range || ignore_ranges) return FakeResponse::text(200, bytes, "application/octet-stream");
  // The shortest accepted value, "bytes=0-", has 8 characters.
  if (!range->starts_with("bytes=") || !range->ends_with("-") || range->size() < 8) {
    return std::nullopt;
  }
  const std::uint64_t from = std::stoull(range->substr(6));
  // Empty content always ends here, even for "bytes=0-", so the size() - 1 below cannot wrap
  // around.
  if (from >= bytes.size()) {
    return FakeResponse::text(416, "", "")
        .with_header("Content-Range", fmt::format("bytes */{}", bytes.size()));
  }
  return FakeResponse::text(206, bytes.substr(from), "application/octet-stream")
      .with_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size()));
}

// Needs at least one response. The last one repeats: with three, the calls get the first, second,
// third, third and so on.
FakeHandler sequence(std::vector<FakeResponse> responses) {
  // Shared because a handler is copied whenever it is picked, and the copies must advance one
  // counter. The mutex is there because two threads may call them at once.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, responses = std::move(responses)](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    std::size_t i = std::min(state->second, responses.size() - 1);
    ++state->second;
    return responses[i];
  };
}

struct FakeHttpService::Impl {
  // A method of "*" matches every method, and an empty when sets no further condition.
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    FakeHandler handler;
    std::function<bool(const RecordedRequest&)> when{};
  };

  // First, so that it goes last: the connections' coroutine frames die with it.
  asio::io_context io;
  // Read without a lock by the connections, so it must be set before start() and left alone
  // afterwards.
  Config config;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  // Guards the members below it. Handlers and edits run without it, so they may call back into the
  // service.
  mutable std::mutex mutex;
  // Notified when a request is recorded, a reply is finished or a connection is closed, but not
  // when one is accepted.
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  struct Script {
    std::string method;
    std::string prefix;
    std::deque<FakeResponse> responses;
  };
  std::vector<Script> scripts;
  struct Edit {
    std::string method;
    std::string prefix;
    std::function<void(FakeResponse&)> edit;
  };
  std::vector<Edit> edits;
  FakeHandler fallback = [](const RecordedRequest&) { return FakeResponse::text(404, "no route"); };
  std::vector<RecordedRequest> requests;
  // Also the source of connection ids: the first connection is 1.
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::size_t replies_sent = 0;  // replies written to the end that kept their connection

  // Returns a copy of the handler, so the lock is gone by the time it runs. Picking a scripted
  // reply uses it up, so this must be called once per request.
  FakeHandler handler_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    for (auto& script : scripts) {
      // A used-up script stays in the list but is passed over, so later scripts and then the
      // routes take its requests.
      if (script.responses.empty()) continue;
      if (script.method != "*" && script.method != request.method) continue;
      if (!request.path.starts_with(script.prefix)) continue;
      auto response = std::make_shared<FakeResponse>(std::move(script.responses.front()));
      script.responses.pop_front();
      return [response](const RecordedRequest&) { return *response; };
    }
    // Searched from the newest, so a test can override an earlier route by adding another for the
    // same path.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != "*" && it->method != request.method) continue;
      if (it->when && !it->when(request)) continue;
      if (it->prefix ? request.path.starts_with(it->path) : request.path == it->path) {
        return it->handler;
      }
    }
    return fallback;
  }

  // Runs the matching edits in the order they were added, on scripted replies and handlers'
  // replies alike. They are copied out first so that they run without the lock.
  void apply_edits(const RecordedRequest& request, FakeResponse& response) {
    std::vector<std::function<void(FakeResponse&)>> matching;
    {
      std::lock_guard lock(mutex);
      for (const auto& edit : edits) {
        if (edit.method != "*" && edit.method != request.method) continue;
        if (request.path.starts_with(edit.prefix)) matching.push_back(edit.edit);
      }
    }
    for (const auto& edit : matching) edit(response);
  }

  void start() {
    // Port 0 lets the system choose a free port, which port() then reads back from the acceptor.
    tcp::endpoint endpoint(asio::ip::make_address(config.host), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    // Listening begins before the constructor returns, so a client that connects at once waits in
    // the queue instead of being refused.
    acceptor.listen();
    // The context must exist before the accept loop runs, because the loop looks at it to choose
    // between plain and TLS.
    if (config.tls) {
      const TestCert& ca = process_test_ca();
      TestCertRequest cert_request;
      // Names below localhost reach loopback too: fakes of services with hosts of their own.
      cert_request.dns_names = {"localhost", "up.localhost", "dl.localhost"};
      cert_request.ip_addresses = {"127.0.0.1", "::1"};
      TestCert leaf = make_test_cert(cert_request, config.self_signed ? nullptr : &ca);
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(leaf.cert_pem));
      tls->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    }
    // Spawned before the threads start, since run() returns at once when the context has no work.
    asio::co_spawn(io, accept_loop(this), asio::detached);
    // With two threads, a handler that blocks one of them leaves the other free for other
    // connections.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // May be called again, as the destructor does after an explicit stop(): no threads are left to
  // join then. It must not be called from a handler, whose thread would wait for itself.
  // Coroutines that are still suspended are destroyed later, with the io context.
  void stop() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      // Each connection has its own strand, so its steps run one at a time although two threads
      // share the work.
      auto strand = asio::make_strand(self->io);
      tcp::socket on_strand(strand);
      auto [ec] = co_await self->acceptor.async_accept(on_strand, kToken);
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        // The process had no descriptor free (a test lowers its limit for a while): an accept
        // is refused then, even with no connection waiting. The service accepts again a moment
        // later, as a server does, instead of leaving every later request unanswered.
        asio::steady_timer pause(self->io, std::chrono::milliseconds(20));
        (void)co_await pause.async_wait(kToken);
        continue;
      }
      // Other errors end the loop for good, and no further connection is accepted.
      if (ec) co_return;
      boost::system::error_code ignored;
      // Sends small writes at once, so that a dripped body leaves in the pieces the test asked
      // for.
      on_strand.set_option(tcp::no_delay(true), ignored);
      std::uint64_t id = 0;
      {
        std::lock_guard lock(self->mutex);
        id = ++self->accepted;
      }
      if (self->tls) {
        // Spawned, not awaited, so a slow handshake does not hold up the next connection.
        asio::co_spawn(
            strand,
            serve_tls(self, asio::ssl::stream<tcp::socket>(std::move(on_strand), *self->tls), id),
            asio::detached);
      } else {
        asio::co_spawn(strand, serve(self, std::move(on_strand), id, false), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serve_tls(Impl* self, asio::ssl::stream<tcp::socket> stream,
                                         std::uint64_t id) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kToken);
    // A client that refuses the certificate ends here: it counts as accepted and closed, but no
    // request is recorded.
    if (ec) {
      self->count_closed();
      co_return;
    }
    co_await serve(self, std::move(stream), id, true);
  }

  void count_closed() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  // Holds the connection until the client closes it (or the service stops).
  template <class Stream>
  static asio::awaitable<void> hold(Stream& stream) {
    char sink[4096];
    for (;;) {
      // What the client sends is read and dropped; the read is there because its error shows that
      // the client has gone.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kToken);
      if (ec) co_return;
    }
  }

  // Serves one connection request by request. The buffer lives across the rounds because a read
  // can bring more than was asked for, and those bytes belong to the body or to the next request.
  template <class Stream>
  static asio::awaitable<void> serve(Impl* self, Stream stream, std::uint64_t id, bool tls) {
    std::string buffer;
    for (;;) {
      // The head.
      auto [ec, head_size] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", kToken);
      // Also the normal end of a kept connection, when the client closes it between two requests.
      if (ec) break;
      RecordedRequest request;
      request.connection = id;
      request.tls = tls;
      // A view into the buffer, so the head must be fully copied into the request before it is
      // erased below.
      std::string_view head(buffer.data(), head_size);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto first_space = request_line.find(' ');
      auto second_space = request_line.find(' ', first_space + 1);
      // A request line without two spaces closes the connection with no reply and no record.
      if (first_space == std::string_view::npos || second_space == std::string_view::npos) break;
      request.method = std::string(request_line.substr(0, first_space));
      request.target =
          std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
      // "/dir?path=a" gives the path "/dir" and the query "path=a". Neither is percent-decoded
      // here.
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
      }
      // Removes the head only: the read may already have fetched the start of the body.
      buffer.erase(0, head_size);

      // The body.
      if (auto expect = request.header("Expect");
          expect && core::ascii_iequals(*expect, "100-continue")) {
        // The client may be holding its body back until it sees this line, so it has to go out
        // before the body is read.
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), kToken);
        if (wec) break;
      }
      bool body_ok = true;
      if (auto te = request.header("Transfer-Encoding");
          te && core::ascii_iequals(trim(*te), "chunked")) {
        for (;;) {
          auto [cec, line_size] = co_await asio::async_read_until(
              stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n", kToken);
          if (cec) {
            body_ok = false;
            break;
          }
          // The parse stops at the first character that is no hex digit: "1a\r\n" gives 26.
          std::size_t size = std::stoull(buffer.substr(0, line_size), nullptr, 16);
          buffer.erase(0, line_size);
          // The 2 is for the line break after the chunk's data. With 10 bytes in the buffer and a
          // chunk of 26, another 18 are read.
          if (buffer.size() < size + 2) {
            std::size_t missing = size + 2 - buffer.size();
            std::size_t old = buffer.size();
            buffer.resize(old + missing);
            auto [rec, rn] = co_await asio::async_read(
                stream, asio::buffer(buffer.data() + old, missing), kToken);
            if (rec) {
              body_ok = false;
              break;
            }
          }
          request.body_size += size;
          // The limit is tested before a whole chunk is added, so the body can pass it: with a
          // limit of 10 and chunks of 8, it keeps 16 bytes and drops the rest. body_size counts
          // them all.
          if (!self->config.keep_body_up_to ||
              request.body.size() < *self->config.keep_body_up_to) {
            request.body.append(buffer, 0, size);
          }
          buffer.erase(0, size + 2);
          // The closing chunk has no data, and its line break was just erased, so the buffer now
          // begins with whatever follows the body.
          if (size == 0) break;
        }
      } else if (auto length = request.header("Content-Length")) {
        std::size_t size = std::stoull(*length);
        request.body_size = size;
        const auto keep = self->config.keep_body_up_to;
        // Here a body over the limit is dropped whole, unlike a chunked one, which keeps its
        // beginning.
        if (keep && size > *keep) {
          // Drained in pieces: only the count is kept.
          std::size_t left = size;
          // The bytes that came along with the head are part of the body and must be counted off
          // first, or the drain would wait for more than the client sends.
          const std::size_t had = std::min(left, buffer.size());
          buffer.erase(0, had);
          left -= had;
          std::string sink(std::min<std::size_t>(left, 1u << 20), '\0');
          while (left > 0 && body_ok) {
            auto [rec, rn] = co_await asio::async_read(
                stream, asio::buffer(sink.data(), std::min(left, sink.size())), kToken);
            if (rec) body_ok = false;
            left -= rn;
          }
          // Turns the ordinary path below into a no-op, since the body has been read already.
          size = 0;
        }
        // With a length of 100 and 30 bytes in the buffer, 30 are copied and 70 are read straight
        // into the body. Bytes beyond the length stay for the next request.
        std::size_t have = std::min(size, buffer.size());
        request.body.assign(buffer, 0, have);
        buffer.erase(0, have);
        if (have < size) {
          request.body.resize(size);
          auto [rec, rn] = co_await asio::async_read(
              stream, asio::buffer(request.body.data() + have, size - have), kToken);
          if (rec) body_ok = false;
        }
      }
      // A request whose body broke off is neither recorded nor answered.
      if (!body_ok) break;

      FakeHandler handler = self->handler_for(request);
      {
        std::lock_guard lock(self->mutex);
        // Only the log goes without a large body: it is moved aside while the request is copied
        // and put back for the handler. The logged body_size still tells its length.
        if (self->config.log_body_up_to && request.body.size() > *self->config.log_body_up_to) {
          std::string body = std::move(request.body);
          request.body.clear();
          self->requests.push_back(request);
          request.body = std::move(body);
        } else {
          self->requests.push_back(request);
        }
        // Comes before the handler runs, so wait_requests() can return while the reply is still
        // pending.
        self->changed.notify_all();
      }
      // Nothing after the handler reads the body, so a handler that stores a large one may
      // take it instead of copying it.
      FakeResponse response;
      try {
        response = handler(request);
      } catch (FakeRefused& refused) {
        response = std::move(refused.response);
      }
      self->apply_edits(request, response);
      // A reply that fails or ends the connection leaves here, so it is not counted in
      // replies_sent.
      if (!co_await play(stream, request, response)) break;
      std::lock_guard lock(self->mutex);
      ++self->replies_sent;
      self->changed.notify_all();
    }
    // Each break above leads here, so a served connection is counted closed once, whatever ended
    // it.
    self->count_closed();
  }

  // Plays one response; false when the connection is to end.
  template <class Stream>
  static asio::awaitable<bool> play(Stream& stream, const RecordedRequest& request,
                                    const FakeResponse& response) {
    // Nothing is sent, not even the head: the client sees an open, silent connection until it
    // gives up.
    if (response.play == FakeResponse::Play::Stall) {
      co_await hold(stream);
      co_return false;
    }
    if (response.play == FakeResponse::Play::ResetBeforeHead) {
      boost::system::error_code ignored;
      // With a linger time of zero, close() sends a reset instead of an orderly end. On TLS it
      // acts below the stream, so no close_notify goes out either.
      lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
      lowest(stream).close(ignored);
      co_return false;
    }
    if (response.head_delay.count() > 0) {
      // Waits on a timer instead of sleeping, which would block one of the two threads.
      asio::steady_timer timer(co_await asio::this_coro::executor, response.head_delay);
      co_await timer.async_wait(kToken);
    }

    const std::uint64_t body_size =
        response.generated_size ? *response.generated_size : response.body.size();
    const bool head_only = request.method == "HEAD";
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                   response.reason.empty() ? standard_reason(response.status)
                                                           : std::string_view(response.reason));
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    const bool no_body_status = response.status == 204 || response.status == 304 ||
                                (response.status >= 100 && response.status < 200);
    if (response.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!response.no_length && !no_body_status) {
      // The announced length may differ from the real one: 100 announced over a body of 40 bytes
      // makes a reply that breaks off early.
      head += fmt::format("Content-Length: {}\r\n", response.content_length.value_or(body_size));
    }
    // Without a length, closing is what marks the end of the body. With too large a length, the
    // client would otherwise wait for bytes that never come.
    const bool close = response.close || response.no_length ||
                       (response.content_length && *response.content_length > body_size);
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kToken);
      if (ec) co_return false;
    }
    // A reply to HEAD still announces the length of the body it leaves out.
    if (head_only || no_body_status) co_return !close;

    // The body, in pieces.
    const std::size_t piece_size =
        response.drip_size > 0 ? response.drip_size : std::size_t{1} << 20;
    std::uint64_t sent = 0;
    const auto& pat = pattern();
    std::string framed;
    while (sent < body_size) {
      if (response.stall_after && sent >= *response.stall_after) {
        co_await hold(stream);
        co_return false;
      }
      std::uint64_t n = std::min<std::uint64_t>(piece_size, body_size - sent);
      // Cuts the piece so that the stall falls on the exact byte: with stall_after 10 and a
      // drip_size of 4, the pieces are 4, 4 and 2.
      if (response.stall_after) n = std::min(n, *response.stall_after - sent);
      const char* data = nullptr;
      if (response.generated_size) {
        const std::size_t at = static_cast<std::size_t>(sent % pat.size());
        // A piece ends where the pattern does, and the next one starts again at its beginning.
        n = std::min<std::uint64_t>(n, pat.size() - at);
        data = pat.data() + at;
      } else {
        data = response.body.data() + sent;
      }
      boost::system::error_code ec;
      if (response.chunked) {
        // The size is written in hex: a piece of 26 bytes begins with "1a". Each piece becomes one
        // chunk in a single write, so drip_size also sets the chunk size.
        framed = fmt::format("{:x}\r\n", n);
        framed.append(data, static_cast<std::size_t>(n));
        framed += "\r\n";
        std::tie(ec, std::ignore) =
            co_await asio::async_write(stream, asio::buffer(framed), kToken);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(
            stream, asio::buffer(data, static_cast<std::size_t>(n)), kToken);
      }
      if (ec) co_return false;
      sent += n;
      // No pause follows the last piece, so the end of the reply is not delayed.
      if (response.drip_pause.count() > 0 && sent < body_size) {
        asio::steady_timer timer(co_await asio::this_coro::executor, response.drip_pause);
        co_await timer.async_wait(kToken);
      }
    }
    if (response.stall_after && sent >= *response.stall_after && sent < body_size) {
      co_await hold(stream);
      co_return false;
    }
    if (response.chunked) {
      // Ends the chunked body; an empty one consists of this alone.
      std::string_view last = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(last), kToken);
      if (ec) co_return false;
    }
    if (close) {
      co_await finish(stream);
      co_return false;
    }
    co_return true;
  }

  // Closes only the sending side, so data still queued goes out before the end is signalled.
  static asio::awaitable<void> finish(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

  static asio::awaitable<void> finish(asio::ssl::stream<tcp::socket>& stream) {
    // Sends close_notify; the client's answer is not awaited for long.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    // Whichever finishes first cancels the other, so a client that never answers delays the end by
    // one second at most.
    co_await (stream.async_shutdown(kToken) || timer.async_wait(kToken));
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

FakeHttpService::FakeHttpService() : FakeHttpService(Config{}) {}

// The configuration has to be in place before start(), which reads the host and the TLS settings.
// When the constructor returns, port() and base_url() can be used.
FakeHttpService::FakeHttpService(Config config) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->start();
}

FakeHttpService::~FakeHttpService() { impl_->stop(); }

void FakeHttpService::stop() { impl_->stop(); }

// Matches the path exactly, without the query. Routes can be added while the service runs and
// apply from the next request on.
void FakeHttpService::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void FakeHttpService::route_prefix(std::string method, std::string prefix, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

void FakeHttpService::route_if(std::string method, std::string path,
                               std::function<bool(const RecordedRequest&)> when,
                               FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(
      {std::move(method), std::move(path), false, std::move(handler), std::move(when)});
}

// The replies are given out one per matching request, in order; once they are used up, requests go
// to the routes again.
void FakeHttpService::script(std::string method, std::string prefix,
                             std::vector<FakeResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back({std::move(method), std::move(prefix),
                            std::deque<FakeResponse>(std::make_move_iterator(responses.begin()),
                                                     std::make_move_iterator(responses.end()))});
}

void FakeHttpService::fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeHttpService::edit_responses(std::string method, std::string prefix,
                                     std::function<void(FakeResponse&)> edit) {
  std::lock_guard lock(impl_->mutex);
  impl_->edits.push_back({std::move(method), std::move(prefix), std::move(edit)});
}

std::uint16_t FakeHttpService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpService::base_url() const {
  // An IPv6 host needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  const bool v6 = impl_->config.host.find(':') != std::string::npos;
  return fmt::format("{}://{}:{}", impl_->config.tls ? "https" : "http",
                     v6 ? "[" + impl_->config.host + "]" : impl_->config.host, port());
}

// Returns a copy, so a caller can go through it while more requests arrive.
std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpService::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t FakeHttpService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeHttpService::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

// Counts from the start of the service, not from the call, so it returns at once if the count was
// reached earlier. False means that the limit ran out.
bool FakeHttpService::wait_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

bool FakeHttpService::wait_replies_sent(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->replies_sent >= count; });
}

bool FakeHttpService::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

// Empties the recorded requests only: wait_requests() then counts from zero, while the connection
// and reply counters go on.
void FakeHttpService::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace quillon::test
