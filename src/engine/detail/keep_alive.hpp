#pragma once
// The handle of a backend's keep-alive task: the task sleeps on `timer` between its cycles and
// ends once `stopped` is set. The backend stops it from its own strand or its destructor; the
// task holds a reference of its own, so the handle lives until the task has seen the stop.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace quillon::engine::detail {

struct KeepAliveControl {
  explicit KeepAliveControl(boost::asio::any_io_executor ex)
      : executor(std::move(ex)), timer(executor) {}

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  std::chrono::milliseconds cycle{5000};
  // The silence after which the task speaks.
  std::chrono::milliseconds idle{30000};
};

// Stops the task and lets go of the handle: `stopped` set, then a cancel of the timer posted to
// the task's executor, which keeps the handle alive through it.
inline void stop_keep_alive_task(std::shared_ptr<KeepAliveControl>& handle) {
  if (!handle) return;
  auto control = std::move(handle);
  control->stopped.store(true);
  boost::asio::post(control->executor, [control] { control->timer.cancel(); });
}

}  // namespace quillon::engine::detail
