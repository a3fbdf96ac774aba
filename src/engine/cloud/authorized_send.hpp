#pragma once
// Sending for services that sign in: each attempt builds its request anew (so that a body
// streamed from a local file is opened again at its offset), the backend adds its
// authorization, and the reply is classified by the service. A sign-in the service calls
// expired is renewed once and the request sent once more; a rate limit or a busy server is
// waited out (Retry-After, at most 60 seconds) and the request sent again, streamed bodies
// included. CloudBackend::send_authorized is the sender; these are its pieces.
//
//   auto reply = co_await send_authorized_checked(ctx, [&](const HttpClientPtr& client)
//       -> Task<CloudResult<HttpRequest>> { co_return client->get(items_url); });
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// What a reply means to the sender.
enum class ReplyClass : std::uint8_t {
  Pass,         // handed back as it is
  Expired,      // the sign-in ran out: renewed once, the request sent again
  RateLimited,  // the server asks to slow down or is busy: waited out, the request sent again
};

struct ReplyVerdict {
  ReplyClass kind = ReplyClass::Pass;
  // For RateLimited: the service's own wait when the reply names no Retry-After.
  std::optional<std::chrono::nanoseconds> wait{};
};

// Reads the status and headers of a reply (its body stays unread).
using ReplyClassifier = std::function<ReplyVerdict(const HttpReply&)>;

// The default: 401 is Expired; 429, 500, 502, 503 and 504 are RateLimited; the rest Pass.
ReplyVerdict classify_reply(const HttpReply& reply);

// Makes the request of one attempt on the client.
using RequestBuilder =
    std::function<boost::asio::awaitable<CloudResult<HttpRequest>>(const HttpClientPtr&)>;

// Retry-After is never waited longer than this.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};
// Attempts after the first one for rate limits, busy replies and transport failures.
inline constexpr unsigned kAuthorizedRetries = 3;

// The wait before sending again after a rate-limited reply: its Retry-After in whole seconds
// (at most kMaxRetryAfter), else the verdict's wait, else 1, 2, 4... seconds by the attempts
// already repeated.
std::chrono::nanoseconds rate_limit_wait(const HttpReply& reply, const ReplyVerdict& verdict,
                                         unsigned attempt);

}  // namespace quillon::engine::cloud
