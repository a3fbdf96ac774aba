/*
 * Gets an OAuth access token for a cloud sign-in, trying the cheapest way first: the stored token,
 * then its refresh token, then the browser. The browser way listens on the loopback port before it
 * opens the authorization page, waits for a redirect that carries the expected state, and
 * exchanges the code together with the PKCE verifier. Refresh and code exchange share one token
 * request, which checks the address and turns the reply's lifetime into an expiry text. Browser
 * connections run on a strand and share a mutex-guarded record with the waiting sign-in.
 */
#include "engine/cloud/oauth.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/json_record.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/deadline.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace quillon::engine::cloud {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Errors come back as values in a tuple, not as exceptions. The `||` waits below depend on it: an
// operation that throws doesn't end such a wait, while one that returns its error does.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// --- Token JSON --------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) { out += json_text(text); }

// --- Expiry ------------------------------------------------------------------------------

// Lifetimes beyond this are cut to it: far beyond any service's, and always representable.
constexpr std::int64_t kMaxLifetimeSeconds = 100ll * 366 * 24 * 3600;

// Accepts the lifetime as a JSON integer or as a decimal string, so 3600 and "3600" give the same
// result. Anything else, a fraction for instance, counts as no lifetime, and the token then gets
// an empty expiry.
std::optional<std::int64_t> lifetime_of(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("expires_in");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below and make a
    // fresh token look long expired.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (it->is_string()) return core::parse_decimal_i64(it->get_ref<const std::string&>());
  return std::nullopt;
}

// A member that is absent, null or not a string reads as empty, so callers test for emptiness and
// never meet a JSON type error.
std::string member_text(const json& reply, const char* name) {
  if (!reply.is_object()) return {};
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// --- Browser sign-in ---------------------------------------------------------------------

std::string page_reply(std::string_view message) {
  const std::string body =
      fmt::format("<!doctype html><html><body><p>{}</p></body></html>", message);
  // Content-Length is the body's size in bytes. The connection stays open after a matching
  // request, so the browser needs this length to know that the page is complete.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kCompletePage =
    "Sign-in complete. You can close this window and return to Quillon.";
constexpr std::string_view kRefusedPage = "Sign-in was refused. You can close this window.";

// With a repeated name the first value wins. The pointer leads into `pairs` and is valid only
// while that vector lives unchanged.
const std::string* first_value(const FormPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A set `open_browser` callback replaces the desktop's default program. The launch result is
// dropped because the caller has already logged the address, which the user can visit by hand.
void open_in_browser(const SignInSettings& settings, const std::string& url) {
  if (settings.open_browser) {
    settings.open_browser(url);
    return;
  }
  const auto command = platform::open_with_default_program_command(url);
  (void)platform::system_process_launcher().start(command);
}

// What one browser connection brought.
struct BrowserAnswer {
  enum class Kind : std::uint8_t { Ignored, Code, Refused } kind = Kind::Ignored;
  std::string value;  // the code, or the refusal's detail
};

// The connections of one browser sign-in, answered side by side: a connection that sends
// nothing (browsers open such ahead of time) or that a local process holds open waits out its
// own read limit without delaying the others. The first code or refusal is kept in `answer`,
// and `wake` tells the sign-in to look; every connection still open is closed when the
// sign-in ends.
struct BrowserConnections {
  explicit BrowserConnections(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Guards `answer`, `open` and `ended`, which the waiting sign-in and the connections' strand
  // both touch. It is held for short steps and not across a co_await.
  std::mutex mutex;
  std::optional<BrowserAnswer> answer;
  std::vector<std::shared_ptr<tcp::socket>> open;
  // Set by close_all. A connection whose reading finishes after that closes itself and leaves no
  // answer.
  bool ended = false;

  std::optional<BrowserAnswer> take_answer() {
    std::lock_guard lock(mutex);
    // The exchange empties the slot under the lock, so an answer is handed out once.
    return std::exchange(answer, std::nullopt);
  }
  // Closing a socket makes its pending read fail, which ends the coroutine serving it. That
  // coroutine holds its own shared_ptr, so clearing the list doesn't destroy a socket still in
  // use.
  void close_all() {
    std::lock_guard lock(mutex);
    ended = true;
    for (auto& socket : open) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    open.clear();
  }
  // Closes the connection held longest; its read ends, and so does its answer.
  void close_oldest() {
    std::lock_guard lock(mutex);
    // The call is posted and runs later, when the connections counted by the poster may already be
    // gone.
    if (open.empty()) return;
    boost::system::error_code ignored;
    open.front()->close(ignored);
    open.erase(open.begin());
  }
  std::size_t held() {
    std::lock_guard lock(mutex);
    return open.size();
  }
};

// Connections held at once: a browser opens one or two. Local processes may open many more and
// leave them idle; the oldest then goes, so that the redirect always finds room and the
// program's descriptors are not used up.
constexpr std::size_t kMaxBrowserConnections = 16;
// A refused accept is not retried at once, so that the loop never spins on a connection it
// cannot take: briefly while a held connection gives its descriptor back, longer when none can.
constexpr auto kGiveBackPause = std::chrono::milliseconds(2);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// These errors say that the process or the system lacks resources, a state that closing a held
// connection can relieve. Other accept errors just lead to the longer pause.
bool out_of_descriptors(const boost::system::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::no_buffer_space ||
         error == boost::system::errc::not_enough_memory;
}

// Reads once (within the read limit) and answers the connection. A matching request leaves
// the connection open until the sign-in ends.
asio::awaitable<BrowserAnswer> answer_browser(tcp::socket& socket, const std::string& state,
                                              std::chrono::steady_clock::duration read_timeout) {
  using namespace asio::experimental::awaitable_operators;
  // The request line has to arrive within this single read of up to 8192 bytes. Headers that
  // follow it aren't needed.
  std::string buffer(8192, '\0');
  asio::steady_timer limit(socket.get_executor(), read_timeout);
  auto read = socket.async_read_some(asio::buffer(buffer), kTuple);
  auto timer = limit.async_wait(kTuple);
  // The first to finish cancels the other. Index 0 is the read; any other index means that the
  // read limit ran out, and the connection is then ignored.
  auto outcome = co_await (std::move(read) || std::move(timer));
  if (outcome.index() != 0) co_return BrowserAnswer{};
  auto [error, count] = std::get<0>(outcome);
  if (error) co_return BrowserAnswer{};
  buffer.resize(count);

  // Repaired first because the request reader steps through the text character by character as
  // UTF-8, while a local process may send any bytes.
  const FormPairs pairs = oauth_read_redirect(core::utf8_repair(buffer));
  const std::string* got_state = first_value(pairs, "state");
  const std::string* code = first_value(pairs, "code");
  const std::string* refusal = first_value(pairs, "error");
  BrowserAnswer answer;
  std::string reply;
  // The state must equal the random text sent in the authorization address. A request without it,
  // such as a browser's icon request or one made up by another program, gets the 404 below and
  // doesn't end the sign-in.
  if (got_state && *got_state == state && code) {
    answer = {BrowserAnswer::Kind::Code, *code};
    reply = page_reply(kCompletePage);
  } else if (got_state && *got_state == state && refusal) {
    const std::string* description = first_value(pairs, "error_description");
    answer = {BrowserAnswer::Kind::Refused, description ? *description : *refusal};
    reply = page_reply(kRefusedPage);
  } else {
    auto [ignored, written] =
        co_await asio::async_write(socket, asio::buffer(kNotFoundReply), kTuple);
    (void)ignored;
    (void)written;
    co_return BrowserAnswer{};
  }
  // A failed write is ignored: the code or refusal has been read already and counts even if the
  // browser never shows the page.
  auto [ignored, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  (void)ignored;
  (void)written;
  co_return answer;
}

// Answers one connection on its own; one that brought a code or a refusal stays open until
// the sign-in ends, any other is closed.
asio::awaitable<void> serve_browser(std::shared_ptr<BrowserConnections> connections,
                                    std::shared_ptr<tcp::socket> socket, std::string state,
                                    std::chrono::steady_clock::duration read_timeout) {
  BrowserAnswer answer = co_await answer_browser(*socket, state, read_timeout);
  {
    std::lock_guard lock(connections->mutex);
    // The check and the storing below happen under one lock, so of two connections finishing
    // together one sets the answer and the other is closed. Erasing does nothing when close_oldest
    // has already removed the socket.
    if (answer.kind == BrowserAnswer::Kind::Ignored || connections->ended || connections->answer) {
      std::erase(connections->open, socket);
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return;
    }
    connections->answer = std::move(answer);
  }
  // A wake-up already waiting is as good as this one.
  (void)connections->wake.try_send(boost::system::error_code());
}

// The browser part of the sign-in: listen, open the browser, wait for the redirect,
// exchange the code.
asio::awaitable<CloudResult<Token>> browser_sign_in(const CommandContext& ctx,
                                                    const HttpClientPtr& client,
                                                    const OAuthClient& oauth,
                                                    const SignInSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  // Both addresses are checked before a port is opened or a browser started. Passing also proves
  // that they parse, which the dereferenced parse_http_url results in the log line below depend
  // on.
  if (!secret_address_usable(ctx, "authorization URL", oauth.auth_url) ||
      !secret_address_usable(ctx, "token URL", oauth.token_url)) {
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), settings.redirect_port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again soon after an earlier sign-in whose connections the system still
  // keeps in its closing state. Each step runs only while `ec` is clear, so the message reports
  // the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    cloud_log_error(ctx, fmt::format("Could not listen on port {} for the sign-in redirect: {}",
                                     settings.redirect_port, ec.message()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }

  // Two separate secrets: the state ties the redirect to this attempt, and the verifier proves to
  // the token endpoint that the code's sender began the sign-in. The address carries just the
  // verifier's hash.
  const std::string state = oauth_random_text(32);
  std::string verifier = oauth_random_text(64);
  const std::string url = oauth_authorization_url(oauth, state, verifier, settings.redirect_port);
  send_log(ctx, LogKind::Status, "Sign in using the browser window that just opened.");
  send_log(ctx, LogKind::Status, fmt::format("If no browser window opened, visit {}", url));
  // The site names one server; the sign-in may go elsewhere (a site's own sign-in addresses):
  // say where the browser signs in and where the code it brings back is sent.
  send_log(ctx, LogKind::Status,
           fmt::format("Signing in at {}; the sign-in code goes to {}.",
                       detail::parse_http_url(oauth.auth_url)->host,
                       detail::parse_http_url(oauth.token_url)->host));
  // Comes after listen, so that even an immediate redirect, from a browser already signed in,
  // finds the port open.
  open_in_browser(settings, url);

  // Created once, outside the loop, so its expiry stays fixed. New connections restart the wait
  // but don't lengthen the time the user has.
  asio::steady_timer deadline(executor, settings.browser_timeout);
  auto connections = std::make_shared<BrowserConnections>(executor);
  // The connections are answered, and closed, on a strand of their own.
  const auto answering = asio::make_strand(executor);
  std::optional<BrowserAnswer> answer;
  // The outcome when no answer came: Cancelled, or FailedFinal after the time-out.
  std::optional<CommandResult> failure;
  // The slot is looked at on every pass, whatever ended the wait. If an accept and a wake-up
  // coincide and the wake-up is lost with the cancelled operations, the answer is still found
  // here.
  while (!failure && !(answer = connections->take_answer())) {
    auto accept = acceptor.async_accept(kTuple);
    auto answered = connections->wake.async_receive(kTuple);
    auto expire = deadline.async_wait(kTuple);
    auto cancelled = wait_for_cancel(ctx);
    // The index follows the order written here: 0 accept, 1 wake-up, 2 time-out, 3 cancellation.
    // The operations that lose are cancelled and started anew on the next pass.
    auto outcome = co_await (std::move(accept) || std::move(answered) || std::move(expire) ||
                             std::move(cancelled));
    switch (outcome.index()) {
      case 0: {
        auto [accept_error, accepted] = std::move(std::get<0>(outcome));
        if (accept_error) {
          // Closing the oldest helps only if one is held. Otherwise the descriptors are used up
          // elsewhere, and the loop waits the longer pause before it tries again.
          const bool give_back = out_of_descriptors(accept_error) && connections->held() > 0;
          // Posted rather than called, because the sockets are used on the strand and must be
          // closed there too. The short pause below gives that a chance to happen.
          if (give_back) asio::post(answering, [connections] { connections->close_oldest(); });
          asio::steady_timer pause(executor, give_back ? kGiveBackPause : kAcceptBackoff);
          (void)co_await pause.async_wait(kTuple);
          break;
        }
        // With 16 held, accepting a seventeenth sends off the first. The new socket goes to the
        // back of the list, so it isn't the one closed.
        if (connections->held() >= kMaxBrowserConnections) {
          asio::post(answering, [connections] { connections->close_oldest(); });
        }
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        {
          std::lock_guard lock(connections->mutex);
          connections->open.push_back(socket);
        }
        // The coroutine is detached and can outlive this function, so it takes the shared pointers
        // and the state by value. References to locals here would dangle.
        asio::co_spawn(answering,
                       serve_browser(connections, std::move(socket), state, settings.read_timeout),
                       asio::detached);
        break;
      }
      case 1:
        break;  // an answer came: the loop takes it
      case 2:
        cloud_log_error(ctx, "Sign-in timed out.");
        failure = CommandResult::FailedFinal;
        break;
      default:
        failure = CommandResult::Cancelled;
        break;
    }
  }
  // The listener closes with the sign-in; so do the browser's connections, once the code is
  // exchanged (the page stays in the browser meanwhile).
  acceptor.close(ec);
  // The destructor runs on every way out below: failure, refusal, or after the exchange. It posts
  // close_all to the strand, and the posted handler keeps the record alive through its own
  // shared_ptr.
  struct CloseAtEnd {
    std::shared_ptr<BrowserConnections> connections;
    asio::strand<asio::any_io_executor> answering;
    ~CloseAtEnd() {
      asio::post(answering, [connections = std::move(connections)] { connections->close_all(); });
    }
  } close_at_end{connections, answering};
  // Reached on time-out or cancellation. Past this point `answer` holds a value, because the loop
  // ends only with a failure or an answer.
  if (failure) {
    sodium_memzero(verifier.data(), verifier.size());
    co_return std::unexpected(*failure);
  }

  // The hint is the service's own advice for a refused sign-in, shown after the error itself and
  // left out when the client has none.
  const auto say_refused = [&] {
    if (!oauth.refused_hint.empty()) cloud_log_error(ctx, oauth.refused_hint);
  };
  if (answer->kind == BrowserAnswer::Kind::Refused) {
    cloud_log_error(ctx, fmt::format("Sign-in failed: {}", answer->value));
    say_refused();
    sodium_memzero(verifier.data(), verifier.size());
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // The token endpoint compares redirect_uri with the one in the authorization address, so both
  // come from oauth_redirect_uri with the same port. The verifier goes out in clear here, to be
  // checked against the hash sent earlier.
  FormPairs pairs = {{"grant_type", "authorization_code"},
                     {"code", std::move(answer->value)},
                     {"redirect_uri", oauth_redirect_uri(settings.redirect_port)},
                     {"code_verifier", verifier}};
  auto token = co_await oauth_request_token(ctx, client, oauth, pairs);
  // The verifier and the values in `pairs`, the code among them, are overwritten whether or not
  // the exchange succeeded.
  sodium_memzero(verifier.data(), verifier.size());
  for (auto& [name, value] : pairs) sodium_memzero(value.data(), value.size());
  // A cancellation or another passing failure isn't a refusal, so the hint is kept for
  // FailedFinal.
  if (!token && token.error() == CommandResult::FailedFinal) say_refused();
  co_return token;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Token record

std::string oauth_token_to_json(const Token& token) {
  // access_token is written even when empty, because oauth_token_from_json rejects a record
  // without that member. An expired token kept for its refresh token therefore survives the round
  // trip.
  std::string out = "{\"access_token\":";
  append_json_string(out, token.access_token);
  out += ",\"token_type\":";
  append_json_string(out, token.token_type);
  // Empty optional fields are left out, and the reader turns their absence back into empty
  // strings.
  if (!token.refresh_token.empty()) {
    out += ",\"refresh_token\":";
    append_json_string(out, token.refresh_token);
  }
  if (!token.expiry.empty()) {
    out += ",\"expiry\":";
    append_json_string(out, token.expiry);
  }
  out += '}';
  return out;
}

// Reads what oauth_token_to_json writes. The results follow the order of kNames, so the indexes
// below must change along with that list.
std::optional<Token> oauth_token_from_json(std::string_view text) {
  static constexpr std::string_view kNames[] = {"access_token", "token_type", "refresh_token",
                                                "expiry"};
  auto record = json_text_record(text, kNames);
  if (!record || !(*record)[0]) return std::nullopt;
  Token token;
  token.access_token = std::move(*(*record)[0]);
  token.token_type = (*record)[1].value_or(std::string());
  token.refresh_token = (*record)[2].value_or(std::string());
  token.expiry = (*record)[3].value_or(std::string());
  // An empty access token is accepted beside a refresh token, since that can still be renewed.
  // With both empty there is nothing to use, and the caller signs in afresh.
  if (token.access_token.empty() && token.refresh_token.empty()) return std::nullopt;
  return token;
}

// An empty expiry means that no end is known, and such a token counts as valid.
bool oauth_token_is_valid(const Token& token) {
  if (token.access_token.empty()) return false;
  auto expiry = parse_rfc3339(token.expiry);
  if (!expiry) {
    // A date past the years the time type holds (a token that never expires, dated 2999 or 9999)
    // is later than now; any other text makes the token unusable.
    const std::string_view text = token.expiry;
    // The length test also covers the substr(4) below, which is reached only when a year was read.
    const auto year = text.size() > 4 ? core::parse_decimal_u64(text.substr(0, 4)) : std::nullopt;
    // Nanoseconds in 64 bits end in the year 2262. To check the rest of a later date, its year is
    // replaced: "9999-12-31T00:00:00Z" is parsed as "2000-12-31T00:00:00Z". 2000 is a leap year,
    // so 29 February passes as well.
    return text.empty() ||
           (year && *year > 2262 && parse_rfc3339(fmt::format("2000{}", text.substr(4))));
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now());
  // Ten seconds are kept in hand so that a token doesn't run out on its way to the server. One
  // that expires at 12:00:00 stops being valid at 11:59:50.
  return *expiry > now + std::chrono::seconds(10);
}

// Without its access token the record fails oauth_token_is_valid, so the next sign-in that reads
// it goes on to the refresh token, which is kept. The caller's own token is unchanged unless it
// was moved in.
Token oauth_token_expired(Token token) {
  token.access_token.clear();
  return token;
}

// Gives the RFC 3339 text in UTC of the instant `seconds` after `now`: 2024-01-31 23:30:00 and
// 3600 give "2024-02-01T00:30:00+00:00". A negative lifetime gives a past time, which makes the
// token invalid at once.
std::optional<std::string> oauth_expiry_text(std::chrono::system_clock::time_point now,
                                             std::int64_t seconds) {
  // Clamped before the addition, since a huge value from a reply would overflow the 64-bit
  // nanosecond count.
  seconds = std::clamp(seconds, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  const auto instant =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + std::chrono::seconds(seconds);
  // floor rounds towards the past, so the time of day is never negative, even for instants before
  // 1970.
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{instant - day};
  // The year is written with four digits, so a year that doesn't fit them gives no text.
  if (static_cast<int>(date.year()) < 0 || static_cast<int>(date.year()) > 9999) {
    return std::nullopt;
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = static_cast<std::uint32_t>(clock.subseconds().count());
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives
  // ".500", 1,234,000 gives ".001234" and 1,500 gives ".000001500". Whole seconds get none.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

// ---------------------------------------------------------------------------------------
// Token requests

void oauth_announce_renewal(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Access token rejected, getting a new one\u2026");
}

// Names and values are encoded before they are joined, so a "&" or "=" inside a value can't be
// taken for a separator. Serves both the form body and the query of the authorization address.
std::string oauth_encode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += core::percent_encode_component(name);
    out += '=';
    out += core::percent_encode_component(value);
  }
  return out;
}

// The lifetime counts from `received`, the time of reading the reply. Missing members stay empty,
// and it is left to the caller to reject a token without an access token.
Token oauth_read_token_reply(const json& reply, std::chrono::system_clock::time_point received) {
  Token token;
  token.access_token = member_text(reply, "access_token");
  token.token_type = member_text(reply, "token_type");
  token.refresh_token = member_text(reply, "refresh_token");
  if (auto lifetime = lifetime_of(reply)) {
    token.expiry = oauth_expiry_text(received, *lifetime).value_or(std::string());
  }
  return token;
}

asio::awaitable<CloudResult<Token>> oauth_request_token(const CommandContext& ctx,
                                                        const HttpClientPtr& client,
                                                        const OAuthClient& oauth,
                                                        const FormPairs& pairs) {
  // Checked here as well as in browser_sign_in, because a refresh comes straight to this function.
  if (!secret_address_usable(ctx, "token URL", oauth.token_url)) {
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // Works on a copy, as the client's id and secret are added here for both kinds of grant. A
  // client without a secret sends no client_secret member at all.
  FormPairs body_pairs = pairs;
  body_pairs.emplace_back("client_id", oauth.client_id);
  if (!oauth.client_secret.empty()) body_pairs.emplace_back("client_secret", oauth.client_secret);
  std::string body = oauth_encode_pairs(body_pairs);
  // These values are overwritten once they are encoded into `body`, and `body` in turn once the
  // request has been built from it.
  for (auto& [name, value] : body_pairs) sodium_memzero(value.data(), value.size());
  auto request = client->post(oauth.token_url)
                     .body(std::string_view(body), "application/x-www-form-urlencoded")
                     .mark_secret();
  sodium_memzero(body.data(), body.size());

  auto reply = co_await cloud_send_checked(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  Token token = oauth_read_token_reply(*value, cloud_now());
  // A successful HTTP reply can still lack the token. Passing it on would store a sign-in that
  // can't be used.
  if (token.access_token.empty()) {
    cloud_log_error(ctx, "The token response contained no access token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return token;
}

// ---------------------------------------------------------------------------------------
// Sign-in

asio::awaitable<CloudResult<std::optional<Token>>> oauth_refresh(const CommandContext& ctx,
                                                                 const HttpClientPtr& client,
                                                                 const OAuthClient& oauth,
                                                                 const Token& stored) {
  // Three outcomes: a token, an empty optional that tells the caller to use the browser, and an
  // error that ends the sign-in. Having no refresh token is the second, not a failure.
  if (stored.refresh_token.empty()) co_return std::optional<Token>();
  send_log(ctx, LogKind::Status, "Refreshing the access token\u2026");
  const FormPairs pairs = {{"grant_type", "refresh_token"},
                           {"refresh_token", stored.refresh_token}};
  auto refreshed = co_await oauth_request_token(ctx, client, oauth, pairs);
  if (refreshed) {
    // A service may renew the access token without sending a new refresh token. The old one then
    // stays in use and must be carried over, or the next renewal would need the browser.
    if (refreshed->refresh_token.empty()) refreshed->refresh_token = stored.refresh_token;
    co_return std::optional<Token>(std::move(*refreshed));
  }
  // A user who cancelled must not be met by a browser window. Other failures, such as a revoked
  // refresh token, fall through to a new sign-in.
  if (refreshed.error() == CommandResult::Cancelled) {
    co_return std::unexpected(CommandResult::Cancelled);
  }
  send_log(ctx, LogKind::Status, "Refreshing the token failed, signing in again\u2026");
  co_return std::optional<Token>();
}

// Tries the ways in order and stops at the first that gives a token. The refresh and the browser
// way both end at the event below.
asio::awaitable<CloudResult<Token>> oauth_sign_in(
    const CommandContext& ctx, const HttpClientPtr& client, const OAuthClient& oauth,
    const core::Server& server, const core::Credentials& credentials, SignInSettings settings) {
  // A client ID of nothing but white space counts as missing, and this is reported before any
  // request is made.
  if (core::trim_unicode_whitespace(oauth.client_id).empty()) {
    cloud_log_error(ctx,
                    "No client ID set. Enter your registered app's client ID in the site's "
                    "settings.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }

  // The password field holds the token record as JSON. Text that doesn't read as one gives no
  // stored token and leads to the browser.
  std::optional<Token> stored = oauth_token_from_json(credentials.password);
  std::optional<Token> fresh;
  // Returns without an event, because the stored record hasn't changed.
  if (stored && oauth_token_is_valid(*stored)) co_return *stored;
  if (stored) {
    auto refreshed = co_await oauth_refresh(ctx, client, oauth, *stored);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    fresh = std::move(*refreshed);
  }
  if (!fresh) {
    auto signed_in = co_await browser_sign_in(ctx, client, oauth, settings);
    if (!signed_in) co_return std::unexpected(signed_in.error());
    fresh = std::move(*signed_in);
  }

  // Carries the new token in the same JSON form that is read from the password above. It is sent
  // before the token is returned, so the renewal is announced even if a later step of the
  // connection fails.
  send_engine_event(ctx, SignInRenewed{server, credentials.user, oauth_token_to_json(*fresh)});
  co_return std::move(*fresh);
}

// The S256 form of PKCE: the 32-byte hash becomes 43 characters of URL-safe base64. The padding is
// off because the server compares the text exactly.
std::string oauth_code_challenge(std::string_view verifier) {
  return core::base64_encode(crypto::sha256(verifier), core::Base64Alphabet::UrlSafe, false);
}

// Guards the addresses that receive codes, refresh tokens and client secrets. Plain http passes
// only for a loopback host, where the data doesn't leave the machine. On false the error is
// already logged, so callers just return.
bool secret_address_usable(const CommandContext& ctx, std::string_view what,
                           const std::string& address) {
  auto url = detail::parse_http_url(address);
  if (url && (url->scheme == "https" || detail::is_loopback_host(url->host))) return true;
  cloud_log_error(ctx, fmt::format("The {} \"{}\" is not an https address, so it is not used. "
                                   "Correct it in the site's settings, or leave it empty for the "
                                   "service's own.",
                                   what, detail::loggable_url(address)));
  // The message shows the address through loggable_url and not as it was entered.
  return false;
}

// Names the IPv4 address the listener binds. "localhost" could resolve to the IPv6 loopback, where
// nothing listens.
std::string oauth_redirect_uri(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/", port);
}

std::string oauth_authorization_url(const OAuthClient& oauth, std::string_view state,
                                    std::string_view verifier, std::uint16_t redirect_port) {
  FormPairs pairs = {{"response_type", "code"},
                     {"client_id", oauth.client_id},
                     {"redirect_uri", oauth_redirect_uri(redirect_port)},
                     {"state", std::string(state)},
                     {"code_challenge", oauth_code_challenge(verifier)},
                     {"code_challenge_method", "S256"}};
  // Scopes share one parameter, separated by spaces, and it is left out when there are none.
  std::string scope;
  for (std::size_t i = 0; i < oauth.scopes.size(); ++i) {
    if (i > 0) scope += ' ';
    scope += oauth.scopes[i];
  }
  if (!scope.empty()) pairs.emplace_back("scope", std::move(scope));
  // Added last and as they stand, so a name already used above would appear twice.
  for (const auto& extra : oauth.extra_params) pairs.push_back(extra);
  // An address that already has a query, such as one ending in "?tenant=x", is continued with "&";
  // a second "?" would become part of the last value.
  const char* separator = oauth.auth_url.find('?') != std::string::npos ? "&" : "?";
  return oauth.auth_url + separator + oauth_encode_pairs(pairs);
}

// Takes the query of the request's first line: "GET /?code=abc&state=xyz HTTP/1.1" gives code=abc
// and state=xyz. A line without a second word or a "?" gives no pairs, which answer_browser treats
// as a request to ignore.
FormPairs oauth_read_redirect(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  // The "\r" is dropped only if a line feed was found, since only then is it part of the line
  // ending.
  if (line.size() < request.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second word of the line, words being parted by runs of Unicode white space.
  const std::string text(line);
  std::vector<std::string_view> words;
  {
    std::string_view rest = text;
    while (!rest.empty()) {
      std::string_view trimmed = core::trim_unicode_whitespace(rest);
      if (trimmed.empty()) break;
      rest = trimmed;
      // The word ends at the first white-space character.
      std::size_t end = 0;
      while (end < rest.size()) {
        // Moves past UTF-8 continuation bytes (10xxxxxx), so a whole character is tested for white
        // space and not a part of one.
        std::size_t next = end + 1;
        while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xc0) == 0x80)
          ++next;
        if (core::trim_unicode_whitespace(rest.substr(end, next - end)).empty()) break;
        end = next;
      }
      words.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
      // The target is the second word, so the HTTP version after it isn't looked at.
      if (words.size() == 2) break;
    }
  }
  if (words.size() < 2) return {};
  const std::string_view target = words[1];
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);

  // "+" becomes a space before percent-decoding. In the other order an encoded plus would be lost:
  // "a+b%2Bc" must give "a b+c".
  auto decode = [](std::string_view part) {
    std::string plus(part);
    for (auto& c : plus) {
      if (c == '+') c = ' ';
    }
    return core::percent_decode_lossy(plus);
  };
  FormPairs pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty pieces of doubled or trailing "&", as in "a=1&&b=2".
    if (piece.empty()) continue;
    // Splits at the first "=", so a value may contain more of them: "code=ab==" gives "ab==". Both
    // halves are decoded after the split, so an encoded "=" or "&" stays part of its text.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string());
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Serves the state and the verifier. The characters are the unreserved ones of URLs, which a PKCE
// verifier is limited to. With 66 to choose from, each adds about 6 bits, so 32 characters hold
// roughly 193.
std::string oauth_random_text(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string out(count, '\0');
  // randombytes_uniform rejects the values that would bias the choice.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

}  // namespace quillon::engine::cloud
