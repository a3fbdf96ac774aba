/*
 * Builds HTTP requests, runs them as libcurl transfers on a shared core and returns each as a
 * reply head with a body to be streamed. A request gathers its URL, headers and body, and keeps
 * the first mistake until HttpClient::send checks it before any network work. Send then loops once
 * per hop: it checks whether credentials may go in the clear, turns the request into a transfer
 * plan, waits for the head and either returns the reply or rewrites the request for a redirect.
 * The transfers share the client's core, and consent to plain HTTP is kept per client under a
 * mutex, so it must be given before the send that needs it.
 */
#include "engine/cloud/http_client.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/detail/cloud_tls.hpp"
#include "engine/cloud/detail/curl_multi.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/net/proxy.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {

// RFC 9110 token characters.
bool is_token(std::string_view text) {
  // An empty name or method is refused here, since the loop below would let it pass.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// Visible ASCII, space, tab and bytes of non-ASCII text; never CR, LF, NUL or other controls.
bool is_header_value(std::string_view text) {
  // The bytes are read as unsigned so that UTF-8 text passes: 0xC3 counts as 195 and is accepted,
  // where a signed char would be negative and fail the 0x20 test. An empty value is valid; send
  // has a special form for it.
  for (unsigned char c : text) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) continue;
    return false;
  }
  return true;
}

// Matches a part anywhere in the name, without regard to case, so "X-Amz-Security-Token" is caught
// by "token" and "Authorization" by "auth". A harmless name such as "Idempotency-Key" is caught
// too; the price is that it is dropped when a redirect changes the origin and that it keeps the
// request off plain HTTP.
bool is_credential_header(std::string_view name) {
  static constexpr std::string_view kParts[] = {
      "auth", "token", "key", "secret", "password", "session", "signature", "credential", "cookie"};
  for (auto part : kParts) {
    if (core::ascii_icontains(name, part)) return true;
  }
  return false;
}

// Other 3xx replies, such as 304, go back to the caller like any final reply.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body length that a reply announces, when it has a body.
std::optional<std::uint64_t> announced_length(const std::string& method, std::uint16_t status,
                                              const HttpHeaders& headers) {
  // These replies have no body even when they carry a Content-Length: a HEAD reply states the
  // length that a GET would have had. Reporting it would make a reader wait for bytes that do not
  // come.
  if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    return std::nullopt;
  }
  // With a transfer coding the body's end is marked by the coding itself, so a Content-Length
  // beside it is not to be relied on.
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  return core::parse_decimal_u64(*value);
}

// libcurl sends a body in memory shorter than this with the request's head, in one write (its
// MAX_INITIAL_POST_SIZE); a streamed body follows the head in writes of its own, each after a
// turn of the event loop and a hand-off from the pump that feeds it.
constexpr std::uint64_t kBodyWithHead = 64 * 1024;

// A stream body of `length` bytes read to its end; the request body's failure when the stream
// fails or holds other than `length` bytes.
asio::awaitable<std::expected<std::shared_ptr<const Bytes>, HttpError>> read_short_body(
    RequestBodyStream& stream, std::uint64_t length) {
  const auto failed = [](std::string why) {
    return std::unexpected(HttpError("the request body failed", HttpError(std::move(why))));
  };
  Bytes whole;
  whole.reserve(static_cast<std::size_t>(length));
  for (;;) {
    BodyPiece piece = co_await stream.next();
    if (!piece) co_return std::unexpected(HttpError("the request body failed", piece.error()));
    if (!*piece) break;
    // The subtraction cannot wrap, because each piece is checked before it is added and so the
    // bytes held never exceed the length. With 10 bytes stated and 6 held, a piece of 5 is more
    // than the 4 left and fails. The loop goes on asking after the last stated byte, which is how
    // a surplus is noticed.
    if ((*piece)->size() > length - whole.size()) {
      co_return failed(fmt::format("it holds more than the {} bytes stated", length));
    }
    whole.insert(whole.end(), (*piece)->begin(), (*piece)->end());
  }
  if (whole.size() != length) {
    co_return failed(fmt::format("it ended after {} of the {} bytes stated", whole.size(), length));
  }
  co_return std::make_shared<const Bytes>(std::move(whole));
}

}  // namespace

// ---- errors and headers ------------------------------------------------------------------

std::string error_chain_text(const HttpError& error) {
  // An error "a" caused by "b", itself caused by "c", gives "a: b: c".
  std::string text = error.text;
  for (const HttpError* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    text += ": ";
    text += cause->text;
  }
  return text;
}

// The view points into the stored value: it holds only while these headers live and nothing is
// added to them.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (core::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Values come in the order received, as views with the same lifetime as those of get.
std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : items_) {
    if (core::ascii_iequals(key, name)) out.emplace_back(value);
  }
  return out;
}

// ---- requests ----------------------------------------------------------------------------

namespace detail {
// Keeps the text beside its parse result, so that parsed_url can tell a stale result by comparing
// the two. A failed parse is kept as well.
struct ParsedRequestUrl {
  std::string from;
  std::expected<HttpUrl, std::string> url;
};
}  // namespace detail

HttpRequest::HttpRequest(std::shared_ptr<HttpClient> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

// The one way by which headers enter a request. Content-Length is diverted into content_length_
// and never reaches headers_, so it cannot contradict the length of the body that is sent; when it
// is given twice, the later value wins.
void HttpRequest::add_header(std::string_view name, std::string_view value, bool sensitive) {
  if (core::ascii_iequals(name, "Content-Length")) {
    std::uint64_t length = 0;
    bool valid = !value.empty();
    for (char c : value) {
      // The bound is tested before the multiplication: a value of at most 1844674407370955160 can
      // still take any further digit without overflow. Signs and spaces are refused as well, since
      // only digits pass.
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!valid) {
      fail("invalid Content-Length header value");
      return;
    }
    content_length_ = length;
    return;
  }
  // The name alone can make a header sensitive, so plain header() and set_header() calls cannot
  // carry a credential unmarked. The name and value are checked later, in build_error.
  headers_.push_back(
      Header{std::string(name), std::string(value), sensitive || is_credential_header(name)});
}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) & {
  add_header(name, value, false);
  return *this;
}

// Earlier headers are removed whatever the case of their names. For "Content-Length" there is
// nothing in headers_ to remove; add_header replaces the stored length instead.
HttpRequest& HttpRequest::set_header(std::string_view name, std::string_view value) & {
  std::erase_if(headers_, [&](const Header& h) { return core::ascii_iequals(h.name, name); });
  add_header(name, value, false);
  return *this;
}

HttpRequest& HttpRequest::set_sensitive_header(std::string_view name, std::string_view value) & {
  std::erase_if(headers_, [&](const Header& h) { return core::ascii_iequals(h.name, name); });
  add_header(name, value, true);
  return *this;
}

HttpRequest& HttpRequest::sensitive_header(std::string_view name, std::string_view value) & {
  add_header(name, value, true);
  return *this;
}

// Appends without removing an earlier Authorization header, so calling it twice sends two;
// set_sensitive_header is the one that replaces.
HttpRequest& HttpRequest::bearer_auth(std::string_view token) & {
  add_header("Authorization", "Bearer " + std::string(token), true);
  return *this;
}

HttpRequest& HttpRequest::basic_auth(std::string_view user, std::string_view password) & {
  std::string pair = std::string(user) + ":" + std::string(password);
  add_header("Authorization", "Basic " + core::base64_encode(pair), true);
  // Overwrites the joined user and password once they are encoded; the encoded form stays in
  // headers_ until the request is sent or dropped.
  std::fill(pair.begin(), pair.end(), '\0');
  return *this;
}

HttpRequest& HttpRequest::query(std::string_view key, std::string_view value) & {
  auto fragment = url_.find('#');
  std::string tail;
  if (fragment != std::string::npos) {
    tail = url_.substr(fragment);
    url_.resize(fragment);
  }
  const auto question = url_.find('?');
  // No '&' is added when the URL already ends in '?' or '&', which would otherwise leave an empty
  // parameter in the query.
  if (question == std::string::npos) {
    url_ += '?';
  } else if (question + 1 != url_.size() && url_.back() != '&') {
    url_ += '&';
  }
  url_ += core::percent_encode_component(key);
  url_ += '=';
  url_ += core::percent_encode_component(value);
  url_ += tail;
  return *this;
}

// Replaces any earlier body, but the content type is appended as a header: setting one here and
// another through header() sends both.
HttpRequest& HttpRequest::body(Bytes bytes, std::string_view content_type) & {
  body_ = std::make_shared<const Bytes>(std::move(bytes));
  if (!content_type.empty()) add_header("Content-Type", content_type, false);
  return *this;
}

HttpRequest& HttpRequest::body(std::string_view text, std::string_view content_type) & {
  return body(Bytes(text.begin(), text.end()), content_type);
}

HttpRequest& HttpRequest::body(std::shared_ptr<const Bytes> bytes,
                               std::string_view content_type) & {
  // A null pointer becomes an empty body, so the request still counts as having one and goes out
  // with length 0.
  body_ = bytes ? std::move(bytes) : std::make_shared<const Bytes>();
  if (!content_type.empty()) add_header("Content-Type", content_type, false);
  return *this;
}

// A null stream is accepted here and reported by build_error when the request is sent.
HttpRequest& HttpRequest::body_stream(std::unique_ptr<RequestBodyStream> stream,
                                      std::optional<std::uint64_t> length) & {
  body_ = StreamBody{std::move(stream), length};
  return *this;
}

HttpRequest& HttpRequest::fail(std::string error) & {
  // Later errors are often consequences of the first, so the first is the one kept.
  if (!error_) error_ = std::move(error);
  return *this;
}

// Comparing the text means that query and set_url need not reset anything: a changed URL is
// noticed at the next call. The reference returned points into the cached result, so it must not
// be kept across a change of the URL.
const std::expected<detail::HttpUrl, std::string>& HttpRequest::parsed_url() const {
  if (!parsed_url_ || parsed_url_->from != url_) {
    parsed_url_ = std::make_shared<const detail::ParsedRequestUrl>(
        detail::ParsedRequestUrl{url_, detail::parse_http_url(url_)});
  }
  return parsed_url_->url;
}

std::string HttpRequest::loggable_url() const {
  return detail::loggable_url(url_, detail::LogMask{&log_hidden_, log_whole_path_});
}

bool HttpRequest::carries_credential() const {
  return secret_ ||
         std::any_of(headers_.begin(), headers_.end(), [](const Header& h) { return h.sensitive; });
}

// Stops at the first problem, with a recorded error ahead of the rest. The texts are fit for a
// log: a bad URL is shown in its loggable form, and a bad header value is left out with only its
// name given.
std::optional<std::string> HttpRequest::build_error() const {
  if (error_) return error_;
  if (!client_) return std::string("the request has no HTTP client");
  if (!is_token(method_)) return "invalid HTTP method: " + method_;
  const auto& url = parsed_url();
  if (!url) return url.error() + " (" + loggable_url() + ")";
  for (const auto& h : headers_) {
    if (!is_token(h.name)) return "invalid header name: " + h.name;
    if (!is_header_value(h.value)) return "invalid value of header " + h.name;
  }
  if (const auto* stream = std::get_if<StreamBody>(&body_); stream && !stream->stream) {
    return std::string("the request body stream is missing");
  }
  return std::nullopt;
}

// Copies field by field, because a stream body makes the type impossible to copy as a whole; a
// field added to the class must be added here too. A body in memory is shared with the copy, not
// duplicated, which is possible because its bytes are const.
std::optional<HttpRequest> HttpRequest::try_clone() const {
  if (error_ || std::holds_alternative<StreamBody>(body_)) return std::nullopt;
  HttpRequest copy;
  copy.client_ = client_;
  copy.method_ = method_;
  copy.url_ = url_;
  copy.log_hidden_ = log_hidden_;
  copy.log_whole_path_ = log_whole_path_;
  copy.headers_ = headers_;
  copy.content_length_ = content_length_;
  copy.secret_ = secret_;
  copy.parsed_url_ = parsed_url_;
  copy.body_ = std::get_if<std::shared_ptr<const Bytes>>(&body_)
                   ? Body(std::get<std::shared_ptr<const Bytes>>(body_))
                   : Body();
  return copy;
}

// Stricter than HTTP itself: header names must match in case and the headers must stand in the
// same order. Even an empty body held in memory makes the answer false. What is hidden in logs is
// not compared, as it does not change what is sent.
bool HttpRequest::sends_as(const HttpRequest& other) const {
  const auto same = [](const Header& a, const Header& b) {
    return a.name == b.name && a.value == b.value && a.sensitive == b.sensitive;
  };
  return !error_ && !other.error_ && std::holds_alternative<std::monostate>(body_) &&
         std::holds_alternative<std::monostate>(other.body_) && client_ == other.client_ &&
         method_ == other.method_ && url_ == other.url_ && secret_ == other.secret_ &&
         content_length_ == other.content_length_ &&
         std::equal(headers_.begin(), headers_.end(), other.headers_.begin(), other.headers_.end(),
                    same);
}

HttpHeaders HttpRequest::headers() const {
  HttpHeaders out;
  for (const auto& h : headers_) out.add(h.name, h.value);
  return out;
}

// Must agree with what send puts in the transfer plan, since a signature may cover this number. A
// length given with the stream wins over a Content-Length header, here as there.
std::optional<std::uint64_t> HttpRequest::sent_content_length() const {
  if (const auto* stream = std::get_if<StreamBody>(&body_)) {
    return stream->length ? stream->length : content_length_;
  }
  if (const auto* memory = std::get_if<std::shared_ptr<const Bytes>>(&body_)) {
    return *memory ? (*memory)->size() : 0;
  }
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") return 0;
  return std::nullopt;
}

// ---- replies -----------------------------------------------------------------------------

HttpReply::HttpReply(HttpReply&&) noexcept = default;
// The transfer held so far is abandoned first, while this reply's client still keeps the
// connection pool alive; only then are the fields replaced. Without the self-assignment test,
// release would drop the very transfer that is to be kept.
HttpReply& HttpReply::operator=(HttpReply&& other) noexcept {
  if (this != &other) {
    release();
    transfer_ = std::move(other.transfer_);
    client_ = std::move(other.client_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
    url_ = std::move(other.url_);
    redirect_refused_ = other.redirect_refused_;
  }
  return *this;
}
HttpReply::~HttpReply() { release(); }

// Clearing the pointer makes a second call harmless, and leaves a reply that next_chunk reads as
// already ended.
void HttpReply::release() {
  if (transfer_) {
    transfer_->abandon();
    transfer_.reset();
  }
}

asio::awaitable<BodyPiece> HttpReply::next_chunk() {
  // An empty or moved-from reply reads as a body that has ended, not as a failure.
  if (!transfer_) co_return std::optional<Bytes>();
  auto piece = co_await transfer_->next_chunk();
  if (!piece) co_return std::unexpected(HttpError("error reading the reply body", piece.error()));
  co_return piece;
}

void HttpReply::recycle(Bytes&& spent) {
  if (transfer_) transfer_->recycle(std::move(spent));
}

// ---- redirect policies -------------------------------------------------------------------

RedirectPolicy RedirectPolicy::limited(std::size_t max_hops) {
  // The count is of redirects already followed: with a limit of 10, hops 0 to 9 are followed and
  // the eleventh redirect fails. A limit of 0 fails the first redirect, unlike none(), which
  // returns it as the reply.
  return custom([max_hops](const RedirectHop& hop) {
    if (hop.previous_hops >= max_hops) return RedirectDecision::fail("too many redirects");
    return RedirectDecision::follow();
  });
}

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy(); }

RedirectPolicy RedirectPolicy::custom(Rule rule) {
  RedirectPolicy policy;
  policy.rule_ = std::move(rule);
  return policy;
}

RedirectDecision RedirectPolicy::decide(const RedirectHop& hop) const {
  // An empty rule is how none() is expressed, and custom() with an empty function means the same.
  if (!rule_) return RedirectDecision::stop();
  return rule_(hop);
}

// ---- client ------------------------------------------------------------------------------

namespace {

// Only what is common to all transfers goes to the core. The redirect policy and clear_password_to
// stay behind, because the client applies those itself.
detail::EasySettings easy_settings(const HttpClientSettings& settings) {
  detail::EasySettings easy;
  easy.user_agent = settings.user_agent;
  easy.connect_timeout_seconds = static_cast<long>(settings.connect_timeout.count());
  if (settings.proxy) {
    easy.proxy_url = settings.proxy->url;
    easy.proxy_credentials = settings.proxy->credentials;
  }
  return easy;
}

// Whether a proxy on another computer carries the requests: "{scheme}://{host}:{port}".
bool proxy_elsewhere(const std::optional<HttpProxy>& proxy) {
  // An address that cannot be taken apart counts as a proxy elsewhere, which is the stricter
  // answer: loopback then loses its exemption in may_carry_credential.
  if (!proxy) return false;
  const AddressParts parts = cloud_split_address(proxy->url);
  if (!parts.has_scheme) return true;
  auto url = detail::parse_http_url("http://" + std::string(parts.rest));
  return !url || !detail::is_loopback_host(url->host);
}

}  // namespace

// The core and the proxy flag are made from settings_ after it has taken over the argument, so
// settings_ must stay declared ahead of them in the class.
HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)),
      core_(std::make_shared<detail::MultiCore>(easy_settings(settings_))),
      proxy_elsewhere_(proxy_elsewhere(settings_.proxy)) {}

bool HttpClient::may_carry_credential(std::string_view scheme, std::string_view host,
                                      std::uint16_t port) const {
  if (scheme == "https") return true;
  // A server the user names is asked about wherever it is, this computer too (a tunnel's far
  // end sends on in the clear): only a fixed service's local stand-in goes unasked.
  if (detail::is_loopback_host(host) && !proxy_elsewhere_ && !asks_before_plain_http_) {
    return true;
  }
  // What is left needs the user's consent, found by the exact host text and port: allowing port
  // 8080 of a host says nothing about its port 80.
  return plain_allowed(PlainHttpTarget{std::string(host), port});
}

bool HttpClient::plain_allowed(const PlainHttpTarget& target) const {
  std::lock_guard lock(plain_mutex_);
  return std::find(plain_allowed_.begin(), plain_allowed_.end(), target) != plain_allowed_.end();
}

// None when there is no proxy, when its password does not travel in the clear, or when the user
// has allowed it. Servers and proxies share one list of allowed targets.
std::optional<PlainHttpTarget> HttpClient::plain_proxy_target() const {
  if (!settings_.proxy || !settings_.proxy->clear_password_to) return std::nullopt;
  const PlainHttpTarget& proxy = *settings_.proxy->clear_password_to;
  if (plain_allowed(proxy)) return std::nullopt;
  return proxy;
}

std::optional<PlainHttpTarget> HttpClient::plain_http_target(const HttpRequest& request) const {
  // Without a credential any address will do, so the URL need not be parsed. One that does not
  // parse gives none below, as build_error reports it at the send.
  if (!request.carries_credential()) return std::nullopt;
  const auto& url = request.parsed_url();
  if (!url || may_carry_credential(url->scheme, url->host, url->port)) return std::nullopt;
  return PlainHttpTarget{url->host, url->port};
}

void HttpClient::allow_plain_http(PlainHttpTarget target) {
  // The search is written out because plain_allowed takes the same mutex, which is not recursive:
  // calling it from here would deadlock. A target allowed twice is stored once.
  std::lock_guard lock(plain_mutex_);
  if (std::find(plain_allowed_.begin(), plain_allowed_.end(), target) == plain_allowed_.end()) {
    plain_allowed_.push_back(std::move(target));
  }
}

HttpClient::~HttpClient() = default;

std::expected<HttpClientPtr, std::string> HttpClientBuilder::build() const {
  if (auto error = detail::check_cloud_tls()) return std::unexpected(*error);
  // The constructor is private, out of make_shared's reach, hence the plain new. The client must
  // be owned by a shared_ptr, because request and send call shared_from_this.
  return HttpClientPtr(new HttpClient(settings_));
}

// Takes the request by value, so that its parts live in the coroutine for as long as the send
// lasts. From the second turn of the loop on, method, headers, body, secret and url describe the
// redirected request, not the one the caller made.
asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::send(HttpRequest request) {
  if (auto error = request.build_error()) {
    co_return std::unexpected(HttpError("could not build the request", HttpError(*error)));
  }
  // The core is given the caller's executor before any transfer is started on it.
  core_->bind(co_await asio::this_coro::executor);

  // The proxy's password would go with the first byte: nothing leaves unless it may.
  if (auto proxy = plain_proxy_target()) {
    HttpError error(plain_proxy_refusal_text(*proxy));
    error.final = true;
    error.plain_http = true;
    co_return std::unexpected(std::move(error));
  }
  // A copy, because the parsed result is const and may be shared with a clone, while this one is
  // replaced at each redirect.
  detail::HttpUrl url = *request.parsed_url();
  std::string method = request.method_;
  std::vector<HttpRequest::Header> headers = std::move(request.headers_);
  HttpRequest::Body body = std::move(request.body_);
  const std::optional<std::uint64_t> stream_length = request.content_length_;
  const std::vector<std::string> hidden = std::move(request.log_hidden_);
  // The mask points at the hidden list, which therefore has to outlive each message built with it.
  const detail::LogMask mask{&hidden, request.log_whole_path_};
  bool secret = request.secret_;
  std::size_t hops = 0;

  for (;;) {
    // Worked out anew for each hop, since a redirect can drop the sensitive headers or the secret
    // mark and can lead to an address with other rules.
    const bool carries =
        secret || std::any_of(headers.begin(), headers.end(),
                              [](const HttpRequest::Header& h) { return h.sensitive; });
    if (carries && !may_carry_credential(url.scheme, url.host, url.port)) {
      HttpError error(plain_http_refusal_text(url.host));
      error.final = true;
      error.plain_http = true;
      co_return std::unexpected(std::move(error));
    }
    detail::TransferPlan plan;
    plan.method = method;
    plan.url = url.text;
    bool has_type = false;
    for (const auto& h : headers) {
      if (core::ascii_iequals(h.name, "Content-Type")) has_type = true;
      // In libcurl's header lines "Name:" removes a header, so one with an empty value has to be
      // written "Name;" to be sent at all.
      plan.header_lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Suppresses the "Expect: 100-continue" that libcurl may add to larger bodies, which would
    // hold the body back until the server answers or a wait runs out.
    plan.header_lines.emplace_back("Expect:");
    const bool sends_body = !std::holds_alternative<std::monostate>(body) || method == "POST" ||
                            method == "PUT" || method == "PATCH";
    // Stops libcurl from labelling the body with its default form type when the caller named none.
    if (sends_body && !has_type) plan.header_lines.emplace_back("Content-Type:");
    const bool streamed = std::holds_alternative<HttpRequest::StreamBody>(body);
    if (auto* memory = std::get_if<std::shared_ptr<const Bytes>>(&body)) {
      plan.memory_body = *memory;
    } else if (auto* stream = std::get_if<HttpRequest::StreamBody>(&body)) {
      const auto length = stream->length ? stream->length : stream_length;
      // A short stream is read whole before the transfer starts, so its failure is reported with
      // nothing sent. A length of 65535 takes this way and 65536 is streamed, as is a body of
      // unknown length.
      if (length && *length < kBodyWithHead) {
        auto whole = co_await read_short_body(*stream->stream, *length);
        stream->stream.reset();
        if (!whole) {
          co_return std::unexpected(HttpError(
              fmt::format("error sending request to {}", detail::loggable_url(url.text, mask)),
              std::move(whole.error())));
        }
        plan.memory_body = std::move(*whole);
      } else {
        plan.stream_body = std::move(stream->stream);
        plan.stream_length = length;
        // A body with no known length needs chunked coding for the server to find its end; for
        // methods other than PUT the header line is added here.
        if (!plan.stream_length && method != "PUT") {
          plan.header_lines.emplace_back("Transfer-Encoding: chunked");
        }
      }
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An explicit empty body makes these methods state a length of 0, as sent_content_length
      // says they do.
      plan.memory_body = std::make_shared<const Bytes>();
    }

    HttpReply reply;
    // The reply owns a reference to the client, so its body can still be read after the caller has
    // let go of the client.
    reply.client_ = shared_from_this();
    reply.transfer_ = core_->start(std::move(plan));
    co_await reply.transfer_->wait_head();
    auto head = reply.transfer_->take_head();
    if (!head) {
      HttpError error(
          fmt::format("error sending request to {}", detail::loggable_url(url.text, mask)),
          head.error());
      // Callers look at the outer error only, so the flags are carried up from the cause that set
      // them.
      error.final = head.error().final;
      error.untrusted_certificate = head.error().untrusted_certificate;
      co_return std::unexpected(std::move(error));
    }
    reply.status_ = head->status;
    reply.headers_ = std::move(head->headers);
    reply.url_ = url.text;
    reply.content_length_ = announced_length(method, reply.status_, reply.headers_);

    if (!is_redirect_status(reply.status_) || settings_.redirect.follows_nothing()) {
      co_return reply;
    }
    // A redirect whose target is missing or cannot be read is no error: the caller gets the
    // redirect reply itself, with its body still readable.
    auto location = reply.headers_.get("Location");
    if (!location) co_return reply;
    auto target_text = detail::resolve_location(url.text, *location);
    if (!target_text) co_return reply;
    auto target = detail::parse_http_url(*target_text);
    if (!target) co_return reply;
    // Checked ahead of the policy, so that no custom rule can lead a request from https down to
    // plain HTTP. The flag lets the caller tell this case from an ordinary redirect reply.
    if (url.scheme == "https" && target->scheme != "https") {
      reply.redirect_refused_ = true;
      co_return reply;
    }
    // A POST answered with 302 goes on as a GET without a body, whereas a PUT answered with 302,
    // or any method with 307 or 308, is repeated as it was. A HEAD stays a HEAD even after 303.
    const bool to_get = (reply.status_ == 303 && method != "HEAD") ||
                        ((reply.status_ == 301 || reply.status_ == 302) && method == "POST");
    // A streamed body has been used up: only a redirect that drops the body can be followed.
    if (streamed && !to_get) co_return reply;
    // A body marked secret is a credential that cannot be dropped: it never follows a redirect
    // to another origin.
    if (secret && !to_get && !url.same_origin(*target)) co_return reply;

    // The rule sees both addresses in their loggable form, so it can judge by host and path but
    // not by a query. The hop count does not yet include the redirect being decided.
    auto decision = settings_.redirect.decide(RedirectHop{
        reply.status_, detail::loggable_url(url.text, mask),
        detail::loggable_url(target->text, mask), hops, method, url.same_origin(*target)});
    if (decision.action == RedirectDecision::Action::Stop) co_return reply;
    if (decision.action == RedirectDecision::Action::Fail) {
      HttpError error(
          fmt::format("error following redirect for {}", detail::loggable_url(url.text, mask)),
          HttpError(decision.error));
      error.final = true;
      co_return std::unexpected(std::move(error));
    }

    // Follow: the redirect reply is dropped unread.
    reply = HttpReply();
    ++hops;
    if (to_get) {
      method = "GET";
      body = HttpRequest::Body();
      // What the request marked secret was its URL or its body: neither is sent again.
      secret = false;
      // Headers that describe the body go with it; a GET sent with them would announce a body that
      // is not there.
      std::erase_if(headers, [](const HttpRequest::Header& h) {
        return core::ascii_iequals(h.name, "Content-Type") ||
               core::ascii_iequals(h.name, "Transfer-Encoding");
      });
    }
    // The removal is lasting: if a later hop leads back to the first origin, the credentials are
    // not put back. Host goes too, because it names the server being left.
    if (!url.same_origin(*target)) {
      std::erase_if(headers, [](const HttpRequest::Header& h) {
        return h.sensitive || core::ascii_iequals(h.name, "Host");
      });
    }
    url = std::move(*target);
  }
}

// ---- credentials in the clear ------------------------------------------------------------

std::string plain_http_refusal_text(std::string_view host) {
  return fmt::format(
      "The connection to {} is plain HTTP, which would send the sign-in in the clear: use an "
      "https:// address (plain HTTP is only used for a server on this computer).",
      host);
}

std::string plain_proxy_refusal_text(const PlainHttpTarget& proxy) {
  return fmt::format(
      "The proxy {} would get its password in the clear, and going on without encryption was "
      "not agreed to.",
      format_proxy_target(proxy.host, proxy.port));
}

// Judges the address alone: neither consent given through allow_plain_http nor a proxy in between
// enters into it.
std::optional<std::string> plain_http_refusal(std::string_view url) {
  auto parsed = detail::parse_http_url(url);
  if (!parsed || parsed->scheme != "http" || detail::is_loopback_host(parsed->host)) {
    return std::nullopt;
  }
  return plain_http_refusal_text(parsed->host);
}

// ---- building the cloud client -----------------------------------------------------------

std::expected<HttpClientBuilder, std::string> cloud_http_client_builder(
    const core::Options& options, const core::Server& site) {
  if (auto error = detail::check_cloud_tls()) return std::unexpected(*error);
  HttpClientSettings settings;
  settings.user_agent = std::string(kCloudUserAgent);
  const std::int64_t timeout = core::options_get_int(options, core::OptionId::Timeout);
  // Values below 6, zero and negative ones included, give 5 seconds; 6 and above are taken as they
  // are.
  settings.connect_timeout = std::chrono::seconds(timeout >= 6 ? timeout : 5);

  auto proxy = load_proxy_settings(options, site.bypass_proxy);
  if (!proxy) return HttpClientBuilder(std::move(settings));
  std::string_view scheme = "http";
  // These two libcurl schemes leave the lookup of the server's name to the proxy, so it need not
  // resolve on this computer.
  if (proxy->kind == ProxyKind::Socks5) scheme = "socks5h";
  if (proxy->kind == ProxyKind::Socks4) scheme = "socks4a";
  std::string url = fmt::format("{}://{}:{}", scheme, proxy->host, proxy->port);
  // The proxy address must stand in a URL as it is (an IPv6 address needs its brackets).
  auto checked = detail::parse_http_url("http" + url.substr(scheme.size()));
  // The parser gives the host in lower case, so the configured one is lowered before the two are
  // compared; otherwise "Proxy.Example" would be refused.
  std::string host_lower = proxy->host;
  for (char& c : host_lower) c = core::ascii_lower(c);
  if (!checked) return std::unexpected("invalid proxy URL: " + checked.error());
  // Catches a host that parses but means something else within a URL: "a/b" would be read as the
  // host "a" with a path. The path must be the bare "/", and neither a query nor a fragment may
  // appear.
  if (checked->host != host_lower || checked->path != "/" ||
      checked->text.find_first_of("?#") != std::string::npos) {
    return std::unexpected(std::string("invalid proxy URL: the host is not valid in a URL"));
  }
  HttpProxy http_proxy;
  http_proxy.url = std::move(url);
  // Without a user name no credentials are passed on, even if a password is set.
  if (!proxy->user.empty()) http_proxy.credentials.emplace(proxy->user, proxy->password);
  if (proxy_sends_password(*proxy)) {
    // Names the target that plain_proxy_target reports; send refuses to start until it has been
    // allowed.
    http_proxy.clear_password_to = PlainHttpTarget{proxy->host, proxy->port};
  }
  settings.proxy = std::move(http_proxy);
  return HttpClientBuilder(std::move(settings));
}

// For callers content with the default redirect policy; one that needs its own must set it on the
// builder, as a built client offers no way to change it.
std::expected<HttpClientPtr, std::string> cloud_build_http_client(const core::Options& options,
                                                                  const core::Server& site) {
  auto builder = cloud_http_client_builder(options, site);
  if (!builder) return std::unexpected(builder.error());
  return builder->build();
}

}  // namespace quillon::engine::cloud
