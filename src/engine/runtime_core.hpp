#pragma once
// The Asio side of the runtime, for engine code.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/blocking.hpp"
#include "engine/runtime.hpp"

namespace quillon::engine::detail {

struct RuntimeCore {
  // Null once the runtime has shut down.
  std::unique_ptr<boost::asio::io_context> io;
  std::shared_ptr<BlockingPool> blocking;
  std::vector<std::thread> workers;
  std::mutex shutdown_mutex;
  bool stopped = false;

  // A new strand on the runtime; none after shutdown.
  std::optional<boost::asio::any_io_executor> make_strand();
};

}  // namespace quillon::engine::detail
