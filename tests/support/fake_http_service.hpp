#pragma once
// A scriptable HTTP/1.1 service on loopback for the cloud tests, plain or over TLS (its
// certificate is signed by the process's test CA, which SSL_CERT_FILE names: see
// process_test_ca in engine/net_test_certs.hpp). Routes map a method and a path to a handler
// that sees the recorded request and returns the response to play; every request is recorded
// with its headers and body, and every connection is counted.
//
// A response can misbehave on purpose: wait before its head, never answer, reset the
// connection before the head, announce more body than it sends, send its body in drips, or
// stall in the middle of it.
//
//   FakeHttpService service;
//   service.route("GET", "/item", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
//   client->get(service.url("/item")) ...
//   EXPECT_EQ(service.requests().size(), 1u);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  bool tls = false;

  // The first value of a header (names without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct FakeResponse {
  enum class Play : std::uint8_t {
    Normal,
    Stall,            // never answers; holds the connection until the client closes it
    ResetBeforeHead,  // closes the connection with a reset instead of answering
  };

  std::uint16_t status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A generated body of this many bytes (a repeating byte pattern) instead of `body`.
  std::optional<std::uint64_t> generated_size;
  // Content-Length as sent (may differ from the body: more announced than sent breaks the
  // body off); none: the body's length. Ignored when chunked.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;    // Transfer-Encoding: chunked
  bool no_length = false;  // neither length nor chunking: the body ends when the connection does
  bool close = false;      // Connection: close, and close after the response
  Play play = Play::Normal;
  std::chrono::milliseconds head_delay{0};  // wait before the head
  // The body in pieces of this many bytes with a pause after each.
  std::size_t drip_size = 0;
  std::chrono::milliseconds drip_pause{0};
  // After this many body bytes, stop sending and hold the connection open.
  std::optional<std::uint64_t> stall_after;

  static FakeResponse text(std::uint16_t status, std::string body,
                           std::string content_type = "text/plain");
  static FakeResponse json(std::string body, std::uint16_t status = 200);
  static FakeResponse xml(std::string body, std::uint16_t status = 200);
  static FakeResponse redirect(std::uint16_t status, std::string location);
  static FakeResponse stall();
  static FakeResponse reset();
  FakeResponse&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// A handler that plays the responses in turn, repeating the last one.
FakeHandler sequence(std::vector<FakeResponse> responses);

class FakeHttpService {
 public:
  struct Config {
    bool tls = false;
    bool self_signed = false;        // with tls: a certificate no trusted root vouches for
    std::string host = "127.0.0.1";  // "::1" listens on IPv6
  };
  FakeHttpService();
  explicit FakeHttpService(Config config);
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  // Serves `method` (or any method for "*") on exactly `path`; the latest route wins.
  void route(std::string method, std::string path, FakeHandler handler);
  // Serves every path that starts with `prefix`.
  void route_prefix(std::string method, std::string prefix, FakeHandler handler);
  // Serves what no route takes (404 by default).
  void fallback(FakeHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https, or [::1]).
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
  }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far, and those that have ended (by either side).
  std::size_t connections() const;
  std::size_t closed_connections() const;
  // Waits (at most `limit`) until the count of closed connections reaches `count`.
  bool wait_closed(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits (at most `limit`) until `count` requests have been recorded.
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::test
