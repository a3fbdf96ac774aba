#pragma once
// The cancel signal of an engine session: a watched count that only grows. The cancel command
// raises it; every command takes the count when it begins (its cancel mark) and counts as
// cancelled once the count differs from that mark.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/detail/waiter.hpp"

namespace quillon::engine {

class CancelSignal final : public detail::WaitOwner {
 public:
  // The current count.
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // Moves on with every raise.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Adds 1 to the count, advances the version and wakes every waiter. Never waits on a task.
  void raise() {
    std::lock_guard lock(mutex);
    count_.fetch_add(1, std::memory_order_acq_rel);
    version_.fetch_add(1, std::memory_order_acq_rel);
    notify_all_locked();
  }

  // Links a one-shot watcher, or notifies it at once when the count already differs from
  // `mark`. The watcher is unlinked before it is notified.
  void watch(detail::Waiter& watcher, std::uint64_t mark) {
    std::lock_guard lock(mutex);
    if (count() != mark) {
      watcher.notify();
      return;
    }
    waiters.push_back(&watcher);
  }
  // Unlinks a watcher that has not fired. Once this returns, the watcher is never notified.
  void unwatch(detail::Waiter& watcher) {
    std::lock_guard lock(mutex);
    waiters.remove(&watcher);
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> version_{0};
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;


}  // namespace quillon::engine
