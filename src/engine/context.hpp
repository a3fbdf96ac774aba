#pragma once
// The context every command carries: what a backend operation, a deadline guard, a prompt or
// a proxy or TLS set-up may reach of the session and of the shared state.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "engine/async_mutex.hpp"
#include "engine/cancel.hpp"
#include "engine/channel.hpp"
#include "engine/events.hpp"
#include "engine/speed_limiter_fwd.hpp"
#include "engine/transfer_ahead.hpp"

namespace quillon::storage {
class TrustStore;
}

namespace quillon::engine {

class BlockingPool;
class OpenedSourceFile;
namespace detail {
class StepHost;
}

// Answers to prompts travel as (request id, answer) pairs on a channel of their own.
using PromptAnswerPair = std::pair<std::uint64_t, PromptAnswer>;
using PromptAnswerSender = Sender<PromptAnswerPair>;
using PromptAnswerReceiver = Receiver<PromptAnswerPair>;

// The prompt lock of a session: whoever holds `mutex` may read `answers`.
struct PromptLock {
  std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
  PromptAnswerReceiver answers;
};

// The errors of a look a command takes for itself, held back rather than sent.
struct HeldLog {
  std::mutex mutex;
  std::vector<std::string> errors;
  // The errors of one folder's making (cloud/folder_making.hpp), said as the folder's where it
  // is refused: the other lines are sent as ever. `folder_refused`: a making within it (a level
  // above, made on the way) has said its refusal already.
  bool folder_making = false;
  bool folder_refused = false;
};

struct CommandContext {
  core::OptionsPtr options;
  EventSender events;
  CancelSignalPtr cancel;
  std::uint64_t cancel_mark = 0;  // the cancel count when the command began
  std::shared_ptr<PromptLock> prompt_lock;
  SpeedLimiterPtr speed_limiter;
  std::shared_ptr<storage::TrustStore> trust_store;
  std::shared_ptr<BlockingPool> blocking;  // the runtime's pool for blocking work
  // Where the command's guarded steps run in place (engine/deadline.hpp); none: each step
  // gets a task of its own.
  std::shared_ptr<detail::StepHost> step_host;
  // A transfer's: the one queued behind it, which the backend may start as this one ends; and
  // what a backend started of this transfer before its turn (engine/transfer_ahead.hpp).
  std::shared_ptr<TransferAhead> ahead;
  std::shared_ptr<StartedAhead> started_ahead;
  // A listing's: it is made for a transfer (ListCommand::for_transfer).
  bool listing_for_transfer = false;
  // Where the listings of a check that must see every entry the server lists count the entries
  // whose names they drop (engine/cloud/listing_names.hpp); none: only logged.
  std::shared_ptr<std::size_t> dropped_names;
  // A look the command takes for itself (what a name holds before an operation onto it): its
  // log lines are not sent, and its errors are held here, sent (send_held_errors) only where the
  // look's failure becomes the command's. Other events are sent as ever.
  std::shared_ptr<HeldLog> held_log;
  // An upload's, as the cloud base's upload frame runs it: the folders made on the way are the
  // upload's, and one the server will not make is said as that folder's refusal
  // (cloud/folder_making.hpp).
  bool makes_upload_folders = false;
  // An upload's, as the cloud base's upload frame runs it: its local file, opened where its
  // size was read, which the upload's sources at that path are read from
  // (engine/local_transfer.hpp).
  std::shared_ptr<const OpenedSourceFile> opened_source;
  // The session's: the folders uploads of its current line of transfers could not make
  // (report_folder_refused).
  std::shared_ptr<std::vector<core::ServerPath>> refused_folders;
  // A wrapping backend's, for the backend it wraps: the path the session and the window know
  // for a server path that backend names (on an encrypted site, a stored path's plain one).
  // None: the same path.
  std::function<core::ServerPath(const core::ServerPath&)> known_path;
};

// True once the session's cancel signal has been raised since the command began.
inline bool cancel_requested(const CommandContext& ctx) {
  return ctx.cancel && ctx.cancel->count() != ctx.cancel_mark;
}

// Convenience wrappers over the context's event sender.
inline void send_engine_event(const CommandContext& ctx, EngineEvent event) {
  send_engine_event(ctx.events, std::move(event));
}
inline void send_log(const CommandContext& ctx, core::LogKind kind, std::string text) {
  if (ctx.held_log && (kind == core::LogKind::Error || !ctx.held_log->folder_making)) {
    if (kind != core::LogKind::Error) return;
    const std::lock_guard lock(ctx.held_log->mutex);
    ctx.held_log->errors.push_back(std::move(text));
    return;
  }
  send_log(ctx.events, kind, std::move(text));
}
// An upload could not make `folder` (its error line already sent): the window hears of it, and
// the session's further uploads into it in the same line of transfers fail without trying.
inline void report_folder_refused(const CommandContext& ctx, core::ServerPath folder) {
  if (ctx.known_path) folder = ctx.known_path(folder);
  if (ctx.refused_folders) ctx.refused_folders->push_back(folder);
  send_engine_event(ctx.events, FolderRefused{std::move(folder)});
}
// Sends the errors a look held back, in their order, as the command's own.
inline void send_held_errors(const CommandContext& ctx, HeldLog& held) {
  std::vector<std::string> errors;
  {
    const std::lock_guard lock(held.mutex);
    errors.swap(held.errors);
  }
  for (auto& text : errors) send_log(ctx, core::LogKind::Error, std::move(text));
}

}  // namespace quillon::engine
