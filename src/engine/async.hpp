#pragma once
// Waiting operations on the engine's primitives, for coroutines on the engine's runtime.
// Every wait honours Asio cancellation: a cancelled wait takes nothing.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async_mutex.hpp"
#include "engine/cancel.hpp"
#include "engine/channel.hpp"
#include "engine/detail/async_wait.hpp"

namespace quillon::engine {

namespace asio = boost::asio;

// Waits until the channel holds a value or has no sender left. Throws operation_aborted
// (as every Asio operation under use_awaitable) when cancelled.
template <class T>
asio::awaitable<void> async_wait_readable(Receiver<T>& receiver) {
  auto core = receiver.core();
  if (!core) co_return;
  co_await detail::async_park(
      core, [raw = core.get()] { return raw->ready_locked(); }, asio::use_awaitable);
}

// The next value; none once the channel is closed and empty.
template <class T>
asio::awaitable<std::optional<T>> async_receive(Receiver<T>& receiver) {
  for (;;) {
    if (auto value = receiver.try_receive()) co_return value;
    if (receiver.is_finished()) co_return std::nullopt;
    co_await async_wait_readable(receiver);
  }
}

// Moves every queued value to `out`, waiting for at least one; false once the channel is
// closed and empty.
template <class T>
asio::awaitable<bool> async_receive_batch(Receiver<T>& receiver, std::vector<T>& out) {
  for (;;) {
    if (receiver.drain(out) > 0) co_return true;
    if (receiver.is_finished()) co_return false;
    co_await async_wait_readable(receiver);
  }
}

// Waits, holding back the wake-ups of values sent as able to wait (they pile up meanwhile at
// the cost of a lock each), until a value sent to wake at once is queued, the channel has no
// sender left, or the hold is released (ChannelCore::release_hold, from a timer). The hold
// ends with the wait.
template <class T>
asio::awaitable<void> async_wait_urgent(Receiver<T>& receiver) {
  auto core = receiver.core();
  if (!core) co_return;
  {
    std::lock_guard lock(core->mutex);
    core->holding = true;
  }
  struct EndHold {
    detail::ChannelCore<T>* core;
    ~EndHold() {
      std::lock_guard lock(core->mutex);
      core->holding = false;
    }
  } end_hold{core.get()};
  co_await detail::async_park(
      core, [raw = core.get()] { return raw->urgent_queued || raw->senders == 0 || !raw->holding; },
      asio::use_awaitable);
}

// Takes the mutex, first come first served.
asio::awaitable<AsyncLockGuard> async_lock(std::shared_ptr<AsyncMutex> mutex);

// Waits until the signal's count differs from `mark` (at once when it already does).
asio::awaitable<void> async_wait_cancel(std::shared_ptr<CancelSignal> signal, std::uint64_t mark);

}  // namespace quillon::engine
