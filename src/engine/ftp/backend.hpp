#pragma once
// The FTP backend (protocol ids 0, 3, 4 and 6): the shared, locked session of one control
// connection, connect and disconnect, the answers that never wait (home path, connected,
// resume), the operation frame every FTP operation runs in, and the keep-alive task.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/server.hpp"
#include "engine/async_mutex.hpp"
#include "engine/backend.hpp"
#include "engine/detail/keep_alive.hpp"
#include "engine/ftp/factory.hpp"
#include "engine/ftp/session.hpp"

namespace quillon::engine::ftp {

// The session slot behind an asynchronous mutex; empty when there is no control connection.
// Whoever holds `mutex` may use `session`.
struct SharedFtpSession {
  std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
  std::unique_ptr<FtpSession> session;
};

class FtpBackend final : public Backend {
 public:
  FtpBackend();
  ~FtpBackend() override;
  FtpBackend(const FtpBackend&) = delete;
  FtpBackend& operator=(const FtpBackend&) = delete;

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                              const core::Credentials& credentials) override;
  Task<void> disconnect(const CommandContext& ctx) override;

  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<std::optional<bool>> enters_folder(const CommandContext& ctx,
                                          const core::ServerPath& path) override;
  // MDTM, where the server offers it.
  Task<std::optional<core::FileTime>> exact_time(const CommandContext& ctx,
                                                 const core::ServerPath& dir,
                                                 std::string_view name) override;
  // SIZE (and MDTM for its time): a size says a file is there. A refusal cannot tell an absent
  // file from one the account may not see.
  Task<std::expected<std::optional<DirEntry>, CommandResult>> look_at_name(
      const CommandContext& ctx, const core::ServerPath& dir, std::string_view name) override;
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  Task<CommandResult> rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                             std::string_view from_name, const core::ServerPath& to_dir,
                             std::string_view to_name) override;
  Task<CommandResult> chmod(const CommandContext& ctx, const core::ServerPath& directory,
                            std::string_view name, std::string_view permissions) override;
  Task<CommandResult> raw_command(const CommandContext& ctx, std::string_view text) override;

  std::optional<core::ServerPath> home_path() const override { return home_path_; }
  // The session's flag when the lock is free, else the cached flag; never waits.
  bool is_connected() const override;
  // Uploads, and downloads from servers that announced REST STREAM or no modern features;
  // true while an operation holds the session. Never waits.
  bool can_resume(bool upload) const override;
  bool reads_spans() const override { return true; }
  Task<std::expected<std::vector<std::uint8_t>, CommandResult>> read_span(
      const CommandContext& ctx, const core::ServerPath& dir, const std::string& name,
      std::uint64_t offset, std::size_t length) override;

  // The frame of every FTP operation: takes the session lock for the whole run; without a
  // connected session logs "Not connected." and gives NotConnected without running `body`;
  // afterwards refreshes the cached home path and connected flag and drops a session whose
  // control connection was lost. A control connection the server closed while it was idle (its
  // idle time-out), found so as the operation starts or by the operation's first command
  // before any answer, is connected again once, quietly, and `body` runs (again) on the new
  // one, as the engine retries a failed transfer.
  // With `again` set by the body when the server ended the session, the same happens after
  // answers too (the body then knows what is left to do).
  using OperationBody = std::function<Task<CommandResult>(FtpSession&)>;
  Task<CommandResult> run_operation(const CommandContext& ctx, OperationBody body,
                                    const bool* again = nullptr);

  const std::shared_ptr<SharedFtpSession>& shared() const { return shared_; }
  // The keep-alive cycle and the idle time before "NOOP" (5 and 30 seconds); tests shorten them.
  void set_keep_alive_timing(std::chrono::milliseconds cycle, std::chrono::milliseconds idle);

 private:
  void stop_keep_alive();
  void start_keep_alive(const CommandContext& ctx, boost::asio::any_io_executor executor);
  // Replaces the session the server closed while idle by a new one (the lock is held).
  Task<CommandResult> reconnect_after_idle(const CommandContext& ctx, std::string_view why);

  std::optional<core::ServerPath> home_path_;
  // The site and sign-in of the last connect, for the quiet reconnect; cleared on disconnect.
  std::optional<core::Server> server_;
  std::optional<core::Credentials> credentials_;
  std::shared_ptr<SharedFtpSession> shared_;
  std::shared_ptr<engine::detail::KeepAliveControl> keep_alive_;
  std::chrono::milliseconds keep_alive_cycle_{5000};
  std::chrono::milliseconds keep_alive_idle_{30000};
  bool connected_ = false;
};

// Ends a session politely: "QUIT" and its reply within 5 seconds when it is still connected;
// its connected flag is clear afterwards.
Task<void> ftp_close_session(FtpSession& session);

// Sends "QUIT" and reads its reply, without an engine command; the outcome is dropped.
Task<void> ftp_quit(FtpSession& session);

// The idle watch: waits for the control connection to become readable while no operation
// holds it, and when the server has closed it (its idle time-out, a restart) closes our end
// at once rather than leave it half-closed; the next operation then connects again quietly.
// Ends with the session, or when `control` asks.
Task<void> ftp_idle_watch(std::weak_ptr<SharedFtpSession> shared,
                          std::shared_ptr<engine::detail::KeepAliveControl> control);

// The keep-alive cycle: every 5 seconds, when option "FTP Keep-alive commands" is on and the
// session has been idle for 30 seconds, "NOOP" (skipped while an operation holds the lock).
// Ends when the session slot is gone, empty or disconnected, or when `control` asks.
Task<void> ftp_keep_alive(std::weak_ptr<SharedFtpSession> shared, core::OptionsPtr options,
                          std::shared_ptr<engine::detail::KeepAliveControl> control);

}  // namespace quillon::engine::ftp
