#pragma once
// The runtime's pool of threads for blocking work (name resolution, file encryption),
// run_blocking to await a job on it from a coroutine, and start_blocking to start one and go on.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/channel.hpp"

namespace quillon::engine {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads) : threads_(threads), pool_(threads) {}
  ~BlockingPool() { shutdown(); }
  // Stops taking jobs and waits for the running ones.
  void shutdown() {
    pool_.stop();
    pool_.join();
  }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // How many jobs run at once, for work split into jobs side by side.
  unsigned threads() const { return threads_; }

 private:
  unsigned threads_;
  boost::asio::thread_pool pool_;
};

namespace detail {

template <class R, class Handler, class Executor>
struct BlockingCall {
  std::mutex mutex;
  std::optional<Handler> handler;
  Executor executor;
  boost::asio::cancellation_slot slot;

  BlockingCall(Handler h, Executor ex, boost::asio::cancellation_slot s)
      : handler(std::move(h)), executor(std::move(ex)), slot(s) {}

  // Completes the waiting task once: with the job's outcome, or with none when abandoned.
  void finish(std::exception_ptr error, std::optional<R> value) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex);
      if (handler) {
        taken.emplace(std::move(*handler));
        handler.reset();
      }
    }
    if (!taken) return;
    boost::asio::post(executor,
                      [h = std::move(*taken), s = slot, error, value = std::move(value)]() mutable {
                        if (s.is_connected()) s.clear();
                        std::move(h)(error, std::move(value));
                      });
  }
};

}  // namespace detail

// Runs `job` on the pool and gives its value; none when the awaiting task was cancelled first
// (the job then runs to its end unobserved, so it must own everything it touches). An
// exception thrown by the job is rethrown here.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) boost::asio::awaitable<std::optional<R>> run_blocking(
    BlockingPool& pool, F job) {
  namespace asio = boost::asio;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, value] =
      co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
          [](auto handler, asio::thread_pool::executor_type pool_ex, F job) {
            auto ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            using Call = detail::BlockingCall<R, decltype(handler), decltype(ex)>;
            auto call = std::make_shared<Call>(std::move(handler), ex, slot);
            if (slot.is_connected()) {
              slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
                if (auto c = weak.lock()) c->finish(nullptr, std::nullopt);
              });
            }
            asio::post(pool_ex, [call, job = std::move(job)]() mutable {
              std::exception_ptr err;
              std::optional<R> result;
              try {
                result.emplace(job());
              } catch (...) {
                err = std::current_exception();
              }
              call->finish(err, std::move(result));
            });
          },
          token, pool.executor(), std::move(job));
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

// Starts `job` on the pool at once (here, when there is no pool) and gives the receiver its
// value arrives on, so that the task goes on meanwhile: a file written while the next piece
// arrives, the next chunk sealed while this one is sent. A receiver dropped before the value
// comes leaves the job to run to its end unobserved, so it must own what it touches.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Receiver<R> start_blocking(BlockingPool* pool, F job) {
  auto [tx, rx] = make_channel<R>();
  if (!pool) {
    (void)tx.send(job());
  } else {
    boost::asio::post(pool->executor(), [tx = std::move(tx), job = std::move(job)]() mutable {
      (void)tx.send(job());
    });
  }
  return std::move(rx);
}

}  // namespace quillon::engine
