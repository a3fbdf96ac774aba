#pragma once
// The retry waits and the single attempt of the request layer.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// The seconds of a Retry-After value: visible ASCII and tabs only, trimmed, an optional "+"
// and decimal digits that fit 64 bits; none for anything else (dates, fractions, signs).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Every retry wait is multiplied by this factor before it is slept (1 unless a test shortens
// the waits); the log lines keep the unscaled seconds.
void set_retry_wait_scale(double scale);
double retry_wait_scale();

// One attempt of cloud_send_request: the request line (and the plain-HTTP warning) logged,
// the request sent under the inactivity deadline and the cancel signal, the status line
// logged. The reply, whatever its status; none after a transport failure that another attempt
// may mend (logged); else Failed (not built), Cancelled, TimedOut (time-out) or
// FailedFinal (a redirect loop). With `early`, the request went out already: its reply is
// waited for in its place.
boost::asio::awaitable<CloudResult<std::optional<HttpReply>>> send_attempt(
    const CommandContext& ctx, HttpRequest request, EarlyReplyPtr early = nullptr);
// 429, 500, 502, 503 and 504: the replies that another attempt may mend.
bool is_retried_status(std::uint16_t status);

}  // namespace quillon::engine::cloud
