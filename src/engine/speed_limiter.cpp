#include "engine/speed_limiter.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/deadline.hpp"

namespace quillon::engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

SpeedLimiter::SpeedLimiter(core::OptionsPtr options) : options_(std::move(options)) {
  const auto now = Clock::now();
  for (auto& bucket : buckets_) bucket.last_refill = bucket.due = now;
}

std::optional<SpeedLimiter::Limits> SpeedLimiter::current_limits(SpeedDirection direction) const {
  if (!options_) return std::nullopt;
  const auto& options = *options_;
  if (core::options_get_int(options, core::OptionId::EnableSpeedLimits) == 0) return std::nullopt;
  const auto limit = core::options_get_int(options, direction == SpeedDirection::Inbound
                                                        ? core::OptionId::SpeedlimitInbound
                                                        : core::OptionId::SpeedlimitOutbound);
  if (limit <= 0) return std::nullopt;
  Limits limits;
  limits.rate = static_cast<double>(limit) * 1024.0;
  // The seconds of traffic a bucket saves up while idle. "Smooth" saves a thirtieth of a
  // second, so a transfer holds its rate within a few percent over any second, even right
  // after a pause (a whole second saved up let the first second run at twice the rate).
  double seconds = kSmoothBurstSeconds;
  switch (core::options_get_int(options, core::OptionId::SpeedlimitBurstTolerance)) {
    case 1:
      seconds = 2.0;
      break;
    case 2:
      seconds = 4.0;
      break;
    default:
      break;
  }
  limits.capacity = limits.rate * seconds;
  return limits;
}

SpeedLimiter::Place::~Place() {
  // Only the owner moves its place in or out of the line, so this test needs no lock.
  if (!in_line_) return;
  auto& bucket = limiter_->buckets_[static_cast<int>(direction_)];
  std::lock_guard lock(bucket.mutex);
  if (in_line_) {
    leave_line(bucket, *this);
    bucket.waiting = bucket.first != nullptr;
  }
}

void SpeedLimiter::leave_line(Bucket& bucket, Place& place) {
  (place.prev_ ? place.prev_->next_ : bucket.first) = place.next_;
  (place.next_ ? place.next_->prev_ : bucket.last) = place.prev_;
  place.prev_ = place.next_ = nullptr;
  place.in_line_ = false;
}

std::chrono::nanoseconds SpeedLimiter::try_take(SpeedDirection direction, const Limits& limits,
                                                std::uint64_t amount, Clock::time_point now,
                                                Place* place) {
  // A block behind others in line checks again after at least this long.
  constexpr double kQueuedRecheck = 0.001;
  auto& bucket = buckets_[static_cast<int>(direction)];
  std::lock_guard lock(bucket.mutex);
  double elapsed = 0;
  double busy = 0;  // the part of `elapsed` in which the blocks taken so far were still due
  if (now > bucket.last_refill) {
    elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
    if (bucket.due > bucket.last_refill) {
      busy =
          std::min(elapsed, std::chrono::duration<double>(bucket.due - bucket.last_refill).count());
    }
  }
  // While a block waits the bucket fills up to a second's worth (or the capacity when that is
  // more), so that a waiter woken late loses nothing of the rate. So it does while the blocks
  // taken are due at the rate: a transfer still sending its last block is not idle, and a send
  // slowed by a busy machine costs it nothing as long as it ends within the block's time. Only
  // idle time saves up no more than the capacity.
  const double full = std::max(limits.capacity, limits.rate);
  const double idle = bucket.waiting ? 0 : elapsed - busy;
  const double refill = (elapsed - idle) * limits.rate;
  bucket.tokens = std::max(std::min(bucket.tokens + refill, full), bucket.tokens);
  bucket.tokens =
      std::max(std::min(bucket.tokens + idle * limits.rate, limits.capacity), bucket.tokens);
  bucket.last_refill = now;
  const double wanted = static_cast<double>(amount);
  const double need = std::min(std::max(limits.capacity, limits.rate), wanted);
  const bool first = !place || (place->in_line_ ? bucket.first == place : bucket.first == nullptr);
  if (first && bucket.tokens >= need) {
    bucket.tokens -= wanted;
    bucket.due =
        std::max(bucket.due, now) + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(wanted / limits.rate));
    if (place && place->in_line_) leave_line(bucket, *place);
    bucket.waiting = bucket.first != nullptr;
    return std::chrono::nanoseconds::zero();
  }
  double ahead = 0;  // what the blocks in front of this one still need
  if (place) {
    if (!place->in_line_) {
      place->need_ = need;
      place->prev_ = bucket.last;
      (bucket.last ? bucket.last->next_ : bucket.first) = place;
      bucket.last = place;
      place->in_line_ = true;
    }
    for (const Place* p = bucket.first; p != place; p = p->next_) ahead += p->need_;
  }
  bucket.waiting = true;
  double wait = (ahead + need - bucket.tokens) / limits.rate;
  if (!first) wait = std::max(wait, kQueuedRecheck);
  wait = std::min(wait, 1.0);
  // At least one nanosecond, so that a wait is never mistaken for a take.
  return std::max(std::chrono::nanoseconds(1), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::duration<double>(wait)));
}

double SpeedLimiter::tokens(SpeedDirection direction) const {
  const auto& bucket = buckets_[static_cast<int>(direction)];
  std::lock_guard lock(bucket.mutex);
  return bucket.tokens;
}

asio::awaitable<void> speed_limit_wait(SpeedLimiter& limiter, std::uint64_t amount,
                                       SpeedDirection direction) {
  const auto limits = limiter.current_limits(direction);
  if (!limits) co_return;
  std::optional<asio::steady_timer> timer;
  SpeedLimiter::Place place(limiter, direction);
  for (;;) {
    const auto wait = limiter.try_take(direction, *limits, amount, Clock::now(), &place);
    if (wait == std::chrono::nanoseconds::zero()) co_return;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(wait);
    co_await timer->async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> speed_limit_wait(const CommandContext& ctx, std::uint64_t amount,
                                       SpeedDirection direction) {
  // An unlimited block goes without the race against the cancel (a guarded step of its own).
  if (!ctx.speed_limiter || !ctx.speed_limiter->current_limits(direction)) co_return true;
  co_return co_await run_cancellable(ctx, speed_limit_wait(*ctx.speed_limiter, amount, direction));
}

}  // namespace quillon::engine
