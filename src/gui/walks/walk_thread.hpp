#pragma once
// A walk that runs on a thread of its own and hands what it finds to the window over an
// unbounded channel. The window owns the thread: dropping the walk raises its stop flag,
// closes the channel (the walk's next send fails) and joins the thread, which notices either
// before it touches its next entry. Included by .cpp files only (it brings the channel in).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/channel.hpp"

namespace quillon::gui::detail {

// The walk's end of the channel: values wait in a batch of at most `cap` and go to the window
// together, when the batch is full or when the walk flushes (after a folder, at the end), each
// time with the window's wake-up (when there is one) so that it takes them in at once rather
// than at its next frame.
template <class T>
class WalkBatch {
 public:
  WalkBatch(engine::Sender<T> sender, std::size_t cap, std::function<void()> wake = {})
      : sender_(std::move(sender)), cap_(cap), wake_(std::move(wake)) {
    batch_.reserve(cap);
  }
  // False once the window has dropped its end: the walk should end.
  bool push(T&& value) {
    batch_.push_back(std::move(value));
    return batch_.size() < cap_ ? open_ : flush();
  }
  bool flush() {
    if (!batch_.empty()) {
      open_ = sender_.send_batch(batch_) && open_;
      if (open_ && wake_) wake_();
    }
    return open_;
  }

 private:
  engine::Sender<T> sender_;
  std::vector<T> batch_;
  std::size_t cap_;
  std::function<void()> wake_;
  bool open_ = true;
};

template <class T>
class WalkThread {
 public:
  // Starts `body(batch, stop)` on a new thread; the batch is flushed when the body returns.
  // When no thread can be made, the walk holds the system's reason and has ended. `wake` (when
  // given) is called from the walk's thread after each batch it hands over.
  template <class Body>
  static std::unique_ptr<WalkThread> start(Body body, std::size_t batch_cap,
                                           std::function<void()> wake = {}) {
    auto walk = std::make_unique<WalkThread>();
    auto [sender, receiver] = engine::make_channel<T>();
    walk->receiver_ = std::move(receiver);
    auto run = [body = std::move(body), sender = std::move(sender), cap = batch_cap,
                wake = std::move(wake), stop = walk->stop_, ended = walk->ended_]() mutable {
      {
        WalkBatch<T> batch(std::move(sender), cap, std::move(wake));
        body(batch, static_cast<const std::atomic<bool>&>(*stop));
        (void)batch.flush();
      }  // the sender goes here: the channel is finished once its values are taken
      ended->store(true);
    };
    try {
      walk->thread_ = std::thread(std::move(run));
    } catch (const std::system_error& error) {
      walk->start_error_ = error.code().message();
      walk->ended_->store(true);
    }
    return walk;
  }

  WalkThread() = default;
  WalkThread(const WalkThread&) = delete;
  WalkThread& operator=(const WalkThread&) = delete;
  ~WalkThread() {
    stop_->store(true);
    receiver_ = engine::Receiver<T>{};  // the walk's next send fails
    if (thread_.joinable()) thread_.join();
  }

  // Moves up to `cap` waiting values, oldest first, to the end of `out`; never waits.
  std::size_t take(std::vector<T>& out, std::size_t cap) {
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
      receiver_.drain(buffer_);
    }
    const std::size_t n = std::min(cap, buffer_.size() - head_);
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), std::make_move_iterator(first),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    head_ += n;
    return n;
  }
  // Raises the stop flag: the walk ends before its next entry.
  void stop() { stop_->store(true); }
  // True once the walk's thread has ended.
  bool finished() const { return ended_->load(); }
  // True once the walk has ended and every value it sent has been taken.
  bool drained() const { return finished() && head_ == buffer_.size() && receiver_.is_finished(); }
  const std::optional<std::string>& start_error() const { return start_error_; }

 private:
  engine::Receiver<T> receiver_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<T> buffer_;  // taken from the channel, read from `head_`
  std::size_t head_ = 0;
  std::thread thread_;
  std::optional<std::string> start_error_;
};

}  // namespace quillon::gui::detail
