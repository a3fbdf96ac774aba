#include "engine/cloud/authorized_send.hpp"

#include <fmt/format.h>

#include "engine/async.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/retry_notice.hpp"

namespace quillon::engine::cloud {

ReplyVerdict classify_reply(const HttpReply& reply) {
  if (reply.status() == 401) return {ReplyClass::Expired, std::nullopt};
  if (is_retried_status(reply.status())) return {ReplyClass::RateLimited, std::nullopt};
  return {};
}

std::chrono::nanoseconds rate_limit_wait(const HttpReply& reply, const ReplyVerdict& verdict,
                                         unsigned attempt) {
  if (auto value = reply.header("Retry-After")) {
    if (auto seconds = parse_retry_after(*value)) {
      return std::chrono::seconds(
          std::min<std::uint64_t>(*seconds, static_cast<std::uint64_t>(kMaxRetryAfter.count())));
    }
  }
  if (verdict.wait) return *verdict.wait;
  return std::chrono::seconds(1u << std::min(attempt, 16u));
}

namespace {

Task<bool> wait_before_retry(const CommandContext& ctx, std::chrono::nanoseconds wait) {
  send_log(ctx, LogKind::Status, cloud_retry_notice(wait));
  co_return co_await cloud_wait(ctx, wait);
}

}  // namespace

void CloudBackend::authorize(HttpRequest& request) const {
  if (oauth_client_ && !token_.access_token.empty()) request.bearer_auth(token_.access_token);
}

std::optional<Task<CloudResult<void>>> CloudBackend::sign_in_renewal(const CommandContext& ctx) {
  if (!oauth_client_) return std::nullopt;
  return renew_oauth_sign_in(ctx);
}

Task<CloudResult<void>> CloudBackend::renew_oauth_sign_in(const CommandContext& ctx) {
  if (!oauth_client_) {
    cloud_log_error(ctx, "The sign-in has expired and cannot be renewed.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const OAuthClient oauth = *oauth_client_;
  if (oauth.announce_renewal) oauth_announce_renewal(ctx);
  credentials_.password = oauth_token_to_json(oauth_token_expired(token_));
  auto token = co_await oauth_token(ctx, oauth, oauth_settings_);
  if (!token) co_return std::unexpected(token.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<HttpReply>> CloudBackend::send_authorized(const CommandContext& ctx,
                                                           const RequestBuilder& build,
                                                           ReplyClassifier classify) {
  if (!classify) classify = classify_reply;
  bool renewed = false;
  unsigned retries = 0;
  for (;;) {
    auto client = connected_client(ctx);
    if (!client) co_return std::unexpected(client.error());
    auto request = co_await build(*client);
    if (!request) co_return std::unexpected(request.error());
    const std::uint64_t generation = sign_in_generation_;
    authorize(*request);
    auto sent = co_await send_attempt(ctx, std::move(*request));
    if (!sent) co_return std::unexpected(sent.error());

    if (!*sent) {  // a transport failure, logged
      if (retries >= kAuthorizedRetries) co_return std::unexpected(CommandResult::TimedOut);
      if (!co_await wait_before_retry(ctx, std::chrono::seconds(1u << retries))) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
      ++retries;
      continue;
    }
    HttpReply reply = std::move(**sent);
    const ReplyVerdict verdict = classify(reply);
    std::optional<Task<CloudResult<void>>> renewal;
    if (verdict.kind == ReplyClass::Expired && !renewed) renewal = sign_in_renewal(ctx);
    if (renewal) {
      renewed = true;
      // Dropped unread before the renewal sends anything: it holds its transfer open.
      reply = HttpReply();
      AsyncLockGuard lock = co_await async_lock(renew_mutex_);
      // Another request renewed the sign-in while this one was on its way: use its result.
      if (generation == sign_in_generation_) {
        auto renewed_sign_in = co_await std::move(*renewal);
        if (!renewed_sign_in) co_return std::unexpected(renewed_sign_in.error());
        ++sign_in_generation_;
      }
      continue;
    }
    if (verdict.kind == ReplyClass::RateLimited && retries < kAuthorizedRetries) {
      const auto wait = rate_limit_wait(reply, verdict, retries);
      reply = HttpReply();
      if (!co_await wait_before_retry(ctx, wait)) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
      ++retries;
      continue;
    }
    co_return std::move(reply);
  }
}

Task<CloudResult<HttpReply>> CloudBackend::send_authorized_checked(const CommandContext& ctx,
                                                                   const RequestBuilder& build,
                                                                   ReplyClassifier classify) {
  auto reply = co_await send_authorized(ctx, build, std::move(classify));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

}  // namespace quillon::engine::cloud
