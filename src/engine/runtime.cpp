#include "engine/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include "engine/detail/waiter.hpp"
#include "engine/runtime_core.hpp"

namespace quillon::engine {

namespace asio = boost::asio;

std::optional<asio::any_io_executor> detail::RuntimeCore::make_strand() {
  std::lock_guard lock(shutdown_mutex);
  if (stopped || !io) return std::nullopt;
  return asio::any_io_executor(asio::make_strand(io->get_executor()));
}

EngineRuntime::EngineRuntime() : EngineRuntime(4) {}

EngineRuntime::EngineRuntime(unsigned worker_threads, unsigned blocking_threads)
    : core_(std::make_shared<detail::RuntimeCore>()) {
  core_->io = std::make_unique<asio::io_context>(static_cast<int>(worker_threads));
  core_->blocking = std::make_shared<BlockingPool>(blocking_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    core_->workers.emplace_back([io = core_->io.get()] {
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
  core_->io->stop();
  for (auto& worker : core_->workers) {
    if (worker.joinable()) worker.join();
  }
  core_->workers.clear();
  // Blocking jobs finish; their completions queue up on the stopped context.
  core_->blocking->shutdown();
  // Tasks parked on the engine's own primitives would never be resumed nor destroyed by the
  // context: drop them first, then let the context destroy everything else it holds.
  detail::abandon_waiters_of(static_cast<asio::execution_context*>(core_->io.get()));
  std::unique_ptr<asio::io_context> io;
  {
    std::lock_guard lock(core_->shutdown_mutex);
    io = std::move(core_->io);
  }
  io.reset();
}

}  // namespace quillon::engine
