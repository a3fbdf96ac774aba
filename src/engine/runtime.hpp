#pragma once
// The engine's asynchronous runtime: four worker threads named "quillon-engine" running every
// engine session, the event bridge and all network work, and a separate pool of threads for
// blocking work. Each worker runs an event loop of its own and a session stays on one of
// them, so the steps of one transfer hand over to each other without waking other threads.
// Non-engine code only creates it and passes its handle on.
#include <memory>

namespace quillon::engine {

namespace detail {
struct RuntimeCore;
}

// A shared reference to a running runtime, used to start sessions and tasks on it. Once the
// runtime has shut down, tasks started through a handle never run.
using RuntimeHandle = std::shared_ptr<detail::RuntimeCore>;

// Threads for the blocking pool sized to the machine: one a core, at least four and at most
// eight. Encryption (a Proton upload seals several blocks at once, each by several jobs) keeps
// as many busy as it is given; name resolution and file reads need a few beside it.
unsigned blocking_threads_for_machine();

class EngineRuntime {
 public:
  EngineRuntime();
  explicit EngineRuntime(unsigned worker_threads, unsigned blocking_threads = 4);
  // Stops the workers, waits for them and for the blocking pool, then drops every task still
  // running or waiting (their coroutine frames are destroyed, nothing is resumed).
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  RuntimeHandle handle() const { return core_; }
  // Shuts down now (the destructor does nothing more afterwards).
  void shutdown();

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace quillon::engine
