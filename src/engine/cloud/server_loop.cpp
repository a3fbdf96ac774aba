/*
 * Stops loops whose progress depends on a server's replies. ServerRounds counts rounds, time and
 * repeated tokens, while UploadResends counts failures and time since the upload last reached a
 * new furthest offset. Both keep their state for one operation, start their clocks at construction
 * and log the reason before they return an error.
 */
#include "engine/cloud/server_loop.hpp"

#include <fmt/format.h>

#include "engine/cloud/clock.hpp"

namespace quillon::engine::cloud {

namespace {

long long whole_seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

ServerRounds::ServerRounds(std::string_view what, RoundBounds bounds)
    : what_(what), bounds_(bounds), started_(cloud_now()) {}

CloudResult<void> ServerRounds::next(const CommandContext& ctx, std::string_view token) {
  // The first round runs without a call, so the count starts one behind: with rounds = 3, two
  // calls pass and the third fails, after three rounds have run.
  if (++rounds_ >= bounds_.rounds) {
    return fail(ctx, fmt::format("{} did not finish after {} rounds.", what_, bounds_.rounds));
  }
  if (cloud_now() - started_ > bounds_.limit) {
    return fail(ctx, fmt::format("{} did not finish within {} seconds.", what_,
                                 whole_seconds(bounds_.limit)));
  }
  // The token itself stays out of the log: it may be a capability.
  if (!token.empty() && !tokens_.emplace(token).second) {
    // An empty token is never recorded, so a loop without tokens is bounded by count and time
    // alone.
    return fail(ctx,
                fmt::format("{} did not finish: the server sent the same token twice.", what_));
  }
  return {};
}

CloudResult<void> ServerRounds::fail(const CommandContext& ctx, std::string sentence) const {
  cloud_log_error(ctx, std::move(sentence));
  return std::unexpected(CommandResult::Failed);
}

UploadResends::UploadResends(unsigned failures, std::chrono::nanoseconds limit)
    : max_failures_(failures), limit_(limit), last_ground_(cloud_now()) {}

void UploadResends::accepted(std::uint64_t offset) {
  // Repeating an offset, or confirming one behind the furthest, clears nothing. With furthest_ at
  // 800, a rewind to 500 counts as a failure, and accepting 700 afterwards leaves that count
  // standing; only 801 or more resets it.
  if (offset <= furthest_) return;
  furthest_ = offset;
  failures_ = 0;
  last_ground_ = cloud_now();
}

CloudResult<void> UploadResends::failed(const CommandContext& ctx) { return count_failure(ctx); }

CloudResult<void> UploadResends::resume_from(const CommandContext& ctx, std::uint64_t offset) {
  // Bytes the server had accepted are gone again.
  if (offset < furthest_) return count_failure(ctx);
  // Here the offset is level with furthest_ or past it: level neither counts nor clears, past it
  // resets both bounds.
  accepted(offset);
  return {};
}

CloudResult<void> UploadResends::count_failure(const CommandContext& ctx) {
  if (++failures_ > max_failures_) return std::unexpected(cloud_upload_interrupted(ctx, failures_));
  // Time is checked only when a failure is counted, so a slow part that succeeds is not stopped
  // here.
  if (cloud_now() - last_ground_ <= limit_) return {};
  cloud_log_error(ctx, fmt::format("The upload got no further for {} seconds, so it stops.",
                                   whole_seconds(limit_)));
  return std::unexpected(CommandResult::TimedOut);
}

CommandResult cloud_upload_interrupted(const CommandContext& ctx, unsigned failures) {
  cloud_log_error(
      ctx, fmt::format("The upload was interrupted {} times without getting further, so it stops.",
                       failures));
  return CommandResult::TimedOut;
}

}  // namespace quillon::engine::cloud
