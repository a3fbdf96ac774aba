/*
 * Sends HTTP requests for cloud commands and turns what comes back into a reply or a command
 * result. cloud_send_request enters a retry loop that clones the request, gives one copy to
 * send_attempt and sleeps before the next try; cloud_send_checked then passes the final reply to
 * cloud_check_status. An attempt has three outcomes: an error that ends the loop, an empty
 * optional that permits another try, or a reply. A request can also be started ahead of time as an
 * EarlyReply, which the first attempt picks up. Process-wide state is the retry wait scale and the
 * set of hosts already warned about.
 */
#include "engine/cloud/request.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/async.hpp"
#include "engine/channel.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/retry_notice.hpp"
#include "engine/deadline.hpp"
#include "engine/net/proxy.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;

namespace {
// Shared by the whole process, and atomic so that it can be set while other threads read it.
std::atomic<double> g_retry_wait_scale{1.0};
}  // namespace

void set_retry_wait_scale(double scale) { g_retry_wait_scale.store(scale); }
double retry_wait_scale() { return g_retry_wait_scale.load(); }

// Reads the header's form in seconds, such as "120"; none sends the caller on to its next rule for
// the wait.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  // One control character or non-ASCII byte rejects the whole value. The tab is exempt because it
  // is trimmed below. As unsigned char, bytes from 0x80 up compare as large and not as negative.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return core::parse_decimal_u64(value, core::DecimalSign::PlusAllowed);
}

namespace {

// Counts the tries after the first, so a request is sent at most four times.
constexpr unsigned kMaxRetries = 3;
// Limits how long a server can hold up a command: a Retry-After of 3600 waits 30 seconds.
constexpr std::uint64_t kMaxRetryAfterSeconds = 30;
// The excerpt of an error body: 500 characters, which never take more than 2000 bytes; a
// character cut at the end of the bytes read cannot reach into the first 500.
constexpr std::size_t kExcerptChars = 500;
// Comes to 2004 bytes: 500 characters of four bytes each, and one more.
constexpr std::size_t kExcerptBytes = 4 * kExcerptChars + 4;

// Other server errors, such as 501, are returned at once.
bool retried_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The wait before retrying a reply that asks for it, by the first rule that applies.
std::chrono::nanoseconds reply_retry_wait(const HttpReply& reply, unsigned attempt,
                                          std::optional<std::chrono::nanoseconds> rate_limit_wait) {
  // The server's own wait comes first, for each retried status. A value that cannot be read falls
  // through to the rules below, and 0 means no wait.
  if (auto value = reply.header("Retry-After")) {
    if (auto seconds = parse_retry_after(*value)) {
      return std::chrono::seconds(std::min(*seconds, kMaxRetryAfterSeconds));
    }
  }
  // The service's own wait applies to 429 alone; a 503 uses the doubling wait.
  if (reply.status() == 429 && rate_limit_wait) return *rate_limit_wait;
  // Attempts 0, 1 and 2 wait 1, 2 and 4 seconds.
  return std::chrono::seconds(1u << attempt);
}

// Reads up to `limit` bytes of the body (all of it when it is shorter); the rest is left.
asio::awaitable<std::expected<Bytes, HttpError>> read_body_prefix(HttpReply& reply,
                                                                  std::size_t limit) {
  Bytes out;
  // The limit is tested between pieces and a piece is added whole, so the result can be longer
  // than the limit; callers cut the text themselves.
  while (out.size() < limit) {
    auto piece = co_await reply.next_chunk();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  co_return out;
}

// Decodes one UTF-8 scalar value at `pos` of well-formed text.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  // Taken as unsigned, since the range tests below would fail for a negative char.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // The first byte tells the length: from 0xf0 four bytes, from 0xe0 three, otherwise two. This
  // relies on the text being well formed, as a stray continuation byte would count as two.
  length = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  // The shift leaves the payload bits of the first byte. For E2 80 83 the mask is 0x0f, giving 2;
  // the two following bytes add six bits each and make 0x2003.
  char32_t value = b0 & (0x7f >> length);
  // The bound on the text's size keeps a character cut off at the end from being read past it.
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  }
  return value;
}

// Zero-width space, U+200B, lies just outside the range and is not trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The first `count` characters of well-formed UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    std::size_t length = 0;
    decode_at(text, pos, length);
    pos += length;
  }
  // The last step can go past the end when a character is cut off, so the position is limited to
  // the text's size.
  return text.substr(0, std::min(pos, text.size()));
}

// Removes Unicode white space from both ends of well-formed UTF-8 text.
// The text of a page as one line: markup left out, white space runs made one space.
std::string page_text(std::string_view html) {
  std::string out;
  // Text between tags is kept, whatever the tag, while an unclosed "<" drops the rest. "<p>Sign
  // in<br>here</p>" becomes "Sign in here".
  bool in_tag = false;
  bool space = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
      // A tag counts as white space, so that words parted only by markup do not run together.
      space = true;
      continue;
    }
    if (in_tag) {
      in_tag = c != '>';
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    // The space is written just before the next visible character, so none appears at the start or
    // the end.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Returns a view into `text`, empty when it is all white space. The text must be well-formed UTF-8
// for both loops to land on character starts.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes (10xxxxxx) to the first byte of the last character, as
    // decoding must start there.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

void cloud_log_error(const CommandContext& ctx, std::string text) {
  send_log(ctx, LogKind::Error, std::move(text));
}

std::string cloud_loggable_url(std::string_view url) { return detail::loggable_url(url); }

namespace {

// Warns once per host for the life of the process, whatever the port or session. An address that
// could not be parsed is passed over.
void warn_plain_http(const CommandContext& ctx,
                     const std::expected<detail::HttpUrl, std::string>& parsed) {
  if (!parsed || parsed->scheme != "http") return;
  const std::string& host = parsed->host;
  // Traffic to the own machine does not cross a network, so it needs no warning.
  if (detail::is_loopback_host(host)) return;
  // Shared by all sessions, hence the mutex around the set.
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    // The inner block ends the lock before the message is sent, so logging does not hold up other
    // threads.
    std::lock_guard lock(mutex);
    if (!warned.insert(host).second) return;
  }
  send_log(ctx, LogKind::Error,
           fmt::format("Warning: the connection to {} is plain HTTP, so your password and files "
                       "travel as plain text",
                       host));
}

}  // namespace

void cloud_warn_plain_http(const CommandContext& ctx, std::string_view url) {
  warn_plain_http(ctx, detail::parse_http_url(url));
}

namespace {

// A request that would carry a credential in the clear: refused, unless the client's protocol
// has a plain-HTTP form for the user's own server and the user agrees to go on without
// encryption (the question FTP without TLS asks, with the same exception in the trust store).
asio::awaitable<CommandResult> allow_plain_http(const CommandContext& ctx, HttpClient& client,
                                                PlainHttpTarget target) {
  // A client that does not ask is refused without a question. FailedFinal marks this as a result
  // that another try would not change.
  if (!client.asks_before_plain_http()) {
    cloud_log_error(ctx, plain_http_refusal_text(target.host));
    co_return CommandResult::FailedFinal;
  }
  // Bit 0: no sentence about FTP's TLS.
  const auto choice = co_await ask_unencrypted(ctx, target.host, target.port, 1);
  // No answer is treated as a cancelled command and logs nothing; a declined question is a final
  // failure with a message.
  if (choice == UnencryptedChoice::Unanswered) co_return CommandResult::Cancelled;
  if (choice == UnencryptedChoice::Declined) {
    cloud_log_error(ctx, "Unencrypted connection declined, so the connection was closed.");
    co_return CommandResult::FailedFinal;
  }
  // The agreement is stored in the client before send_attempt goes on to send through it.
  client.allow_plain_http(std::move(target));
  co_return CommandResult::Ok;
}

// A proxy that would get its password in the clear: every client asks, whatever its service,
// since the proxy is the user's own setting. A yes holds as it does for a server.
asio::awaitable<CommandResult> allow_plain_proxy(const CommandContext& ctx, HttpClient& client,
                                                 PlainHttpTarget proxy) {
  // Bit 0: no sentence about FTP's TLS.
  const auto choice = co_await ask_unencrypted(ctx, proxy.host, proxy.port, 1);
  if (choice == UnencryptedChoice::Unanswered) co_return CommandResult::Cancelled;
  if (choice == UnencryptedChoice::Declined) {
    // The message names the proxy and its port, since the user may take the question to be about
    // the server.
    cloud_log_error(ctx, proxy_password_declined_text(proxy.host, proxy.port));
    co_return CommandResult::FailedFinal;
  }
  client.allow_plain_http(std::move(proxy));
  co_return CommandResult::Ok;
}

}  // namespace

// One request that runs ahead of the command that will use it. start() launches it and passes its
// outcome through a channel, reply() waits for that outcome. start() must come first, and reply()
// can deliver once, as it moves the outcome out. Destroying the object before the outcome was
// delivered cancels the request.
class EarlyReply {
 public:
  using Outcome = std::expected<HttpReply, HttpError>;

  explicit EarlyReply(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~EarlyReply() {
    // Unheard, the request is abandoned; the signal is raised where the request runs.
    if (!heard_) {
      // The handler holds its own reference to the signal, which must still exist when the posted
      // call runs after this object is gone.
      asio::post(executor_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::all); });
    }
  }
  EarlyReply(const EarlyReply&) = delete;
  EarlyReply& operator=(const EarlyReply&) = delete;

  void start(HttpRequest request) {
    auto [sender, receiver] = make_channel<Outcome>();
    receiver_ = std::move(receiver);
    // Fetched first, because the request is moved away in the call below.
    HttpClientPtr client = request.client();
    asio::co_spawn(executor_, client->send(std::move(request)),
                   asio::bind_cancellation_slot(
                       cancel_->slot(), [sender = std::move(sender), cancel = cancel_](
                                            std::exception_ptr error, Outcome outcome) mutable {
                         // An exception from the send becomes an ordinary error, so the waiting
                         // side gets an outcome either way. The result of sending is ignored,
                         // since the receiver may already be gone.
                         if (error) outcome = std::unexpected(HttpError(std::string(kAbandoned)));
                         (void)sender.send(std::move(outcome));
                       }));
  }

  asio::awaitable<Outcome> reply() {
    auto outcome = co_await async_receive(receiver_);
    // An empty receive means the sender went away without an outcome.
    if (!outcome) co_return std::unexpected(HttpError(std::string(kAbandoned)));
    // Set after the outcome has arrived. A wait that is cancelled or times out leaves it false,
    // and the destructor then cancels the request.
    heard_ = true;
    co_return std::move(*outcome);
  }

 private:
  static constexpr std::string_view kAbandoned = "the request was abandoned";

  asio::any_io_executor executor_;
  // Held by the request's completion too: its slot stays valid while the request runs.
  std::shared_ptr<asio::cancellation_signal> cancel_ =
      std::make_shared<asio::cancellation_signal>();
  Receiver<Outcome> receiver_;
  // True once reply() has delivered; the destructor reads it to decide whether to cancel.
  bool heard_ = false;
};

// Gives nullptr when the request cannot go ahead of its turn: it was built wrongly, or it needs
// the user's consent to an unencrypted connection, which send_attempt asks for. cloud_send_request
// takes that nullptr as a plain send.
asio::awaitable<EarlyReplyPtr> cloud_send_early(const HttpRequest& request) {
  if (request.build_error() || request.client()->plain_proxy_target() ||
      request.client()->plain_http_target(request)) {
    co_return nullptr;
  }
  auto copy = request.try_clone();
  // A copy is sent because the caller still needs the original for cloud_send_request, which logs
  // it and may retry it.
  if (!copy) co_return nullptr;
  auto early = std::make_shared<EarlyReply>(co_await asio::this_coro::executor);
  early->start(std::move(*copy));
  co_return early;
}

// An unexpected result ends the retry loop, an empty optional asks it for another try, and a reply
// is returned whatever its status.
asio::awaitable<CloudResult<std::optional<HttpReply>>> send_attempt(const CommandContext& ctx,
                                                                    HttpRequest request,
                                                                    EarlyReplyPtr early) {
  if (auto error = request.build_error()) {
    send_log(ctx, LogKind::Error, fmt::format("Could not build the request: {}", *error));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Kept in a local, as the request is moved into the send further down.
  HttpClientPtr client = request.client();
  // Proxy and server are asked about separately, and both answers must be in before anything is
  // logged or sent.
  if (auto proxy = client->plain_proxy_target()) {
    const CommandResult allowed = co_await allow_plain_proxy(ctx, *client, std::move(*proxy));
    if (allowed != CommandResult::Ok) co_return std::unexpected(allowed);
  }
  if (auto target = client->plain_http_target(request)) {
    const CommandResult allowed = co_await allow_plain_http(ctx, *client, std::move(*target));
    if (allowed != CommandResult::Ok) co_return std::unexpected(allowed);
  }
  // Written when the attempt begins, also for an early request that is already under way.
  send_log(ctx, LogKind::Command, fmt::format("{} {}", request.method(), request.loggable_url()));
  warn_plain_http(ctx, request.parsed_url());

  std::optional<EarlyReply::Outcome> outcome;
  // With an early reply the request passed in is not sent; it served the checks and the log line
  // above.
  if (early) {
    outcome = co_await run_with_idle_timeout(ctx, early->reply());
  } else {
    outcome = co_await run_with_idle_timeout(ctx, client->send(std::move(request)));
  }
  // An idle wait that ran out is not retried, unlike a failed connection below: it ends the loop
  // with TimedOut.
  if (!outcome) {
    co_return std::unexpected(cancel_requested(ctx) ? CommandResult::Cancelled
                                                    : CommandResult::TimedOut);
  }
  // Three kinds of failure end here as final, since repeating the same request would meet them
  // again. The others fall through to the empty optional.
  if (!*outcome) {
    if (outcome->error().untrusted_certificate) {
      // No retry can mend it, and the window raises no certificate question for these
      // services: the system's trust store decides.
      send_log(ctx, LogKind::Error,
               fmt::format("The server's certificate is not trusted ({}). The system's trust "
                           "store decides which certificates are trusted: add the certificate "
                           "of a private CA to the file SSL_CERT_FILE names or the folder "
                           "SSL_CERT_DIR names.",
                           error_chain_text(outcome->error())));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    if (outcome->error().plain_http) {
      send_log(ctx, LogKind::Error, outcome->error().text);
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    send_log(ctx, LogKind::Error,
             fmt::format("The request failed: {}", error_chain_text(outcome->error())));
    // Comes after the general message, so a redirect loop writes two lines: the error itself and
    // why no retry follows.
    if (outcome->error().final) {
      send_log(ctx, LogKind::Error,
               "The server keeps redirecting the request; it was not sent again");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    co_return std::optional<HttpReply>();
  }
  HttpReply reply = std::move(**outcome);
  auto reason = http_status_reason(reply.status());
  send_log(ctx, LogKind::Reply,
           fmt::format("{} {}", reply.status(), reason ? *reason : std::string_view()));
  // The refused redirect is just reported; the reply is still returned with its own status.
  if (reply.redirect_refused()) {
    send_log(ctx, LogKind::Status,
             "The server redirected from HTTPS to plain HTTP; the redirect was not followed");
  }
  co_return std::optional<HttpReply>(std::move(reply));
}

bool is_retried_status(std::uint16_t status) { return retried_status(status); }

namespace {

// Retries failed connections and the statuses of retried_status. If every try fails to connect,
// the waits are 1, 2 and 4 seconds, and the fourth failure gives TimedOut.
asio::awaitable<CloudResult<HttpReply>> send_with_retries(
    const CommandContext& ctx, HttpRequest request,
    std::optional<std::chrono::nanoseconds> rate_limit_wait, EarlyReplyPtr early) {
  unsigned attempt = 0;
  HttpRequest current = std::move(request);
  for (;;) {
    // Cloned before the send, which uses the request up. A request that cannot be cloned gets a
    // single try.
    std::optional<HttpRequest> copy = current.try_clone();
    // The exchange leaves nullptr behind, so the early reply serves the first attempt and later
    // ones send anew.
    auto sent = co_await send_attempt(ctx, std::move(current), std::exchange(early, nullptr));
    if (!sent) co_return std::unexpected(sent.error());
    std::optional<HttpReply> reply = std::move(*sent);

    std::chrono::nanoseconds wait{};
    if (!reply) {
      wait = std::chrono::seconds(1u << attempt);
    } else {
      // Other statuses, 404 included, are returned as a success here; judging them is left to
      // cloud_check_status.
      if (!retried_status(reply->status())) co_return std::move(*reply);
      wait = reply_retry_wait(*reply, attempt, rate_limit_wait);
    }

    ++attempt;
    // The counter was just raised, so it reaches 4 after the fourth send. If a reply is at hand it
    // is returned with its error status, so that the caller can report the server's own words.
    if (attempt > kMaxRetries || !copy) {
      if (!reply) co_return std::unexpected(CommandResult::TimedOut);
      co_return std::move(*reply);
    }
    send_log(ctx, LogKind::Status, cloud_retry_notice(wait));
    // Released before the sleep, so the old reply is not held through the wait.
    reply.reset();  // dropped unread
    const bool slept = co_await cloud_retry_sleep(ctx, wait);
    if (!slept) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
    current = std::move(*copy);
  }
}

}  // namespace

asio::awaitable<CloudResult<HttpReply>> cloud_send_request(
    const CommandContext& ctx, HttpRequest request,
    std::optional<std::chrono::nanoseconds> rate_limit_wait) {
  co_return co_await send_with_retries(ctx, std::move(request), rate_limit_wait, nullptr);
}

asio::awaitable<CloudResult<HttpReply>> cloud_send_request(const CommandContext& ctx,
                                                           HttpRequest request,
                                                           EarlyReplyPtr early) {
  // No rate limit wait can be given with an early reply; a 429 then follows Retry-After or the
  // doubling wait.
  co_return co_await send_with_retries(ctx, std::move(request), std::nullopt, std::move(early));
}

// For callers with a retry loop of their own. `attempt` counts from 0, and without a Retry-After
// it must stay below 32 for the shift.
std::chrono::nanoseconds cloud_retry_wait(const HttpReply& reply, unsigned attempt) {
  return reply_retry_wait(reply, attempt, std::nullopt);
}

asio::awaitable<bool> cloud_retry_sleep(const CommandContext& ctx, std::chrono::nanoseconds wait) {
  co_return co_await cloud_wait(ctx, wait);
}

asio::awaitable<CloudResult<HttpReply>> cloud_check_status(HttpReply reply,
                                                           const CommandContext& ctx) {
  const std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) co_return std::move(reply);

  std::string text;
  // A body that cannot be read in time, or at all, leaves the text empty; the status is still
  // reported and decides the result.
  auto read = co_await run_with_idle_timeout(ctx, read_body_prefix(reply, kExcerptBytes));
  if (read && *read) {
    const Bytes& bytes = **read;
    text = core::utf8_repair(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Both this view and the one below it point into `text`, which must stay unchanged until the
  // messages are written.
  std::string_view excerpt = trim_unicode(first_chars(text, kExcerptChars));
  auto reason = http_status_reason(status);
  const std::string_view reason_text = reason ? *reason : std::string_view("<unknown status code>");
  const auto content_type = reply.header("Content-Type");
  // Any one sign is enough: "html" in the content type, a leading "<", or a line break in the
  // excerpt. JSON printed over several lines therefore also goes to the log as a page.
  const bool page =
      (content_type && core::ascii_lower(*content_type).find("html") != std::string::npos) ||
      excerpt.starts_with('<') || excerpt.find('\n') != std::string_view::npos;
  if (page) {
    // A web page (a sign-in form, an error page) is no sentence: its text goes to the log as
    // the reply's, and the error says what the status means.
    send_log(ctx, LogKind::Reply, fmt::format("The server's page: {}", page_text(excerpt)));
    cloud_log_error(
        ctx, fmt::format("The server returned {} {}{}", status, reason_text,
                         status == 401 ? ": the user name or password was not accepted" : ""));
  } else {
    cloud_log_error(ctx,
                    fmt::format("The server returned {} {}{}{}", status, reason_text,
                                first_chars(text, kExcerptChars).empty() ? "" : ": ", excerpt));
  }
  // 401 and 403 are final, since the same credentials would be refused again. 429 and all 5xx give
  // TimedOut, as a failed connection does. The rest, such as 404 or an unfollowed redirect, give
  // Failed.
  if (status == 401 || status == 403) co_return std::unexpected(CommandResult::FailedFinal);
  if (status == 429 || (status >= 500 && status <= 599)) {
    co_return std::unexpected(CommandResult::TimedOut);
  }
  co_return std::unexpected(CommandResult::Failed);
}

asio::awaitable<CloudResult<HttpReply>> cloud_send_checked(const CommandContext& ctx,
                                                           HttpRequest request) {
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

// For a reply the caller has already judged to be a failure: a 2xx status, which passes the check
// and logs nothing, still gives Failed.
asio::awaitable<CommandResult> cloud_status_failure(HttpReply reply, const CommandContext& ctx) {
  auto checked = co_await cloud_check_status(std::move(reply), ctx);
  co_return checked ? CommandResult::Failed : checked.error();
}

// The views point to string literals, so they stay valid for the whole run.
std::optional<std::string_view> http_status_reason(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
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
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // A code outside the table, such as 306 or 599, has no text; cloud_check_status then writes a
    // placeholder and send_attempt logs the bare number.
    default:
      return std::nullopt;
  }
}

}  // namespace quillon::engine::cloud
