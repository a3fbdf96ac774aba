#include "bench_session.hpp"

#include <filesystem>

#include "storage/trust_store.hpp"

namespace quillon::bench {

engine::EngineEventReceiver wire_bench_context(engine::CommandContext& ctx,
                                               engine::EngineRuntime& runtime,
                                               core::OptionsPtr options) {
  auto [events, receiver] = engine::make_engine_event_channel();
  ctx.options = std::move(options);
  ctx.events.channel = std::move(events);
  ctx.cancel = std::make_shared<engine::CancelSignal>();
  ctx.blocking = runtime.handle()->blocking;
  return std::move(receiver);
}

BenchSession::BenchSession()
    : runtime_(4, engine::blocking_threads_for_machine()), options_(core::options_store_new()) {
  events_ = wire_bench_context(ctx_, runtime_, options_);
  ctx_.events.session_id = 1;
  ctx_.prompt_lock = std::make_shared<engine::PromptLock>();
  ctx_.speed_limiter = std::make_shared<engine::SpeedLimiter>(options_);
  ctx_.step_host = engine::make_step_host(strand_);
}

void BenchSession::remember_plain_http(std::uint16_t port) {
  if (!ctx_.trust_store) {
    // Nothing of it is written: the answer holds for the run.
    ctx_.trust_store = std::make_shared<storage::TrustStore>(
        options_, std::filesystem::temp_directory_path() / "quillon-bench-trust");
  }
  ctx_.trust_store->add_insecure_host("127.0.0.1", port, false);
}

double BenchSession::time_operation(const std::function<bool()>& op) {
  const auto started = std::chrono::steady_clock::now();
  if (!op()) throw std::runtime_error("the operation failed:\n" + drain_log());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double BenchSession::time_transfer(engine::Backend& backend, const std::string& local,
                                   std::string_view remote_dir, std::string name, bool upload,
                                   std::optional<std::uint64_t> size) {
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

double BenchSession::time_listing(engine::Backend& backend, std::string_view folder,
                                  std::size_t entries) {
  const double seconds = time_operation([&] {
    auto listing = run_keeping_log(backend.list(
        ctx_, *core::server_path_parse(folder, core::ServerType::Unix), "", true, false, false));
    return listing && listing->entries.size() == entries;
  });
  drain_log();
  return seconds;
}

std::string BenchSession::drain_log() {
  std::string out;
  while (auto pair = events_.try_receive()) {
    if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) out += log->text + "\n";
  }
  return out;
}

}  // namespace quillon::bench
