#pragma once
// The interface every protocol and storage service implements. The engine session holds at
// most one backend and drives its asynchronous operations on the session's strand, one at a
// time. A backend starts empty and not connected, learns the site only in connect, may be
// connected again after a failed connect, and may wrap another backend.
//
// Every asynchronous operation reports progress and errors through ctx.events (log lines worded
// for the user, traffic, transfer status), runs each network step under run_with_idle_timeout
// or at least run_cancellable (engine/deadline.hpp), and returns a CommandResult: Ok; Failed
// when a new attempt may succeed; FailedFinal when a repeat would fail the same way;
// Cancelled when cancel_requested(ctx); TimedOut when a step ran out of time.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/listing.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine {

template <class T>
using Task = boost::asio::awaitable<T>;

using ListResult = std::expected<DirListing, CommandResult>;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                                      const core::Credentials& credentials) = 0;
  virtual Task<void> disconnect(const CommandContext& ctx) = 0;
  // Resolves `text` against `path` when not empty (`typed`: the user typed it) and lists the
  // directory it names; the listing carries the path actually listed.
  virtual Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                                std::string_view text, bool refresh, bool typed,
                                bool show_hidden) = 0;
  // Sends TransferStatus progress; request.settings.resume asks to continue a partial target.
  virtual Task<CommandResult> transfer(const CommandContext& ctx,
                                       const TransferRequest& request) = 0;
  virtual Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) = 0;
  virtual Task<CommandResult> delete_files(const CommandContext& ctx,
                                           const core::ServerPath& directory,
                                           const std::vector<std::string>& names) = 0;
  virtual Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                    std::string_view name) = 0;
  virtual Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                     std::string_view from_name, const core::ServerPath& to_dir,
                                     std::string_view to_name) = 0;
  // `permissions` is the permissions dialog's text, passed on unchanged. A backend without
  // permissions logs its refusal as an error and returns Unsupported.
  virtual Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                                    std::string_view name, std::string_view permissions) = 0;
  // A backend without raw commands logs its refusal as an error and returns Unsupported.
  virtual Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) = 0;
  // Whether the session can enter the folder `path`, found without listing it or its parent
  // (FTP: a "CWD"), for a server whose listings may leave a folder out; none where the backend
  // has no such look, and the caller goes by a listing of the parent.
  virtual Task<std::optional<bool>> enters_folder(const CommandContext&, const core::ServerPath&) {
    co_return std::nullopt;
  }
  // The modification time of the file `name` in `dir` to the second, asked of the server by a
  // command of its own, for a server whose listings name only the minute or the day (FTP: MDTM);
  // none where the backend has no such command or the server gives no time.
  virtual Task<std::optional<core::FileTime>> exact_time(const CommandContext&,
                                                         const core::ServerPath&,
                                                         std::string_view) {
    co_return std::nullopt;
  }

  // What the folder `dir` holds at `name`, asked of that one name, for a folder the server will
  // not list (a drop folder that may be written and not read): its entry, or none where the
  // server says nothing is there; a failure (Cancelled when cancelled) where the server cannot
  // tell, or the backend has no such look. Nothing is logged.
  virtual Task<std::expected<std::optional<DirEntry>, CommandResult>> look_at_name(
      const CommandContext&, const core::ServerPath&, std::string_view) {
    co_return std::unexpected(CommandResult::Unsupported);
  }

  // The home directory learned at sign-in; none before.
  virtual std::optional<core::ServerPath> home_path() const = 0;
  virtual bool is_connected() const = 0;
  // Whether a partial target may be continued. The common answer: downloads yes, uploads no.
  virtual bool can_resume(bool upload) const { return !upload; }

  // Whether read_span reads; where it does not, a name clash is not looked at more closely.
  virtual bool reads_spans() const { return false; }
  // The `length` bytes of the server's file `name` in `dir` from `offset` on, as stored (no
  // line-ending conversion); fewer where it ends sooner, more where it is being written. A
  // failure to read is logged.
  virtual Task<std::expected<std::vector<std::uint8_t>, CommandResult>> read_span(
      const CommandContext&, const core::ServerPath&, const std::string&, std::uint64_t,
      std::size_t) {
    co_return std::unexpected(CommandResult::Unsupported);
  }
};

using BackendPtr = std::unique_ptr<Backend>;

// What a backend logs as it connects again, within an operation, where the server let the
// connection go: found so before the operation sent anything, or by its first request.
inline constexpr std::string_view kClosedWhileIdleLine =
    "The server closed the connection while it was idle, connecting again\u2026";
inline constexpr std::string_view kClosedConnectionLine =
    "The server closed the connection, connecting again\u2026";

}  // namespace quillon::engine
