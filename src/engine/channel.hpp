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

// Whether a value sent wakes a receiver that waits: at once, or (a value that only waits to be
// seen) not while the receiver holds such wake-ups back (async_wait_urgent).
enum class SendWake { Now, CanWait };

namespace detail {

// Queued values live in a list of buffers. Whatever takes time (allocating a buffer, moving
// a batch, destroying taken values) is done outside the mutex, so that the mutex is only ever
// held for a constant amount of work: a receiver never waits while a sender grows a buffer.
template <class T>
struct ChannelBuffer {
  std::vector<T> values;
  std::size_t head = 0;  // values[head..] are still queued
  std::unique_ptr<ChannelBuffer> next;
};

template <class T>
class ChannelCore final : public WaitOwner {
 public:
  using Buffer = ChannelBuffer<T>;
  using BufferPtr = std::unique_ptr<Buffer>;

  // The room a sender reserves for a new buffer: small for the first value of a quiet
  // channel, larger while values pile up.
  static constexpr std::size_t kFirstBufferRoom = 32;
  static constexpr std::size_t kBufferRoom = 256;
  // Emptied buffers kept for the senders, and the largest room kept with one.
  static constexpr std::size_t kKeptBuffers = 8;
  static constexpr std::size_t kKeptRoom = 4 * kBufferRoom;

  // The queue: every linked buffer holds at least one queued value.
  BufferPtr first;
  Buffer* last = nullptr;
  // Emptied buffers (no values, maybe some room) for the senders.
  BufferPtr spare;
  std::size_t spare_count = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // While `holding`, a value sent as one that can wait is queued without waking the receiver;
  // `urgent_queued` says whether one sent to wake it at once is queued.
  bool holding = false;
  bool urgent_queued = false;

  bool empty_locked() const { return first == nullptr; }
  // Ready to be taken: a value, or the end (no sender left).
  bool ready_locked() const { return !empty_locked() || senders == 0; }

  // Room for one more value in the last buffer, without growing it.
  bool last_has_room_locked() const {
    return last != nullptr && last->values.size() < last->values.capacity();
  }
  void link_locked(BufferPtr buffer) {
    Buffer* raw = buffer.get();
    if (last) {
      last->next = std::move(buffer);
    } else {
      first = std::move(buffer);
    }
    last = raw;
  }
  // A kept buffer, or none.
  BufferPtr take_spare_locked() {
    if (!spare) return nullptr;
    BufferPtr buffer = std::move(spare);
    spare = std::move(buffer->next);
    --spare_count;
    return buffer;
  }
  // The whole queue, unlinked.
  BufferPtr detach_locked() {
    last = nullptr;
    urgent_queued = false;
    return std::move(first);
  }
  // Unlinks the first buffer (its values all taken).
  BufferPtr pop_first_locked() {
    BufferPtr buffer = std::move(first);
    first = std::move(buffer->next);
    if (!first) {
      last = nullptr;
      urgent_queued = false;
    }
    return buffer;
  }
  // After a value was queued: wakes the receiver unless it holds back the wake-ups of values
  // that can wait and this is one.
  void notify_sent_locked(SendWake wake) {
    if (wake == SendWake::Now) urgent_queued = true;
    if (wake == SendWake::Now || !holding) notify_all_locked();
  }
  // Ends a hold of async_wait_urgent before anything urgent came (a timer's doing): the
  // receiver wakes to take what piled up.
  void release_hold() {
    std::lock_guard lock(mutex);
    holding = false;
    notify_all_locked();
  }

  // Empties the buffers of `chain` (outside the mutex) and keeps a few for the senders.
  void recycle(BufferPtr chain) {
    BufferPtr rest = std::move(chain);
    BufferPtr keep;
    for (std::size_t n = 0; rest && n < kKeptBuffers; ++n) {
      BufferPtr buffer = std::move(rest);
      rest = std::move(buffer->next);
      buffer->values.clear();
      if (buffer->values.capacity() > kKeptRoom) std::vector<T>().swap(buffer->values);
      buffer->head = 0;
      buffer->next = std::move(keep);
      keep = std::move(buffer);
    }
    free_chain(std::move(rest));
    if (!keep) return;
    // At most kKeptBuffers steps under the mutex.
    BufferPtr dropped;
    {
      std::lock_guard lock(mutex);
      while (keep) {
        BufferPtr next = std::move(keep->next);
        if (spare_count < kKeptBuffers && receiver_alive) {
          keep->next = std::move(spare);
          spare = std::move(keep);
          ++spare_count;
        } else {
          keep->next = std::move(dropped);
          dropped = std::move(keep);
        }
        keep = std::move(next);
      }
    }
    free_chain(std::move(dropped));
  }

  // A buffer with room for at least one value: kept or new, reserved outside the mutex.
  // Called without the mutex.
  BufferPtr make_buffer(BufferPtr kept, bool quiet) {
    BufferPtr buffer = kept ? std::move(kept) : std::make_unique<Buffer>();
    if (buffer->values.capacity() == 0)
      buffer->values.reserve(quiet ? kFirstBufferRoom : kBufferRoom);
    return buffer;
  }

  // Destroys a chain iteratively (a long one would otherwise recurse through `next`).
  static void free_chain(BufferPtr chain) {
    while (chain) chain = std::move(chain->next);
  }

  ~ChannelCore() override {
    free_chain(std::move(first));
    free_chain(std::move(spare));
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
  std::expected<void, T> send(T value, SendWake wake = SendWake::Now) const {
    if (!core_) return std::unexpected(std::move(value));
    auto& core = *core_;
    typename detail::ChannelCore<T>::BufferPtr kept;
    bool quiet = false;
    {
      std::lock_guard lock(core.mutex);
      if (!core.receiver_alive) return std::unexpected(std::move(value));
      if (!core.last_has_room_locked()) {
        kept = core.take_spare_locked();
        quiet = core.empty_locked();
      }
      if (core.last_has_room_locked() || (kept && kept->values.capacity() > 0)) {
        if (kept) core.link_locked(std::move(kept));
        core.last->values.push_back(std::move(value));
        core.notify_sent_locked(wake);
        return {};
      }
    }
    // The buffer gets its room outside the mutex.
    auto buffer = core.make_buffer(std::move(kept), quiet);
    {
      std::lock_guard lock(core.mutex);
      if (!core.receiver_alive) return std::unexpected(std::move(value));
      if (core.last_has_room_locked()) {
        // Another sender linked a buffer meanwhile.
        core.last->values.push_back(std::move(value));
      } else {
        buffer->values.push_back(std::move(value));
        core.link_locked(std::move(buffer));
      }
      core.notify_sent_locked(wake);
    }
    if (buffer) core.recycle(std::move(buffer));
    return {};
  }

  // Appends every value of `values` in order, with one wake-up: the buffer is linked into the
  // queue as it stands, no value is moved. `values` is left empty (keep it for the next batch:
  // it gets the room of a buffer the receiver gave back). False, with `values` untouched, when
  // the receiving end is gone.
  bool send_batch(std::vector<T>& values) const {
    if (!core_) return false;
    if (values.empty()) return true;
    auto& core = *core_;
    typename detail::ChannelCore<T>::BufferPtr buffer;
    {
      std::lock_guard lock(core.mutex);
      if (!core.receiver_alive) return false;
      buffer = core.take_spare_locked();
      if (buffer) {
        buffer->values.swap(values);  // the caller keeps the kept buffer's room
        core.link_locked(std::move(buffer));
        core.notify_all_locked();
        return true;
      }
    }
    buffer = std::make_unique<detail::ChannelBuffer<T>>();
    buffer->values.swap(values);
    {
      std::lock_guard lock(core.mutex);
      if (core.receiver_alive) {
        core.link_locked(std::move(buffer));
        core.notify_all_locked();
        return true;
      }
    }
    values.swap(buffer->values);
    return false;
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
    return try_receive_if([](const T&) { return true; });
  }

  // The next value when `wanted(value)` holds for it; none (and the value stays first) when
  // not, or when nothing is queued. `wanted` runs under the channel's lock: keep it a look.
  template <class Wanted>
  std::optional<T> try_receive_if(Wanted&& wanted) {
    if (!core_) return std::nullopt;
    auto& core = *core_;
    typename detail::ChannelCore<T>::BufferPtr spent;
    std::optional<T> value;
    {
      std::lock_guard lock(core.mutex);
      if (core.empty_locked()) return std::nullopt;
      auto& first = *core.first;
      if (!wanted(std::as_const(first.values[first.head]))) return std::nullopt;
      value.emplace(std::move(first.values[first.head++]));
      if (first.head == first.values.size()) spent = core.pop_first_locked();
    }
    if (spent) core.recycle(std::move(spent));
    return value;
  }

  // Moves every queued value (in order) to the end of `out`; the number moved. The queue is
  // unlinked under the lock and moved afterwards; when `out` is empty it takes the first
  // buffer as it stands, and the buffer it had goes back to the senders.
  std::size_t drain(std::vector<T>& out) {
    if (!core_) return 0;
    auto chain = take_queue();
    std::size_t n = 0;
    for (auto* buffer = chain.get(); buffer; buffer = buffer->next.get()) {
      auto& values = buffer->values;
      n += values.size() - buffer->head;
      if (out.empty() && buffer->head == 0) {
        out.swap(values);
      } else {
        out.insert(
            out.end(),
            std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(buffer->head)),
            std::make_move_iterator(values.end()));
      }
    }
    core_->recycle(std::move(chain));
    return n;
  }

  // Hands every queued buffer over as it stands, oldest first: `take(std::vector<T>&&)` gets
  // each one, no value is moved. The number of values handed over.
  template <class Take>
  std::size_t drain_buffers(Take&& take) {
    if (!core_) return 0;
    auto chain = take_queue();
    std::size_t n = 0;
    for (auto* buffer = chain.get(); buffer; buffer = buffer->next.get()) {
      auto& values = buffer->values;
      // Values before `head` were taken one at a time already.
      values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(buffer->head));
      buffer->head = 0;
      n += values.size();
      take(std::move(values));
      values = {};
    }
    core_->recycle(std::move(chain));
    return n;
  }

  // Gives a buffer handed over by drain_buffers back once its values are used, so that the
  // senders reuse its room.
  void give_back(std::vector<T>&& buffer) {
    if (!core_ || buffer.capacity() == 0) return;
    auto shell = std::make_unique<detail::ChannelBuffer<T>>();
    shell->values = std::move(buffer);
    core_->recycle(std::move(shell));
  }

  // How many values are queued now.
  std::size_t queued_count() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    std::size_t n = 0;
    for (const auto* buffer = core_->first.get(); buffer; buffer = buffer->next.get()) {
      n += buffer->values.size() - buffer->head;
    }
    return n;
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
  typename detail::ChannelCore<T>::BufferPtr take_queue() {
    std::lock_guard lock(core_->mutex);
    return core_->detach_locked();
  }
  void close() {
    if (!core_) return;
    // Destroyed outside the lock.
    typename detail::ChannelCore<T>::BufferPtr dropped;
    typename detail::ChannelCore<T>::BufferPtr spare;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped = core_->detach_locked();
      spare = std::move(core_->spare);
      core_->spare_count = 0;
    }
    detail::ChannelCore<T>::free_chain(std::move(dropped));
    detail::ChannelCore<T>::free_chain(std::move(spare));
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
