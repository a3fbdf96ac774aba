#pragma once
// Engine sessions: one connection to one server, run as a task on the engine runtime. The
// owner (a window tab, a queue slot, a listing job) holds an EngineHandle: it sends commands,
// cancels the running one, answers prompts and reads the busy and connected flags and the
// connected site, none of which ever waits for the session.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cancel.hpp"
#include "engine/channel.hpp"
#include "engine/commands.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/speed_limiter_fwd.hpp"

namespace quillon::storage {
class TrustStore;
}

namespace quillon::engine {

using EngineCommandSender = Sender<EngineCommand>;
using EngineCommandReceiver = Receiver<EngineCommand>;

// The site of the current connection, shared between a session and its handles.
struct SessionSharedState {
  mutable std::mutex mutex;
  std::optional<core::Server> server;

  std::optional<core::Server> get() const {
    std::lock_guard lock(mutex);
    return server;
  }
  void set(std::optional<core::Server> value) {
    std::lock_guard lock(mutex);
    server = std::move(value);
  }
};

// How the transfer queue holds a session (the queue's tests may implement it themselves).
class EngineHandleOps {
 public:
  virtual ~EngineHandleOps() = default;
  virtual std::uint64_t id() const = 0;
  // Queues a command ("cancel" and "reply" take their own ways); hands it back when the
  // session has ended.
  virtual std::expected<void, EngineCommand> send(EngineCommand command) const = 0;
  virtual bool is_busy() const = 0;
  virtual bool is_connected() const = 0;
  virtual std::optional<core::Server> shared_state() const = 0;
  virtual void cancel() const = 0;
  // How many cancels were raised so far: a transfer queued behind another carries it
  // (TransferCommand::cancel_mark).
  virtual std::uint64_t cancel_count() const = 0;
};

class EngineHandle final : public EngineHandleOps {
 public:
  EngineCommandSender commands;
  CancelSignalPtr cancel_signal;
  PromptAnswerSender answers;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<SessionSharedState> state;
  std::uint64_t session_id = 0;

  std::uint64_t id() const override { return session_id; }
  std::expected<void, EngineCommand> send(EngineCommand command) const override;
  bool is_busy() const override { return busy && busy->load(std::memory_order_acquire); }
  bool is_connected() const override {
    return connected && connected->load(std::memory_order_acquire);
  }
  std::optional<core::Server> shared_state() const override {
    return state ? state->get() : std::nullopt;
  }
  void cancel() const override {
    if (cancel_signal) cancel_signal->raise();
  }
  std::uint64_t cancel_count() const override { return cancel_signal ? cancel_signal->count() : 0; }
};

// Routes a command: "cancel" raises the cancel signal, "reply" goes to the prompt-answer
// channel (dropped when that is closed), every other command is queued. Never waits; hands the
// command back when the session has ended.
std::expected<void, EngineCommand> engine_handle_send(const EngineHandle& handle,
                                                      EngineCommand command);

// Starts a session task on the runtime and returns its handle. Take `session_id` from the
// program's session counter (fetch and add 1, starting at 1).
EngineHandle spawn_engine_session(std::uint64_t session_id, core::OptionsPtr options,
                                  const RuntimeHandle& runtime, EngineEventSender events,
                                  SpeedLimiterPtr speed_limiter,
                                  std::shared_ptr<storage::TrustStore> trust_store);

}  // namespace quillon::engine
