#pragma once
// The waiting side shared by the engine's own primitives (unbounded channel, cancel signal,
// asynchronous mutex). Nothing here depends on Asio; the Asio operations that park a task on
// one of these owners live in detail/async_wait.hpp.
#include <cstdint>
#include <mutex>
#include <vector>

namespace quillon::engine::detail {

// One task (or callback) waiting on an owner. A waiter is linked into exactly one owner's
// list, guarded by that owner's mutex; whoever unlinks it under the mutex completes it.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Completes the wait. Called under the owner's mutex, right after unlinking; it must not
  // call back into the owner (posting a completion is fine).
  virtual void notify() = 0;
  // Completes the wait as cancelled; same rules as notify().
  virtual void cancelled() { notify(); }
  // The id given to a parked task, checked by cancel_waiter (0 for plain callbacks).
  virtual std::uint64_t id() const { return 0; }
  // The execution context whose task waits here; none for plain callbacks.
  virtual const void* context() const { return nullptr; }
  // Drops the wait without completing it (its runtime is shutting down). Called without any
  // lock after unlinking.
  virtual void abandon() {}

 private:
  friend class WaiterList;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;

 public:
  bool linked() const { return linked_; }
};

// An intrusive FIFO list of waiters; the owner's mutex guards it.
class WaiterList {
 public:
  bool empty() const { return head_ == nullptr; }
  void push_back(Waiter* waiter);
  // Unlinks the waiter when it is linked here; false when it was not.
  bool remove(Waiter* waiter);
  // Whether this pointer is linked in this list (without touching it otherwise).
  bool contains(const Waiter* waiter) const;
  Waiter* pop_front();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// An owner of waiters: a mutex and the list it guards. Every owner is known process-wide so
// that a runtime that shuts down can drop the waits of its tasks (which would otherwise keep
// their coroutine frames alive for ever, or be completed on a destroyed context).
class WaitOwner {
 public:
  WaitOwner();
  virtual ~WaitOwner();
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;

  // Unlinks the waiter (when still linked and still carrying `id`) and completes it as
  // cancelled. Used by the cancellation handlers of parked tasks.
  void cancel_waiter(Waiter* waiter, std::uint64_t id);

  std::mutex mutex;
  WaiterList waiters;

  // Completes every waiter, emptying the list; call with `mutex` held.
  void notify_all_locked();
  // Completes the first waiter; false when there is none. Call with `mutex` held.
  bool notify_one_locked();
};

// A fresh id for a parked task (never 0).
std::uint64_t next_waiter_id();

// Unlinks every waiter of every owner whose task belongs to `context` and drops it without
// completing it. Called by a runtime after its threads have stopped.
void abandon_waiters_of(const void* context);

}  // namespace quillon::engine::detail
