// One engine session for a benchmark: a runtime, the options, a command context wired to an event
// channel, and one strand that every operation runs on, as the commands of an engine session do.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/options.hpp"
#include "engine/backend.hpp"
#include "engine/context.hpp"
#include "engine/deadline.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/speed_limiter.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::bench {

// Wires `ctx` for a bench that drives a backend on a runtime of its own: the options, a cancel
// signal of its own and the runtime's blocking pool, its events sent to the receiver returned.
engine::EngineEventReceiver wire_bench_context(engine::CommandContext& ctx,
                                               engine::EngineRuntime& runtime,
                                               core::OptionsPtr options);

class BenchSession {
 public:
  // The pool the window gives the engine on this machine.
  BenchSession();

  // Runs an operation on the session's strand, hosted as a session hosts its commands (its
  // guarded steps run in place), and waits for its value; the log it wrote is dropped.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto value = run_keeping_log(std::move(task));
    drain_log();
    return value;
  }
  // The same, leaving the log for drain_log.
  template <class T>
  T run_keeping_log(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(strand_, engine::run_hosted_command(ctx_, std::move(task)),
                                        boost::asio::use_future);
    return future.get();
  }

  // The seconds an operation took; throws with the log when it reports failure.
  double time_operation(const std::function<bool()>& op);

  // The seconds `backend` took to send `local` up to, or fetch it from, `name` in the Unix
  // folder `remote_dir` (`size`: the remote file's, for a download that knows it).
  double time_transfer(engine::Backend& backend, const std::string& local,
                       std::string_view remote_dir, std::string name, bool upload,
                       std::optional<std::uint64_t> size = std::nullopt);

  // The seconds `backend` took to list the Unix folder `folder` afresh, which must give
  // `entries` entries.
  double time_listing(engine::Backend& backend, std::string_view folder, std::size_t entries);

  // What the last transfer logged, for a bench that reports where its time went.
  std::string last_log;

  // The log lines written since the last call, one a line.
  std::string drain_log();

  // The user's earlier "Don't ask again" of the insecure-connection question for the plain-http
  // server on this computer at `port`, held by the session's trust store.
  void remember_plain_http(std::uint16_t port);

  // Open to the benchmarks, which hand the context to the backend they time.
  engine::EngineRuntime runtime_;
  boost::asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
};

}  // namespace quillon::bench
