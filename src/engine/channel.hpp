#pragma once
// An unbounded multi-producer channel: sending never waits and never fails while the
// receiving end exists. The receiving end takes values without waiting (try_receive, drain)
// or, inside the engine's runtime, waits for them (engine/async.hpp).
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/detail/waiter.hpp"

namespace quillon::engine {

namespace detail {

template <class T>
class ChannelCore final : public WaitOwner {
 public:
  // Queued values are items[head..]; the taken ones before `head` are cleared in bulk.
  std::vector<T> items;
  std::size_t head = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool empty_locked() const { return head == items.size(); }
  // Ready to be taken: a value, or the end (no sender left).
  bool ready_locked() const { return !empty_locked() || senders == 0; }

  // Moves every queued value to the end of `out`. When `out` is empty the two buffers are
  // swapped, so a caller that keeps its vector between calls hands its capacity back to the
  // channel and no value is moved at all.
  std::size_t take_all_locked(std::vector<T>& out) {
    const std::size_t n = items.size() - head;
    if (n == 0) return 0;
    if (head == 0 && out.empty()) {
      items.swap(out);
    } else {
      out.insert(out.end(), std::make_move_iterator(items.begin() + head),
                 std::make_move_iterator(items.end()));
      items.clear();
    }
    head = 0;
    return n;
  }
  // Appends `values` (emptied afterwards), swapping buffers when nothing is queued.
  void put_all_locked(std::vector<T>& values) {
    if (empty_locked()) {
      items.clear();
      head = 0;
      items.swap(values);
    } else {
      items.insert(items.end(), std::make_move_iterator(values.begin()),
                   std::make_move_iterator(values.end()));
    }
    values.clear();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copies share the channel. The channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      core_ = other.core_;
      add_sender();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Appends the value; hands it back when the receiving end is gone (or this sender is empty).
  std::expected<void, T> send(T value) const {
    if (!core_) return std::unexpected(std::move(value));
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return std::unexpected(std::move(value));
    core_->items.push_back(std::move(value));
    core_->notify_all_locked();
    return {};
  }

  // Appends every value of `values` in order, under one lock and with one wake-up; `values`
  // is left empty (keep it for the next batch: its buffer is recycled). False, with `values`
  // untouched, when the receiving end is gone.
  bool send_batch(std::vector<T>& values) const {
    if (!core_) return false;
    if (values.empty()) return true;
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->put_all_locked(values);
    core_->notify_all_locked();
    return true;
  }

  // Whether the receiving end still exists.
  bool is_open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    add_sender();
  }
  void add_sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->notify_all_locked();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end (one owner). Dropping it makes every later send fail and drops the values
// still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none when nothing is queued.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->empty_locked()) return std::nullopt;
    auto& items = core_->items;
    auto& head = core_->head;
    T value = std::move(items[head++]);
    if (head == items.size()) {
      items.clear();
      head = 0;
    } else if (head >= 64 && head * 2 >= items.size()) {
      // A receiver that takes one value at a time behind busy senders: drop the taken front.
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    return value;
  }

  // Moves every queued value (in order) to the end of `out`; the number moved. Draining into
  // the same, cleared vector each time recycles the buffers: nothing is allocated or moved.
  std::size_t drain(std::vector<T>& out) {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->take_all_locked(out);
  }

  // No sender is left and nothing is queued: no value will ever come.
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->empty_locked();
  }

  explicit operator bool() const { return core_ != nullptr; }

  // For the waiting operations of engine/async.hpp.
  const std::shared_ptr<detail::ChannelCore<T>>& core() const { return core_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void close() {
    if (!core_) return;
    std::vector<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      core_->head = 0;
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new open channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quillon::engine
