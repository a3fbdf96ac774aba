#pragma once
// The request layer shared by every cloud backend: sending with log lines, the session's
// inactivity deadline, cancellation and retries (cloud_send_request), the status check that
// turns a failed reply into a logged sentence and a failure category (cloud_check_status),
// and the one-line error log. Reply bodies are read with engine/cloud/reply_body.hpp.
//
// A typical call:
//   auto reply = co_await cloud_send_checked(ctx, client->get(url).bearer_auth(token));
//   if (!reply) co_return reply.error();
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/names.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud {

// A value, or the category of a failed cloud operation whose reason has been logged already:
// Failed (the request cannot be built, an unexpected status, a bad reply body), FailedFinal (401
// or 403, a failure that no retry can mend), Cancelled, TimedOut (time-out, connection failure,
// 429, 5xx, a body that broke off) or NotConnected (a backend without a sign-in to send).
template <class T>
using CloudResult = std::expected<T, CommandResult>;

// What a lookup found; where it found nothing, the failure `missing()` gives after logging its
// sentence. A failed lookup as it is.
template <class T, class E, class Missing>
std::expected<T, E> cloud_found_or(std::expected<std::optional<T>, E> found, Missing missing) {
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(missing());
  return std::move(**found);
}

// Sends the request: logs "METHOD url" (and the plain-HTTP warning) before every attempt,
// waits for the reply head under the session's inactivity deadline and cancellation, logs
// the reply's status line, and sends again (at most 3 more times, after 1, 2 and 4 seconds,
// or the server's Retry-After up to 30 seconds) after a transport failure or a 429, 500,
// 502, 503 or 504 reply. A request whose body is a stream is sent once. Returns the reply
// with its body unread, whatever its status, or Failed (cannot be built), Cancelled or
// TimedOut (time-out, or transport failures used up the attempts).
// `rate_limit_wait` is the wait before retrying a 429 without a usable Retry-After.
boost::asio::awaitable<CloudResult<HttpReply>> cloud_send_request(
    const CommandContext& ctx, HttpRequest request,
    std::optional<std::chrono::nanoseconds> rate_limit_wait = std::nullopt);

// A request sent ahead of the step that hears its reply (a download's GET while its local
// target is looked at). Nothing is logged for it until cloud_send_request is handed it as its
// first attempt, which logs that attempt as its own; dropped unheard, it is abandoned.
class EarlyReply;
using EarlyReplyPtr = std::shared_ptr<EarlyReply>;

// Sends a copy of the request now, on the caller's executor; none for a request that must
// wait for its turn: one that does not build, or one that needs the plain-HTTP question
// answered first.
boost::asio::awaitable<EarlyReplyPtr> cloud_send_early(const HttpRequest& request);

// cloud_send_request whose first attempt is the early request's reply (`request` is what it
// sent: the attempt logged, and the one sent again after a failure).
boost::asio::awaitable<CloudResult<HttpReply>> cloud_send_request(const CommandContext& ctx,
                                                                  HttpRequest request,
                                                                  EarlyReplyPtr early);

// The wait before another attempt after this reply: its Retry-After (at most 30 seconds), else
// 1, 2, 4... seconds by the number of attempts already repeated.
std::chrono::nanoseconds cloud_retry_wait(const HttpReply& reply, unsigned attempt);
// Sleeps a retry wait (shortened in tests); false when the command was cancelled.
boost::asio::awaitable<bool> cloud_retry_sleep(const CommandContext& ctx,
                                               std::chrono::nanoseconds wait);

// A reply with status 200 to 299 passes unread. Any other reply is logged as "The server
// returned {status} {reason}: {first 500 characters of its body}" and gives FailedFinal
// (401, 403), TimedOut (429, 500-599) or Failed.
boost::asio::awaitable<CloudResult<HttpReply>> cloud_check_status(HttpReply reply,
                                                                  const CommandContext& ctx);
// The category cloud_check_status gives a reply that failed (logged as it logs it); Failed for one
// that passes after all: a part's or download's report_error where the service has no words of
// its own.
boost::asio::awaitable<CommandResult> cloud_status_failure(HttpReply reply,
                                                            const CommandContext& ctx);

// cloud_send_request without a rate-limit wait, then cloud_check_status.
boost::asio::awaitable<CloudResult<HttpReply>> cloud_send_checked(const CommandContext& ctx,
                                                                  HttpRequest request);

// Logs the text as an error line.
void cloud_log_error(const CommandContext& ctx, std::string text);

// The form of a URL that log lines and error texts show: scheme, "://", host, ":" and the port
// when the URL names one, and path; no user, password, query or fragment. A request's own form
// also hides what the service marked (HttpRequest::loggable_url).
std::string cloud_loggable_url(std::string_view url);

// Logs "Warning: the connection to {host} is plain HTTP, so your password and files travel as
// plain text" once per host and program run, for plain-HTTP URLs to hosts other than
// localhost, 127.0.0.0/8 and ::1.
void cloud_warn_plain_http(const CommandContext& ctx, std::string_view url);

// The standard reason phrase of a status; none for a status that has none.
std::optional<std::string_view> http_status_reason(std::uint16_t status);

}  // namespace quillon::engine::cloud
