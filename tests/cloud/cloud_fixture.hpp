#pragma once
// Shared fixture of the cloud tests: a runtime, an options store, the event channel drained
// as the window would, a command context with its cancel signal, and helpers to run
// coroutines from the test thread. The process's test CA is installed before anything builds
// the shared root store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/context.hpp"
#include "engine/net_test_certs.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "storage/trust_store.hpp"
#include "support/fake_http_service.hpp"

namespace quillon::engine::cloud::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpService;
using test::FakeResponse;
using test::RecordedRequest;

// Where the manual clocks of the tests start.
inline const auto kStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

// A path on a Unix-like server from its segments.
inline core::ServerPath unix_path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// "d name" for folders and "f name" for files, in listing order.
inline std::vector<std::string> entry_names(const DirListing& listing) {
  std::vector<std::string> out;
  for (const auto& entry : listing.entries)
    out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
  return out;
}

// The entry names of a listing, folders with a "/" after them; none for a failed listing.
inline std::vector<std::string> names_of(const DirListing& listing) {
  std::vector<std::string> out;
  for (const auto& entry : listing.entries) out.push_back(entry.name + (entry.is_dir ? "/" : ""));
  return out;
}
inline std::vector<std::string> names_of(const ListResult& listing) {
  return listing ? names_of(*listing) : std::vector<std::string>{};
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    test::process_test_ca();
    auto [tx, rx] = make_engine_event_channel();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    core::options_set_int(*options_, core::OptionId::Timeout, 20);
    set_retry_wait_scale(0.001);
  }
  ~CloudTest() override { set_retry_wait_scale(1.0); }

  CommandContext context() {
    CommandContext ctx;
    ctx.options = options_;
    ctx.events.channel = events_tx_;
    ctx.events.last_activity = activity_;
    ctx.events.session_id = 7;
    ctx.cancel = cancel_;
    ctx.cancel_mark = cancel_->count();
    ctx.trust_store = remembered_;
    return ctx;
  }

  // The user's earlier "Don't ask again" of the insecure-connection question for the server of
  // a site address (plain http on this computer; an address without a scheme is plain http), as
  // a run before this one left it in the trust store: for the tests whose window side is not
  // theirs to play. An address of another scheme names no such server.
  void remember_plain_http(std::string address) {
    if (address.find("://") == std::string::npos) address = "http://" + address;
    const auto parsed = detail::parse_http_url(address);
    if (!parsed || parsed->scheme != "http") return;
    trust_store()->add_insecure_host(parsed->host, parsed->port, false);
  }
  // The trust store every context() carries from its first use on, where a yes to the
  // insecure-connection question is kept for the test's run; nothing of it is written.
  const std::shared_ptr<storage::TrustStore>& trust_store() {
    if (!remembered_) {
      remembered_ = std::make_shared<storage::TrustStore>(
          options_, std::filesystem::temp_directory_path() / "quillon-unwritten-trust");
    }
    return remembered_;
  }

  // Runs a coroutine on a strand of the runtime and waits for its value (at most `limit`; a
  // test that seeds thousands of objects asks for more, so a busy machine does not abort it).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto strand = runtime_.handle()->make_strand();
    auto future = asio::co_spawn(*strand, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  HttpClientPtr client() {
    core::Server site;
    auto built = cloud_build_http_client(*options_, site);
    EXPECT_TRUE(built.has_value()) << built.error();
    return *built;
  }

  // Raises the cancel signal after a delay, from another thread (as the window does).
  std::jthread cancel_after(std::chrono::milliseconds delay) {
    return std::jthread([signal = cancel_, delay] {
      std::this_thread::sleep_for(delay);
      signal->raise();
    });
  }

  // Raises the cancel signal a delay after `ready` first holds, from another thread.
  template <class Ready>
  std::jthread cancel_once(Ready ready, std::chrono::milliseconds delay) {
    return std::jthread([signal = cancel_, ready = std::move(ready), delay](std::stop_token stop) {
      while (!ready()) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(delay);
      signal->raise();
    });
  }

  // The progress records sent so far (and everything else dropped).
  std::vector<TransferStatus> statuses() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<TransferStatus> out;
    for (auto& [id, event] : pairs) {
      if (auto* status = std::get_if<TransferStatusEvent>(&event); status && status->status) {
        out.push_back(*status->status);
      }
    }
    return out;
  }

  // The log lines sent so far (and everything else dropped).
  std::vector<LogMessage> logs() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<LogMessage> out;
    for (auto& [id, event] : pairs) {
      if (auto* log = std::get_if<LogMessage>(&event)) out.push_back(std::move(*log));
    }
    return out;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (auto& log : logs()) out.push_back(std::move(log.text));
    return out;
  }

  void set_timeout(std::int64_t seconds) {
    core::options_set_int(*options_, core::OptionId::Timeout, seconds);
  }

  core::OptionsPtr options_ = core::options_store_new();
  CancelSignalPtr cancel_ = std::make_shared<CancelSignal>();
  std::shared_ptr<storage::TrustStore> remembered_;  // trust_store()'s
  std::shared_ptr<std::atomic<std::uint64_t>> activity_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  EngineRuntime runtime_{4};
  EngineEventSender events_tx_;
  EngineEventReceiver events_rx_;
};

// A backend for tests of the base: every operation but sign-in succeeds without a request;
// a test's backend overrides what it looks at.
class QuietCloudBackend : public CloudBackend {
 public:
  using CloudBackend::CloudBackend;
  Task<ListResult> run_list(const CommandContext&, const core::ServerPath&, std::string_view, bool,
                            bool, bool) override {
    co_return DirListing{};
  }
  Task<CommandResult> run_mkdir(const CommandContext&, const core::ServerPath&) override {
    co_return CommandResult::Ok;
  }
  Task<CommandResult> run_delete_files(const CommandContext&, const core::ServerPath&,
                                       const std::vector<std::string>&) override {
    co_return CommandResult::Ok;
  }
  Task<CommandResult> run_rmdir(const CommandContext&, const core::ServerPath&,
                                std::string_view) override {
    co_return CommandResult::Ok;
  }

 protected:
  Task<CommandResult> rename_item(const CommandContext&, const core::ServerPath&, std::string_view,
                                  const core::ServerPath&, std::string_view) override {
    co_return CommandResult::Ok;
  }
  Task<CommandResult> download(const CommandContext&, const TransferRequest&) override {
    co_return CommandResult::Ok;
  }
  Task<CommandResult> upload(const CommandContext&, const TransferRequest&) override {
    co_return CommandResult::Ok;
  }
};

// The request's outcome as a short text: the status number, or the failure's name.
inline std::string outcome_text(const CloudResult<HttpReply>& result) {
  if (result) return std::to_string(result->status());
  return command_result_name(result.error());
}

// Reads a whole body without limits (for checks).
inline asio::awaitable<std::expected<std::string, std::string>> drain_body(HttpReply& reply) {
  std::string out;
  for (;;) {
    auto piece = co_await reply.next_chunk();
    if (!piece) co_return std::unexpected(error_chain_text(piece.error()));
    if (!*piece) co_return out;
    out.append((*piece)->begin(), (*piece)->end());
  }
}

}  // namespace quillon::engine::cloud::testing
