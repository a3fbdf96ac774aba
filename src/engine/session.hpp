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

// The mark a download puts on its incomplete local file (put_partial_mark): the server, the
// account and the remote file `dir`/`name` with its size, modification time and content tag
// (DirEntry::content_tag, empty where the server gives none) as the server lists them, so a
// file left by another item, another server or the remote file as it was before it was written
// again is not taken for this download's partial file. Empty where the server names neither a
// time nor a tag: without them a file rewritten at the same size looks the same, so such a
// partial file is checked like any other.
std::string download_partial_mark(const core::Server& server, std::string_view user,
                                  const core::ServerPath& dir, std::string_view name,
                                  std::optional<std::uint64_t> size,
                                  std::optional<core::FileTime> time,
                                  std::string_view content_tag = {});

// Whether two such marks name the same remote file of the same server and account, whatever
// version of it each was made from.
bool partial_marks_name_one_file(std::string_view a, std::string_view b);

// Starts a session task on the runtime and returns its handle. Take `session_id` from the
// program's session counter (fetch and add 1, starting at 1).
EngineHandle spawn_engine_session(std::uint64_t session_id, core::OptionsPtr options,
                                  const RuntimeHandle& runtime, EngineEventSender events,
                                  SpeedLimiterPtr speed_limiter,
                                  std::shared_ptr<storage::TrustStore> trust_store);

}  // namespace quillon::engine
