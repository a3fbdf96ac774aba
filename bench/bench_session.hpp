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

class BenchSession {
 public:
  // The pool the window gives the engine on this machine.
  BenchSession()
      : runtime_(4, engine::blocking_threads_for_machine()), options_(core::options_store_new()) {
    auto [events, receiver] = engine::make_engine_event_channel();
    events_ = std::move(receiver);
    ctx_.options = options_;
    ctx_.events.channel = std::move(events);
    ctx_.events.session_id = 1;
    ctx_.cancel = std::make_shared<engine::CancelSignal>();
    ctx_.prompt_lock = std::make_shared<engine::PromptLock>();
    ctx_.speed_limiter = std::make_shared<engine::SpeedLimiter>(options_);
    ctx_.blocking = runtime_.handle()->blocking;
    ctx_.step_host = engine::make_step_host(strand_);
  }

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
  double time_operation(const std::function<bool()>& op) {
    const auto started = std::chrono::steady_clock::now();
    if (!op()) throw std::runtime_error("the operation failed:\n" + drain_log());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // The seconds `backend` took to send `local` up to, or fetch it from, `name` in the Unix
  // folder `remote_dir` (`size`: the remote file's, for a download that knows it).
  double time_transfer(engine::Backend& backend, const std::string& local,
                       std::string_view remote_dir, std::string name, bool upload,
                       std::optional<std::uint64_t> size = std::nullopt) {
    engine::TransferRequest request;
    request.local_path = local;
    request.remote_dir = *core::server_path_parse(remote_dir, core::ServerType::Unix);
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.size = size;
    const double seconds = time_operation([&] {
      return run_keeping_log(backend.transfer(ctx_, request)) == engine::CommandResult::Ok;
    });
    last_log = drain_log();
    return seconds;
  }

  // The seconds `backend` took to list the Unix folder `folder` afresh, which must give
  // `entries` entries.
  double time_listing(engine::Backend& backend, std::string_view folder, std::size_t entries) {
    const double seconds = time_operation([&] {
      auto listing = run_keeping_log(backend.list(
          ctx_, *core::server_path_parse(folder, core::ServerType::Unix), "", true, false, false));
      return listing && listing->entries.size() == entries;
    });
    drain_log();
    return seconds;
  }

  // What the last transfer logged, for a bench that reports where its time went.
  std::string last_log;

  // The log lines written since the last call, one a line.
  std::string drain_log() {
    std::string out;
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) out += log->text + "\n";
    }
    return out;
  }

  // Open to the benchmarks, which hand the context to the backend they time.
  engine::EngineRuntime runtime_;
  boost::asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
};

}  // namespace quillon::bench
