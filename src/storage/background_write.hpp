#pragma once
// A settings file written on a thread of its own: writing a file flushes it to the disk, which
// can take seconds while a large transfer's data is written back, and the window's frame must
// not wait for that. One write at a time per file; the window takes its outcome on a later
// frame, and a write made in the foreground waits for it first, so that an older document
// never lands over a newer one.
#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillon::storage {

class BackgroundWrite {
 public:
  using Outcome = std::expected<void, std::string>;

  // Whether a write is still under way.
  bool running() {
    std::lock_guard guard(mutex_);
    return running_locked();
  }
  // Starts `write` (a callable giving an Outcome) on a thread of its own; false, and nothing
  // started, while the previous write still runs.
  template <class Write>
  bool start(Write write) {
    std::lock_guard guard(mutex_);
    if (running_locked()) return false;
    write_ = std::async(std::launch::async, std::move(write));
    return true;
  }
  // The outcome of a write that has ended, given once; none while it runs or when none ran.
  std::optional<Outcome> outcome() {
    std::lock_guard guard(mutex_);
    if (!write_.valid() || running_locked()) return std::nullopt;
    return write_.get();
  }
  // Waits for a write still running; its outcome stays to be taken.
  void wait() {
    std::lock_guard guard(mutex_);
    if (write_.valid()) write_.wait();
  }

 private:
  bool running_locked() const {
    return write_.valid() && write_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  std::mutex mutex_;
  std::future<Outcome> write_;
};

}  // namespace quillon::storage
