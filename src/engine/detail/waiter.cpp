/*
 * Keeps the lists of waiters parked on each WaitOwner and completes, cancels or drops them. A
 * waiter is unlinked under its owner's mutex before it is completed, so only one of notification,
 * cancellation and shutdown gets it. A process-wide registry of owners lets abandon_waiters_of
 * reach all of them; it locks the registry first and then each owner.
 */
#include "engine/detail/waiter.hpp"

#include <atomic>
#include <unordered_set>

namespace quillon::engine::detail {

namespace {

struct OwnerRegistry {
  std::mutex mutex;
  std::unordered_set<WaitOwner*> owners;
};

OwnerRegistry& registry() {
  static auto* instance = new OwnerRegistry;  // never destroyed: owners may outlive statics
  return *instance;
}

std::atomic<std::uint64_t> g_waiter_ids{1};

}  // namespace

void WaiterList::push_back(Waiter* waiter) {
  waiter->prev_ = tail_;
  waiter->next_ = nullptr;
  if (tail_) {
    tail_->next_ = waiter;
  } else {
    head_ = waiter;
  }
  tail_ = waiter;
  waiter->linked_ = true;
}

bool WaiterList::contains(const Waiter* waiter) const {
  // Compares addresses only, because the waiter may already have been deleted.
  for (auto* w = head_; w; w = w->next_) {
    if (w == waiter) return true;
  }
  return false;
}

bool WaiterList::remove(Waiter* waiter) {
  if (!waiter->linked_) return false;
  if (waiter->prev_) {
    waiter->prev_->next_ = waiter->next_;
  } else {
    head_ = waiter->next_;
  }
  if (waiter->next_) {
    waiter->next_->prev_ = waiter->prev_;
  } else {
    tail_ = waiter->prev_;
  }
  waiter->prev_ = waiter->next_ = nullptr;
  waiter->linked_ = false;
  return true;
}

Waiter* WaiterList::pop_front() {
  Waiter* first = head_;
  if (first) remove(first);
  return first;
}

WaitOwner::WaitOwner() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.owners.insert(this);
}

WaitOwner::~WaitOwner() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.owners.erase(this);
}

void WaitOwner::cancel_waiter(Waiter* waiter, std::uint64_t id) {
  std::lock_guard lock(mutex);
  // The address alone is not enough: if waiter 7 was deleted and waiter 9 now occupies its memory,
  // a late cancel for 7 finds the pointer but not the id. The list is checked first, so id() is
  // never called on a freed waiter.
  if (!waiters.contains(waiter) || waiter->id() != id) return;
  waiters.remove(waiter);
  waiter->cancelled();
}

// Each waiter is popped before notify, which may delete it.
void WaitOwner::notify_all_locked() {
  while (Waiter* w = waiters.pop_front()) w->notify();
}

bool WaitOwner::notify_one_locked() {
  Waiter* w = waiters.pop_front();
  if (!w) return false;
  w->notify();
  return true;
}

std::uint64_t next_waiter_id() { return g_waiter_ids.fetch_add(1, std::memory_order_relaxed); }

void abandon_waiters_of(const void* context) {
  std::vector<Waiter*> dropped;
  {
    auto& reg = registry();
    // Held throughout the loop, this keeps owners from being destroyed meanwhile, as their
    // destructor needs the same mutex.
    std::lock_guard reg_lock(reg.mutex);
    for (WaitOwner* owner : reg.owners) {
      std::lock_guard lock(owner->mutex);
      std::vector<Waiter*> keep;
      while (Waiter* w = owner->waiters.pop_front()) {
        if (w->context() == context) {
          dropped.push_back(w);
        } else {
          keep.push_back(w);
        }
      }
      // Survivors return in their old order, so the list stays first in, first out.
      for (Waiter* w : keep) owner->waiters.push_back(w);
    }
  }
  // Dropping a parked coroutine may destroy its frame and with it other owners; no lock may be
  // held then.
  for (Waiter* w : dropped) w->abandon();
}

}  // namespace quillon::engine::detail
