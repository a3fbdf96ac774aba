#pragma once
// The HTTP client of the cloud backends: libcurl's multi interface driven from the engine's
// Asio runtime. A backend builds one client when it connects (cloud_build_http_client, or
// cloud_http_client_builder when it sets its own redirect policy), keeps it until it
// disconnects, and makes every request from it:
//
//   auto reply = co_await cloud_send_request(
//       ctx, client->request("PUT", url).header("x-amz-date", date).body(bytes, "text/plain"));
//
// A request is awaited as its reply head; the body follows as a stream of chunks
// (HttpReply::next_chunk) with back-pressure: the connection is paused while the reader lags
// behind. Dropping a request or a reply before it ends removes its transfer at once. The
// client has no rate limit of its own: the reader of a body (or the producer of an upload)
// waits in the shared SpeedLimiter for each chunk, and back-pressure passes the rate on to
// the connection.
//
// Every transfer is set up the same way: the cloud TLS configuration on the shared root
// store, the user agent, the connect time-out, the configured proxy and never the
// environment's, HTTP/1.1, no overall time limit, no automatic redirects (the client follows
// them itself, refusing https to http and dropping credential headers when the origin
// changes), an empty "Expect:" and no default Content-Type.
//
// A request that carries a credential (a credential header, or a query or body the request
// marks secret) goes only over https, or over plain http to this computer: anything else fails
// before a byte is sent, with plain_http_refusal_text's sentence. The one exception is a host
// the user agreed to reach in the clear (HttpClient::allow_plain_http), which only a protocol
// with a plain-HTTP form for the user's own server asks about (engine/cloud/request.hpp); such a
// protocol asks about this computer too, as FTP does, so that only a fixed service's local
// stand-in goes unasked.
//
// libcurl stays in the .cpp files.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"

namespace quillon::engine::cloud {

namespace detail {
class MultiCore;
class Transfer;
}  // namespace detail

using Bytes = std::vector<std::uint8_t>;

// "Quillon/0.2.0": sent as the User-Agent of every cloud request.
inline constexpr std::string_view kCloudUserAgent = "Quillon/0.2.0";

// An error of the HTTP client with the chain of its causes (error_chain_text joins them).
struct HttpError {
  std::string text;
  std::shared_ptr<const HttpError> cause;
  // Sending the same request again cannot mend it (a redirect loop, an untrusted certificate).
  bool final = false;
  // The server's TLS certificate did not verify against the trust store.
  bool untrusted_certificate = false;
  // Nothing was sent: the request would have carried a credential in the clear; the text is
  // plain_http_refusal_text's sentence.
  bool plain_http = false;

  HttpError() = default;
  explicit HttpError(std::string text) : text(std::move(text)) {}
  HttpError(std::string text, HttpError cause)
      : text(std::move(text)), cause(std::make_shared<const HttpError>(std::move(cause))) {}
};

// The error's text, then ": " and the text of each cause in turn.
std::string error_chain_text(const HttpError& error);

// Headers in the order received; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of the header; none when it is missing.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// One piece of a body read as a stream: bytes, the end (none), or a failure.
using BodyPiece = std::expected<std::optional<Bytes>, HttpError>;

// A request body produced while it is being sent (an upload read from a local file). The
// client asks for the next piece only once it has passed the previous one to the network,
// so at most one piece is held at a time. next() runs on the client's strand and must honour
// Asio cancellation: a request that is abandoned cancels it and drops the stream.
class RequestBodyStream {
 public:
  virtual ~RequestBodyStream() = default;
  virtual boost::asio::awaitable<BodyPiece> next() = 0;
  // A piece the client has passed on, given back before the next() after it, so that a stream
  // that reads into memory of its own can read its next piece into this one instead.
  virtual void recycle(Bytes&& /*spent*/) {}
  // Whether read_now may give bytes: the client then asks next() only when read_now could not.
  virtual bool reads_now() const { return false; }
  // Bytes read straight into `into` (the network's own send buffer) when the stream has them
  // at once, without waiting: how many, 0 at the body's end; none when it would have to wait
  // (the client then waits on next()). Called on the client's strand, never while a next() is
  // under way.
  virtual std::optional<std::expected<std::size_t, HttpError>> read_now(
      std::span<std::uint8_t> /*into*/) {
    return std::nullopt;
  }
};

class HttpClient;
namespace detail {
struct HttpUrl;
struct ParsedRequestUrl;
}  // namespace detail

// A request under construction, bound to the client that will send it: method, URL, headers
// and an optional body, or the first error met while it was put together. Checks run when it
// is sent (build_error). Move-only; try_clone copies it for a retry unless its body is a
// stream.
class HttpRequest {
 public:
  HttpRequest(std::shared_ptr<HttpClient> client, std::string method, std::string url);
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  // Appends a header (repeated names are sent as repeated headers). A "Content-Length"
  // header is not sent as such: for a stream body it is the body's length, otherwise the
  // client sends the length of the body itself.
  HttpRequest& header(std::string_view name, std::string_view value) &;
  HttpRequest&& header(std::string_view name, std::string_view value) && {
    return std::move(header(name, value));
  }
  // Removes every earlier header of that name, then appends this one.
  HttpRequest& set_header(std::string_view name, std::string_view value) &;
  // set_header for a header that carries a credential (see sensitive_header).
  HttpRequest& set_sensitive_header(std::string_view name, std::string_view value) &;
  // Replaces the URL (a signer that appends its own query).
  void set_url(std::string url) { url_ = std::move(url); }
  // A part of the URL's path that no log line shows (a session id): the loggable form has
  // "{hidden}" in its place, in the addresses of redirects too.
  HttpRequest& hide_in_log(std::string part) & {
    if (!part.empty()) log_hidden_.push_back(std::move(part));
    return *this;
  }
  HttpRequest&& hide_in_log(std::string part) && { return std::move(hide_in_log(std::move(part))); }
  // The whole path is a capability (a transfer address a service hands out): the loggable form
  // shows "/{hidden}" for it.
  HttpRequest& hide_path_in_log() & {
    log_whole_path_ = true;
    return *this;
  }
  HttpRequest&& hide_path_in_log() && { return std::move(hide_path_in_log()); }
  // The URL as every log line and every sentence of the client shows it: cloud_loggable_url's
  // form (scheme, host, the port when named, path) with the hidden parts replaced.
  std::string loggable_url() const;
  // The URL checked and taken apart (parse_http_url), once for all the checks and the send that
  // read it however often they ask: on a small request the parse costs as much as the rest of
  // the request's own work. Parsed again after the URL changed.
  const std::expected<detail::HttpUrl, std::string>& parsed_url() const;
  // Marks the URL's query or path, or the body, as holding a credential (a token, a password):
  // the request then goes only where a credential header may go, and a redirect that would send
  // the body to another origin is not followed.
  HttpRequest& mark_secret() & {
    secret_ = true;
    return *this;
  }
  HttpRequest&& mark_secret() && { return std::move(mark_secret()); }
  // query(key, value) for a credential, with mark_secret.
  HttpRequest& secret_query(std::string_view key, std::string_view value) & {
    return query(key, value).mark_secret();
  }
  HttpRequest&& secret_query(std::string_view key, std::string_view value) && {
    return std::move(secret_query(key, value));
  }
  // Whether the request carries a credential: a credential header, or a mark_secret.
  bool carries_credential() const;
  // A header that carries a credential: dropped when a redirect leaves the origin. Headers
  // named Authorization, Cookie or Proxy-Authorization, or whose name contains "auth",
  // "token", "key", "secret", "password", "session", "signature" or "credential", count as
  // credentials whichever way they were added.
  HttpRequest& sensitive_header(std::string_view name, std::string_view value) &;
  HttpRequest&& sensitive_header(std::string_view name, std::string_view value) && {
    return std::move(sensitive_header(name, value));
  }
  // "Authorization: Bearer <token>".
  HttpRequest& bearer_auth(std::string_view token) &;
  HttpRequest&& bearer_auth(std::string_view token) && { return std::move(bearer_auth(token)); }
  // "Authorization: Basic <base64 of user:password>".
  HttpRequest& basic_auth(std::string_view user, std::string_view password) &;
  HttpRequest&& basic_auth(std::string_view user, std::string_view password) && {
    return std::move(basic_auth(user, password));
  }
  // Appends "key=value" to the URL's query, both percent-encoded.
  HttpRequest& query(std::string_view key, std::string_view value) &;
  HttpRequest&& query(std::string_view key, std::string_view value) && {
    return std::move(query(key, value));
  }
  // A body held in memory; a content type, when given, is sent as Content-Type.
  HttpRequest& body(Bytes bytes, std::string_view content_type = {}) &;
  HttpRequest&& body(Bytes bytes, std::string_view content_type = {}) && {
    return std::move(body(std::move(bytes), content_type));
  }
  HttpRequest& body(std::string_view text, std::string_view content_type = {}) &;
  HttpRequest&& body(std::string_view text, std::string_view content_type = {}) && {
    return std::move(body(text, content_type));
  }
  // A body held in memory that the caller shares: sent from where it stands, never copied, and
  // let go once the request and its reply are done (a large buffer the caller reuses then).
  HttpRequest& body(std::shared_ptr<const Bytes> bytes, std::string_view content_type = {}) &;
  HttpRequest&& body(std::shared_ptr<const Bytes> bytes, std::string_view content_type = {}) && {
    return std::move(body(std::move(bytes), content_type));
  }
  // A streamed body, read once; its length when known (else sent chunked).
  HttpRequest& body_stream(std::unique_ptr<RequestBodyStream> stream,
                           std::optional<std::uint64_t> length = std::nullopt) &;
  HttpRequest&& body_stream(std::unique_ptr<RequestBodyStream> stream,
                            std::optional<std::uint64_t> length = std::nullopt) && {
    return std::move(body_stream(std::move(stream), length));
  }
  // Records an error met while putting the request together; the first one is kept.
  HttpRequest& fail(std::string error) &;
  HttpRequest&& fail(std::string error) && { return std::move(fail(std::move(error))); }

  // Why the request cannot be sent (the recorded error, an invalid method, URL, header name
  // or value); none when it can.
  std::optional<std::string> build_error() const;
  // A copy for another attempt; none when the body is a stream or an error was recorded.
  std::optional<HttpRequest> try_clone() const;
  // Whether the two go out as one and the same request without a body: the same client,
  // method, URL and headers.
  bool sends_as(const HttpRequest& other) const;

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }
  // The headers as they will be sent (without "Content-Length").
  HttpHeaders headers() const;
  // The Content-Length the request goes out with (what a signature over it must name): a
  // stream's known length, else the "Content-Length" header given with it; the length of a body
  // held in memory; 0 for a PUT, POST or PATCH without a body; none otherwise.
  std::optional<std::uint64_t> sent_content_length() const;

 private:
  friend class HttpClient;
  struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
  };
  struct StreamBody {
    std::unique_ptr<RequestBodyStream> stream;
    std::optional<std::uint64_t> length;
  };
  using Body = std::variant<std::monostate, std::shared_ptr<const Bytes>, StreamBody>;

  HttpRequest() = default;
  void add_header(std::string_view name, std::string_view value, bool sensitive);

  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::string url_;
  std::vector<std::string> log_hidden_;
  bool log_whole_path_ = false;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;  // from a "Content-Length" header
  Body body_;
  std::optional<std::string> error_;
  bool secret_ = false;
  // parsed_url's, with the text it was parsed from; shared by a clone.
  mutable std::shared_ptr<const detail::ParsedRequestUrl> parsed_url_;
};

// The reply of a request: status and headers at once, the body read on demand. Dropping it
// before the body ended stops the transfer.
class HttpReply {
 public:
  // An empty reply: status 0, no headers, an empty body.
  HttpReply() = default;
  HttpReply(HttpReply&&) noexcept;
  HttpReply& operator=(HttpReply&&) noexcept;
  ~HttpReply();

  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The length of the body when known in advance (Content-Length of a reply that has a body).
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that gave this reply (after redirects).
  const std::string& url() const { return url_; }
  // Set when the reply is a redirect that the client refused to follow because it left
  // https for plain http.
  bool redirect_refused() const { return redirect_refused_; }

  // The next piece of the body: bytes, the end (none) or the failure that broke it off.
  // Waits without limit; honours Asio cancellation (nothing is lost by a cancelled wait).
  boost::asio::awaitable<BodyPiece> next_chunk();
  // Gives an emptied buffer back for the body's next bytes to arrive in, so that a long body
  // moves through the same few buffers instead of one allocated for each chunk.
  void recycle(Bytes&& spent);

 private:
  friend class HttpClient;
  void release();

  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<HttpClient> client_;  // keeps the connection pool alive while reading
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  std::optional<std::uint64_t> content_length_;
  std::string url_;
  bool redirect_refused_ = false;
};

// What to do with one redirect.
struct RedirectHop {
  std::uint16_t status = 0;
  std::string from_url;
  std::string to_url;
  std::size_t previous_hops = 0;  // redirects already followed for this request
  std::string method;             // the method the redirected request was sent with
  bool same_origin = false;       // the target keeps the scheme, host and port
};
struct RedirectDecision {
  enum class Action : std::uint8_t { Follow, Stop, Fail };
  Action action = Action::Stop;
  std::string error;  // for Fail

  static RedirectDecision follow() { return {Action::Follow, {}}; }
  static RedirectDecision stop() { return {Action::Stop, {}}; }
  static RedirectDecision fail(std::string text) { return {Action::Fail, std::move(text)}; }
};

// Decides redirects (301, 302, 303, 307, 308 with a Location). Whatever it decides, a
// redirect from https to anything else, one to a scheme other than http or https, and one
// that would send a streamed body again are never followed: the redirect reply is returned.
// 303 (and 301 or 302 after a POST) turn the request into a GET without a body; credential
// headers (see HttpRequest::sensitive_header) and Host are dropped when the origin (scheme,
// host, port) changes. Stop returns the redirect reply; Fail makes the request fail with the
// text.
class RedirectPolicy {
 public:
  using Rule = std::function<RedirectDecision(const RedirectHop&)>;
  // The default: follow up to `max_hops` redirects in a row, then fail.
  static RedirectPolicy limited(std::size_t max_hops = 10);
  // Never follow: every redirect reply is returned.
  static RedirectPolicy none();
  // Each redirect decided by the rule.
  static RedirectPolicy custom(Rule rule);

  RedirectDecision decide(const RedirectHop& hop) const;
  bool follows_nothing() const { return !rule_; }

 private:
  Rule rule_;
};

// Where a request would carry a credential in the clear: the host (lower case, an IPv6
// address in brackets) and the port of its URL.
struct PlainHttpTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const PlainHttpTarget&, const PlainHttpTarget&) = default;
};

// The proxy of a client: "{scheme}://{host}:{port}" and optional credentials.
struct HttpProxy {
  std::string url;
  std::optional<std::pair<std::string, std::string>> credentials;  // user, password
  // Set when the credentials' password travels to the proxy in the clear: the proxy's host as
  // the proxy settings name it and its port (the key the engine's proxy connections ask under).
  std::optional<PlainHttpTarget> clear_password_to;
};

struct HttpClientSettings {
  std::string user_agent{kCloudUserAgent};
  std::chrono::seconds connect_timeout{5};
  std::optional<HttpProxy> proxy;
  RedirectPolicy redirect = RedirectPolicy::limited();
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A configured, not yet built client.
class HttpClientBuilder {
 public:
  explicit HttpClientBuilder(HttpClientSettings settings) : settings_(std::move(settings)) {}
  HttpClientBuilder& redirect_policy(RedirectPolicy policy) & {
    settings_.redirect = std::move(policy);
    return *this;
  }
  HttpClientBuilder&& redirect_policy(RedirectPolicy policy) && {
    return std::move(redirect_policy(std::move(policy)));
  }
  const HttpClientSettings& settings() const { return settings_; }
  // The client, or the HTTP library's text for why it cannot be made.
  std::expected<HttpClientPtr, std::string> build() const;

 private:
  HttpClientSettings settings_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpRequest request(std::string method, std::string url) {
    return HttpRequest(shared_from_this(), std::move(method), std::move(url));
  }
  HttpRequest get(std::string url) { return request("GET", std::move(url)); }
  HttpRequest head(std::string url) { return request("HEAD", std::move(url)); }
  HttpRequest post(std::string url) { return request("POST", std::move(url)); }
  HttpRequest put(std::string url) { return request("PUT", std::move(url)); }
  HttpRequest patch(std::string url) { return request("PATCH", std::move(url)); }
  HttpRequest delete_(std::string url) { return request("DELETE", std::move(url)); }

  // Sends the request, following redirects by the client's policy, and waits for the final
  // reply head; the HTTP library's error when no reply came (or a request that does not
  // build, see HttpRequest::build_error). No time limit: callers bound the wait. Cancelling
  // the wait (Asio cancellation) removes the transfer at once.
  boost::asio::awaitable<std::expected<HttpReply, HttpError>> send(HttpRequest request);

  const HttpClientSettings& settings() const { return settings_; }

  // Where the request would carry a credential in the clear: a URL that is plain http, to a
  // host that is not this computer ("localhost", 127.0.0.0/8, ::1; and only while no proxy on
  // another computer stands in between) or, for a client that asks before plain http, to any
  // host, nor allowed by allow_plain_http. None when it may go.
  std::optional<PlainHttpTarget> plain_http_target(const HttpRequest& request) const;
  // The proxy while it would get its password in the clear (HttpProxy::clear_password_to) and
  // allow_plain_http has not let it: no request goes out until then.
  std::optional<PlainHttpTarget> plain_proxy_target() const;
  // Lets credentials go in the clear to this host and port for the client's life: the user
  // agreed to reach their own server, or their proxy, without encryption.
  void allow_plain_http(PlainHttpTarget target);
  // Set for a protocol with a plain-HTTP form for the user's own server: the request layer asks
  // the insecure-connection question instead of refusing.
  void ask_before_plain_http() { asks_before_plain_http_ = true; }
  bool asks_before_plain_http() const { return asks_before_plain_http_; }

 private:
  friend class HttpClientBuilder;
  explicit HttpClient(HttpClientSettings settings);
  bool may_carry_credential(std::string_view scheme, std::string_view host,
                            std::uint16_t port) const;
  bool plain_allowed(const PlainHttpTarget& target) const;

  HttpClientSettings settings_;
  std::shared_ptr<detail::MultiCore> core_;
  bool proxy_elsewhere_ = false;  // a proxy on another computer carries every request
  bool asks_before_plain_http_ = false;
  mutable std::mutex plain_mutex_;
  std::vector<PlainHttpTarget> plain_allowed_;
};

// The sentence of a request refused because it would carry a credential over plain HTTP: "The
// connection to {host} is plain HTTP, which would send the sign-in in the clear: use an https://
// address (plain HTTP is only used for a server on this computer)."
std::string plain_http_refusal_text(std::string_view host);
// The sentence of a request refused because its proxy would get its password in the clear
// before the user agreed: it names the proxy.
std::string plain_proxy_refusal_text(const PlainHttpTarget& proxy);
// plain_http_refusal_text's sentence for an address a credential would travel to in the clear:
// plain http to any host but this computer ("localhost", 127.0.0.0/8, ::1). None for https,
// loopback http and a text that is no http URL.
std::optional<std::string> plain_http_refusal(std::string_view url);

// Configures a builder from the options and the site: the cloud TLS set-up, the user agent,
// the connect time-out (option "Timeout" when 6 or more, else 5 seconds), no proxy of the
// system or environment, and the proxy that load_proxy_settings yields for the site. The
// HTTP library's text when the TLS set-up is refused or the proxy address is not a URL.
std::expected<HttpClientBuilder, std::string> cloud_http_client_builder(
    const core::Options& options, const core::Server& site);
// The same, built at once.
std::expected<HttpClientPtr, std::string> cloud_build_http_client(const core::Options& options,
                                                                  const core::Server& site);

}  // namespace quillon::engine::cloud
