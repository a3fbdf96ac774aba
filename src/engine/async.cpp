/*
 * Tests the condition first and parks the coroutine only when it does not hold yet.
 */
#include "engine/async.hpp"

namespace quillon::engine {

asio::awaitable<AsyncLockGuard> async_lock(std::shared_ptr<AsyncMutex> mutex) {
  if (!mutex->try_lock()) {
    // The raw pointer stays valid because the coroutine's own parameter keeps the mutex alive.
    co_await detail::async_park(
        mutex, [raw = mutex.get()] { return raw->try_lock_locked(); }, asio::use_awaitable);
  }
  // The mutex is already held here; the guard takes over its release.
  co_return AsyncLockGuard(std::move(mutex));
}

asio::awaitable<void> async_wait_cancel(std::shared_ptr<CancelSignal> signal, std::uint64_t mark) {
  if (signal->count() != mark) co_return;
  co_await detail::async_park(
      signal, [raw = signal.get(), mark] { return raw->count() != mark; }, asio::use_awaitable);
}

}  // namespace quillon::engine
