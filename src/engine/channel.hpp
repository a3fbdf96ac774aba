#pragma once
// An unbounded multi-producer channel: sending never waits and never fails while the
// receiving end exists. The receiving end takes values without waiting (try_receive, drain)
// or, inside the engine's runtime, waits for them (engine/async.hpp).
#include <cstddef>
#include <deque>
#include <expected>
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
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;

  // Ready to be taken: a value, or the end (no sender left).
  bool ready_locked() const { return !items.empty() || senders == 0; }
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
    if (core_->items.empty()) return std::nullopt;
    T value = std::move(core_->items.front());
    core_->items.pop_front();
    return value;
  }

  // Moves every queued value (in order) to the end of `out`; the number moved.
  std::size_t drain(std::vector<T>& out) {
    if (!core_) return 0;
    std::deque<T> taken;
    {
      std::lock_guard lock(core_->mutex);
      taken.swap(core_->items);
    }
    const std::size_t n = taken.size();
    for (auto& item : taken) out.push_back(std::move(item));
    return n;
  }

  // No sender is left and nothing is queued: no value will ever come.
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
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
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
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
