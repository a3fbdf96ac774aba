#include "engine/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "engine/detail/waiter.hpp"
#include "engine/runtime_core.hpp"

namespace quillon::engine {

namespace asio = boost::asio;

std::optional<asio::any_io_executor> detail::RuntimeCore::make_strand() {
  std::lock_guard lock(shutdown_mutex);
  if (stopped || contexts.empty()) return std::nullopt;
  auto& context = *contexts[next_context++ % contexts.size()];
  return asio::any_io_executor(asio::make_strand(context.get_executor()));
}

unsigned blocking_threads_for_machine() {
  return std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
}

EngineRuntime::EngineRuntime() : EngineRuntime(4) {}

EngineRuntime::EngineRuntime(unsigned worker_threads, unsigned blocking_threads)
    : core_(std::make_shared<detail::RuntimeCore>()) {
  worker_threads = std::max(worker_threads, 1u);
  for (unsigned i = 0; i < worker_threads; ++i) {
    core_->contexts.push_back(std::make_unique<detail::WorkerContext>());
  }
  core_->blocking = std::make_shared<BlockingPool>(blocking_threads);
  for (auto& context : core_->contexts) {
    core_->workers.emplace_back([io = context.get()] {
      pthread_setname_np(pthread_self(), "quillon-engine");
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

EngineRuntime::~EngineRuntime() { shutdown(); }

void EngineRuntime::shutdown() {
  {
    std::lock_guard lock(core_->shutdown_mutex);
    if (core_->stopped) return;
    core_->stopped = true;
  }
  for (auto& context : core_->contexts) context->stop();
  for (auto& worker : core_->workers) {
    if (worker.joinable()) worker.join();
  }
  core_->workers.clear();
  // Blocking jobs finish; their completions queue up on the stopped loops.
  core_->blocking->shutdown();
  std::vector<std::unique_ptr<detail::WorkerContext>> contexts;
  {
    std::lock_guard lock(core_->shutdown_mutex);
    contexts = std::move(core_->contexts);
  }
  // Tasks parked on the engine's own primitives would never be resumed nor destroyed by a
  // loop: drop them first. Then every loop drops its queued work before any loop goes, since
  // a task of one loop may own sockets and timers of another.
  for (auto& context : contexts) {
    detail::abandon_waiters_of(static_cast<asio::execution_context*>(context.get()));
  }
  for (auto& context : contexts) context->drop_queued_work();
  contexts.clear();
}

}  // namespace quillon::engine
