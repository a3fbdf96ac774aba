#pragma once
// An asynchronous mutex: waiting for it parks the task instead of blocking a thread, and
// waiters get it first come, first served. The waiting operation is async_lock in
// engine/async.hpp.
#include <memory>
#include <utility>

#include "engine/detail/waiter.hpp"

namespace quillon::engine {

class AsyncMutex final : public detail::WaitOwner {
 public:
  // Takes the mutex when it is free and nobody waits for it.
  bool try_lock() {
    std::lock_guard lock(mutex);
    return try_lock_locked();
  }
  // Releases the mutex, or hands it straight to the first waiter.
  void unlock() {
    std::lock_guard lock(mutex);
    if (!notify_one_locked()) locked_ = false;
  }

  bool try_lock_locked() {
    if (locked_ || !waiters.empty()) return false;
    locked_ = true;
    return true;
  }

 private:
  bool locked_ = false;
};

// Holds an AsyncMutex until destroyed (also when a coroutine frame holding it is dropped).
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
  AsyncLockGuard(AsyncLockGuard&&) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::move(other.mutex_);
    }
    return *this;
  }
  ~AsyncLockGuard() { release(); }

  void release() {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
  }

 private:
  std::shared_ptr<AsyncMutex> mutex_;
};

}  // namespace quillon::engine
