#pragma once
// The Asio side of the runtime, for engine code.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/blocking.hpp"

namespace quillon::engine::detail {

// One worker's event loop. Everything a session does, its sockets, timers and helper
// strands, runs on the loop its strand was made on: handing work from one strand to another
// of the same loop stays on that thread instead of waking another one.
class WorkerContext : public boost::asio::io_context {
 public:
  WorkerContext() : boost::asio::io_context(1) {}
  // Destroys every handler and task still queued, leaving the services in place, so that
  // what they own may still reach the services of the other loops.
  void drop_queued_work() { shutdown(); }
};

struct RuntimeCore {
  // One loop per worker thread; empty once the runtime has shut down.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::shared_ptr<BlockingPool> blocking;
  std::vector<std::thread> workers;
  std::mutex shutdown_mutex;
  bool stopped = false;
  unsigned next_context = 0;

  // A new strand on the runtime, on the loops in turn; none after shutdown.
  std::optional<boost::asio::any_io_executor> make_strand();
};

}  // namespace quillon::engine::detail
