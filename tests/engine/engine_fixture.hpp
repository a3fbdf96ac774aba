/*
 * Lets a test drive engine sessions against a backend whose answers it writes beforehand. Test and
 * backend share one Script behind a mutex: the test fills in results and listings, and
 * ScriptedBackend notes its calls there and reads its answers back. The EngineTest constructor
 * registers a factory for that backend and the destructor removes it, so sessions must be spawned
 * while the fixture lives. Session events return through the channel polled by wait_finished and
 * wait_for, and the functions at the end turn the collected events into lists that are easy to
 * compare. An operation named in blocking_ops parks until open_gate sends a value, so a test can
 * act in the middle of a command.
 */
#pragma once
// Shared fixtures of the engine tests: a runtime with an event channel that the test drains
// as the window would, a scripted backend standing in for a protocol, and helpers to run a
// coroutine to its end from the test thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/async.hpp"
#include "engine/backend.hpp"
#include "engine/deadline.hpp"
#include "engine/factory.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/session.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The protocol id the scripted backend is registered under (no backend of this module serves
// it).
inline constexpr core::Protocol kScriptedProtocol = core::kProtocolS3;

// Runs a coroutine on a new strand of the runtime and waits for its value (at most 30 s).
template <class T>
T run_sync(const RuntimeHandle& runtime, asio::awaitable<T> task) {
  auto strand = runtime->make_strand();
  auto future = asio::co_spawn(*strand, std::move(task), asio::use_future);
  // The bounded wait comes before get(), which would otherwise block for as long as the coroutine
  // hangs. ADD_FAILURE only records the failure and there is no T to return, so the process has to
  // stop here.
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  // An exception that ended the coroutine is rethrown here, in the test thread.
  return future.get();
}

// What the scripted backend does and has done; shared with the test.
struct Script {
  // Guards the script's data, since the backend runs on runtime threads while the test thread
  // reads and changes it.
  std::mutex mutex;
  std::vector<std::string> calls;             // "connect", "list /a", "transfer name", ...
  std::deque<CommandResult> connect_results;  // used up in order; Ok when empty
  // Given by the operations that end in finish(), such as transfer, mkdir and rename. connect and
  // list take their results from their own fields instead.
  CommandResult default_result = CommandResult::Ok;
  std::map<std::string, ListResult> listings;  // by displayed path; failure when absent
  // What a listing for a transfer gives instead, where there is one (by displayed path).
  std::map<std::string, ListResult> transfer_listings;
  std::vector<TransferRequest> transfers;
  // Used up by the first operation that gets as far as after_command(). That operation still
  // returns its normal result; only is_connected() turns false afterwards.
  bool drop_connection_after_next = false;  // the next command loses the connection
  // With 2, two listings end in TimedOut with the connection down, and the third is answered from
  // the maps again. The count drops before the gate, so a listing cancelled while blocked uses one
  // up too.
  int lost_listings = 0;  // the next this many listings fail, losing the connection
  bool can_resume_upload = false;
  // Each transfer looks at the one queued next as it starts and starts it ahead of its turn.
  bool starts_ahead = false;
  // While set, operations named here wait for a value on `gate` under run_with_idle_timeout.
  std::set<std::string> blocking_ops;
  // One value sent lets one waiting operation through. The receiver is shared by every backend
  // built from this script.
  std::shared_ptr<Receiver<int>> gate;
  // Filled by the backend: connect calls seen, and whether it is connected.
  int connect_calls = 0;
  int backends_built = 0;

  // Hands over the calls and leaves the list empty, so the next use returns only what was recorded
  // in between.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// What the scripted backend starts of a transfer ahead of its turn.
struct NamedStart final : StartedAhead {
  explicit NamedStart(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Operations are recorded before they can block, so a test can see that a call has arrived while
// it is still held at the gate. The backend shares ownership of the script, which therefore
// outlives it.
class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server&,
                              const core::Credentials&) override {
    CommandResult result = CommandResult::Ok;
    {
      // The lock has to end before maybe_block, which takes the same non-recursive mutex and may
      // suspend for a long time.
      std::lock_guard lock(script_->mutex);
      script_->calls.push_back("connect");
      ++script_->connect_calls;
      if (!script_->connect_results.empty()) {
        // The queued result is taken before the gate, so a connect that is cancelled or times out
        // there still consumes its entry.
        result = script_->connect_results.front();
        script_->connect_results.pop_front();
      }
    }
    if (auto r = co_await maybe_block(ctx, "connect"); r != CommandResult::Ok) co_return r;
    // Reached only when the gate let the call through; any scripted result other than Ok leaves
    // the backend disconnected.
    connected_ = result == CommandResult::Ok;
    co_return result;
  }
  Task<void> disconnect(const CommandContext&) override {
    record("disconnect");
    connected_ = false;
    co_return;
  }
  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed,
                        bool show_hidden) override {
    // Optional parts appear only when set: path /a with text b and refresh gives "list /a b
    // refresh".
    record(fmt::format("list {}{}{}{}{}{}", core::server_path_display(path),
                       text.empty() ? "" : " " + std::string(text), refresh ? " refresh" : "",
                       typed ? " typed" : "", show_hidden ? " hidden" : "",
                       ctx.listing_for_transfer ? " for transfer" : ""));
    bool lose = false;
    {
      std::lock_guard lock(script_->mutex);
      lose = script_->lost_listings > 0;
      if (lose) --script_->lost_listings;
    }
    // A listing stopped at the gate reports the gate's result, Cancelled or TimedOut, but a
    // scripted loss still takes the connection down.
    if (auto r = co_await maybe_block(ctx, "list"); r != CommandResult::Ok) {
      if (lose) connected_ = false;
      co_return std::unexpected(r);
    }
    // Must come before the lock below, because after_command() locks the same mutex itself.
    after_command();
    std::lock_guard lock(script_->mutex);
    if (lose) {
      connected_ = false;
      co_return std::unexpected(CommandResult::TimedOut);
    }
    auto key = core::server_path_display(path);
    // The lookup uses the directory that the text leads to from path. If the text cannot be
    // resolved, the key stays at path itself.
    if (!text.empty()) {
      if (auto resolved = core::server_path_change(path, text)) {
        key = core::server_path_display(*resolved);
      }
    }
    // A path without an entry in transfer_listings falls through to the ordinary listings.
    if (ctx.listing_for_transfer) {
      if (auto given = script_->transfer_listings.find(key);
          given != script_->transfer_listings.end()) {
        co_return given->second;
      }
    }
    auto it = script_->listings.find(key);
    if (it == script_->listings.end()) co_return std::unexpected(CommandResult::Failed);
    co_return it->second;
  }
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) override {
    {
      std::lock_guard lock(script_->mutex);
      // Gives null both when nothing was started ahead and when the object is of another type, and
      // then the recorded call has no suffix.
      const auto* before = dynamic_cast<const NamedStart*>(ctx.started_ahead.get());
      script_->calls.push_back("transfer " + request.remote_name +
                               (before ? " (started ahead as " + before->name + ")" : ""));
      script_->transfers.push_back(request);
    }
    // With b queued behind a, transferring a records "transfer a" and then "ahead b", and leaves a
    // NamedStart for b. If that object comes back in the context of b's transfer, the call reads
    // "transfer b (started ahead as b)".
    if (script_->starts_ahead && ctx.ahead && ctx.ahead->next) {
      const TransferRequest* next = ctx.ahead->next();
      record(next ? "ahead " + next->remote_name : "nothing ahead");
      if (next) ctx.ahead->started = std::make_shared<NamedStart>(next->remote_name);
    }
    // Two gates in a row: "transfer" holds every transfer, "transfer b" only the one with that
    // remote name. If both are set, b needs two values to get through.
    if (auto r = co_await maybe_block(ctx, "transfer"); r != CommandResult::Ok) co_return r;
    if (auto r = co_await maybe_block(ctx, "transfer " + request.remote_name);
        r != CommandResult::Ok) {
      co_return r;
    }
    // Reports the whole size as moved in one step; an unknown size adds 0 bytes.
    auto status = start_transfer_status(ctx.events, request.size, 0);
    transfer_status_add(status, request.size.value_or(0), ctx.events);
    co_return finish();
  }
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override {
    record("mkdir " + core::server_path_display(path));
    co_return co_await simple(ctx, "mkdir");
  }
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override {
    // Names are joined by commas, so deleting x and y in /a records "delete /a x,y".
    record("delete " + core::server_path_display(directory) + " " +
           fmt::format("{}", fmt::join(names, ",")));
    co_return co_await simple(ctx, "delete");
  }
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override {
    record("rmdir " + core::server_path_display(parent) + " " + std::string(name));
    co_return co_await simple(ctx, "rmdir");
  }
  Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                             std::string_view from_name, const core::ServerPath& to_dir,
                             std::string_view to_name) override {
    record(fmt::format("rename {} {} {} {}", core::server_path_display(from_dir), from_name,
                       core::server_path_display(to_dir), to_name));
    co_return co_await simple(ctx, "rename");
  }
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) override {
    record(fmt::format("chmod {} {} {}", core::server_path_display(directory), name, permissions));
    co_return co_await simple(ctx, "chmod");
  }
  Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) override {
    record("raw " + std::string(text));
    co_return co_await simple(ctx, "raw");
  }
  std::optional<core::ServerPath> home_path() const override { return std::nullopt; }
  bool is_connected() const override { return connected_; }
  // Downloads can always resume; only uploads follow the script.
  bool can_resume(bool upload) const override {
    if (upload) return script_->can_resume_upload;
    return true;
  }

 private:
  // Takes the script's mutex, so a caller must not already hold it.
  void record(std::string call) {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back(std::move(call));
  }
  // Clears the flag as it acts on it, so one setting drops the connection once.
  void after_command() {
    std::lock_guard lock(script_->mutex);
    if (script_->drop_connection_after_next) {
      script_->drop_connection_after_next = false;
      connected_ = false;
    }
  }
  // The two locks follow one another and never nest: after_command() has released the mutex before
  // it is taken again for the result.
  CommandResult finish() {
    after_command();
    std::lock_guard lock(script_->mutex);
    return script_->default_result;
  }
  // Shared ending of the operations without data of their own. The name is held by reference
  // across suspension, so callers must await the task in the same expression that creates it,
  // which keeps a temporary string alive.
  Task<CommandResult> simple(const CommandContext& ctx, const std::string& op) {
    if (auto r = co_await maybe_block(ctx, op); r != CommandResult::Ok) co_return r;
    co_return finish();
  }
  // A network step that completes when the test sends on the gate.
  Task<CommandResult> maybe_block(const CommandContext& ctx, const std::string& op) {
    // Copied out under the lock, so the wait runs without the mutex and the receiver stays alive
    // during it.
    std::shared_ptr<Receiver<int>> gate;
    {
      std::lock_guard lock(script_->mutex);
      if (!script_->blocking_ops.contains(op)) co_return CommandResult::Ok;
      gate = script_->gate;
    }
    auto value = co_await run_with_idle_timeout(ctx, async_receive(*gate));
    // The guard returns no value for a cancel and for a time-out alike, so the cancel signal is
    // asked which of the two it was.
    if (!value)
      co_return cancel_requested(ctx) ? CommandResult::Cancelled : CommandResult::TimedOut;
    co_return CommandResult::Ok;
  }

  std::shared_ptr<Script> script_;
  bool connected_ = false;
};

// A runtime, an options store, the event channel as the window sees it, and the scripted
// backend registered for kScriptedProtocol.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto [tx, rx] = make_engine_event_channel();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    // Captures its own reference to the script rather than the fixture, so the registered factory
    // and its backends do not depend on the fixture's address.
    const auto build = [script = script_]() -> BackendPtr {
      {
        std::lock_guard lock(script->mutex);
        ++script->backends_built;
      }
      return std::make_unique<ScriptedBackend>(script);
    };
    register_protocol_backend(kScriptedProtocol, {build, {}});
    auto [gate_tx, gate_rx] = make_channel<int>();
    gate_tx_ = std::move(gate_tx);
    script_->gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
    // Reconnect attempts follow without a pause, so tests of them do not have to wait.
    core::options_set_int(*options_, core::OptionId::ReconnectDelay, 0);
  }
  ~EngineTest() override { unregister_protocol_backend(kScriptedProtocol); }

  // Every session spawned here shares the options, the limiter and the event channel. The wait
  // helpers drop the session id, so events of several sessions come back mixed.
  EngineHandle spawn(std::uint64_t id = 1) {
    return spawn_engine_session(id, options_, runtime_.handle(), events_tx_, limiter_, nullptr);
  }

  static core::Server scripted_server(std::string host = "example.org") {
    core::Server server;
    server.host = std::move(host);
    server.protocol = kScriptedProtocol;
    return server;
  }
  static ConnectCommand connect_command(bool allow_reconnect = false,
                                        std::string host = "example.org") {
    return ConnectCommand{scripted_server(std::move(host)), core::credentials_default(),
                          allow_reconnect};
  }
  // The text must parse as a Unix path, because the result is dereferenced unchecked.
  static core::ServerPath path(std::string_view text) {
    return *core::server_path_parse(text, core::ServerType::Unix);
  }

  // Collects events until `count` CommandFinished events have arrived (at most `limit`).
  std::vector<EngineEvent> wait_finished(int count = 1, std::chrono::milliseconds limit = 10000ms) {
    std::vector<EngineEvent> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    int finished = 0;
    // Stops at the count-th CommandFinished, leaving later events in the channel for the next
    // wait. On a time-out it records a failure and returns what has arrived so far.
    while (finished < count) {
      if (auto pair = events_rx_.try_receive()) {
        // The kind is checked before the next line moves the event away.
        if (std::holds_alternative<CommandFinished>(pair->second)) ++finished;
        seen.push_back(std::move(pair->second));
        continue;
      }
      // Checked only when the channel is empty, so events already waiting are still collected
      // after the limit.
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "only " << finished << " of " << count << " commands finished";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return seen;
  }
  // Waits for the first event of type E (collecting everything before it into `seen`).
  template <class E>
  std::optional<E> wait_for(std::vector<EngineEvent>* seen = nullptr,
                            std::chrono::milliseconds limit = 10000ms) {
    // Unlike wait_finished, a time-out here records no failure: the caller must check for an empty
    // result. The matching event is returned and not added to seen; without seen, the events
    // before it are lost.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto pair = events_rx_.try_receive()) {
        if (auto* e = std::get_if<E>(&pair->second)) return *e;
        if (seen) seen->push_back(std::move(pair->second));
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // A failed ASSERT returns from this function only, so the test itself goes on.
  void open_gate() { ASSERT_TRUE(gate_tx_.send(1)); }
  // Adds to the names already blocked. An operation that has passed its check is not held by a
  // name added later.
  void block(std::initializer_list<std::string> ops) {
    std::lock_guard lock(script_->mutex);
    script_->blocking_ops.insert(ops.begin(), ops.end());
  }

  // Declaration order matters: limiter_ is built from options_, and members are destroyed in
  // reverse, so runtime_ goes before the script, limiter and options that its sessions use.
  core::OptionsPtr options_ = core::options_store_new();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  SpeedLimiterPtr limiter_ = std::make_shared<SpeedLimiter>(options_);
  EngineRuntime runtime_{4};
  EngineEventSender events_tx_;
  EngineEventReceiver events_rx_;
  Sender<int> gate_tx_;
};

// Helpers to read event lists.
template <class E>
std::vector<E> events_of(const std::vector<EngineEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

inline std::vector<std::string> log_texts(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* x = std::get_if<LogMessage>(&e)) out.push_back(x->text);
  }
  return out;
}

// A compact trace of the event kinds: "Connected", "Finished connect Ok", ...
inline std::vector<std::string> kinds(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Event types without a branch leave no entry, so the trace can be shorter than the event
    // list.
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          // The tests must be constexpr: each branch reads members that only its own event type
          // has, and an ordinary if would not compile for the others.
          if constexpr (std::is_same_v<X, CommandFinished>) {
            out.push_back(fmt::format("Finished {} {}", command_kind_label(x.kind),
                                      command_result_name(x.result)));
          } else if constexpr (std::is_same_v<X, Connected>) {
            out.push_back("Connected");
          } else if constexpr (std::is_same_v<X, Disconnected>) {
            out.push_back("Disconnected");
          } else if constexpr (std::is_same_v<X, Listing>) {
            out.push_back("Listing " + core::server_path_display(x.listing.path));
          } else if constexpr (std::is_same_v<X, ListingFailed>) {
            out.push_back("ListingFailed " + core::server_path_display(x.path));
          } else if constexpr (std::is_same_v<X, TransferStatusEvent>) {
            // An event with an empty status becomes "StatusEnd".
            out.push_back(x.status ? "Status" : "StatusEnd");
          } else if constexpr (std::is_same_v<X, PromptEvent>) {
            out.push_back(fmt::format("Prompt {}", x.request_id));
          } else if constexpr (std::is_same_v<X, LogMessage>) {
            out.push_back("Log " + x.text);
          }
        },
        e);
  }
  return out;
}

}  // namespace quillon::engine::testing
