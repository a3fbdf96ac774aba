#pragma once
// The SFTP backend (protocol id 1): its record and live connection, connect and disconnect,
// the answers that never wait (home path, connected, resume), and the routines every SFTP
// operation shares: reporting an SFTP error with its result code, REALPATH into a server
// path, and the guard that closes a forgotten remote handle.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/sftp/channel_io.hpp"
#include "engine/sftp/factory.hpp"
#include "engine/sftp/ssh_session.hpp"

namespace quillon::engine::sftp {

// READ or WRITE requests a transfer keeps in flight.
inline constexpr std::size_t kRequestsInFlight = 16;

// The live connection of a connected backend.
struct SftpConnection {
  SshSessionHandle ssh;
  SftpSessionHandle sftp;
  std::uint32_t read_chunk = 32768;   // length of one READ of a download
  std::uint32_t write_chunk = 32768;  // length of one WRITE of an upload
  bool posix_rename = false;          // "posix-rename@openssh.com" announced with "1"
};

// Logs "{context}: {error text}" as an error and gives the result code of the error's kind:
// a status reply, an exceeded limit or an unexpected packet 1; a failed channel, the client's
// own time-out or a reply it cannot read 4.
CommandResult sftp_report_error(const CommandContext& ctx, std::string_view context,
                                const SftpError& error);

// REALPATH of `path` under the idle time-out, parsed as a path of `server_type`. Failures are
// logged ("Could not resolve the path ...", "The server returned an invalid path ...") and
// give their result code; a cancel gives Cancelled and a time-out TimedOut.
boost::asio::awaitable<std::expected<core::ServerPath, CommandResult>> sftp_realpath(
    const CommandContext& ctx, core::ServerType server_type, const SftpSessionHandle& sftp,
    std::string path);

// An open remote file or folder handle. Closed explicitly through `release` and a CLOSE of
// its own; dropped while it still holds the handle (a failed or cancelled operation), it
// closes the handle in the background, ignoring the outcome.
class SftpOpenHandle {
 public:
  SftpOpenHandle(SftpSessionHandle sftp, std::string handle);
  SftpOpenHandle(SftpOpenHandle&& other) noexcept = default;
  SftpOpenHandle& operator=(SftpOpenHandle&& other) noexcept;
  SftpOpenHandle(const SftpOpenHandle&) = delete;
  SftpOpenHandle& operator=(const SftpOpenHandle&) = delete;
  ~SftpOpenHandle();

  const std::string& handle() const { return *handle_; }
  const SftpSessionHandle& session() const { return sftp_; }
  // Gives the handle up for an explicit CLOSE; the guard then closes nothing.
  std::string release();

 private:
  void close_in_background();

  SftpSessionHandle sftp_;
  std::optional<std::string> handle_;
};

class SftpBackend final : public Backend {
 public:
  SftpBackend() = default;

  Task<CommandResult> connect(const CommandContext& ctx, const core::Server& server,
                              const core::Credentials& credentials) override;
  Task<void> disconnect(const CommandContext& ctx) override;

  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> transfer(const CommandContext& ctx, const TransferRequest& request) override;
  bool reads_spans() const override { return true; }
  Task<std::expected<std::vector<std::uint8_t>, CommandResult>> read_span(
      const CommandContext& ctx, const core::ServerPath& dir, const std::string& name,
      std::uint64_t offset, std::size_t length) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  // STAT of the one path: "no such file" says nothing is there.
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

  // The folder of the last listing (the home folder right after connect).
  std::optional<core::ServerPath> home_path() const override { return current_folder_; }
  bool is_connected() const override;
  bool can_resume(bool) const override { return true; }

  // The state the operations work on.
  const std::optional<SftpConnection>& connection() const { return connection_; }
  const std::optional<core::ServerPath>& home_folder() const { return home_folder_; }
  core::ServerType server_type() const { return server_type_; }
  bool ignore_invalid_attribute_flags() const { return ignore_invalid_attribute_flags_; }
  bool no_readlink() const { return no_readlink_; }
  bool readdir_no_longname() const { return readdir_no_longname_; }

  // The most entries a listing takes; a folder with more is cut there with an error line.
  static constexpr std::size_t kMaxListingEntries = 500000;
  void set_max_listing_entries(std::size_t count) { max_listing_entries_ = count; }

 private:
  // Everything after the TCP connection: SSH, host key, sign-in, the SFTP subsystem, the
  // limits and the home folder.
  Task<std::expected<SftpConnection, CommandResult>> connect_session(
      const CommandContext& ctx, boost::asio::ip::tcp::socket socket, const core::Server& server,
      std::uint16_t port, const core::Credentials& credentials);
  // Drops the connection and the current folder (after a lost connection).
  void drop_connection();
  // The start of every file operation: the SFTP session to use, or NotConnected ("Not
  // connected.") or TimedOut ("The server closed the connection", the connection dropped).
  std::expected<SftpSessionHandle, CommandResult> begin_operation(const CommandContext& ctx);
  // The listing itself; `list` drops a lost connection after it.
  Task<ListResult> list_folder(const CommandContext& ctx, const core::ServerPath& path,
                               std::string text);

  std::optional<core::ServerPath> current_folder_;
  std::optional<core::ServerPath> home_folder_;
  std::optional<SftpConnection> connection_;
  core::ServerType server_type_ = core::ServerType::Unix;
  bool ignore_invalid_attribute_flags_ = false;
  bool no_readlink_ = false;
  bool readdir_no_longname_ = false;
  std::size_t max_listing_entries_ = kMaxListingEntries;
};

// Makes sure a remote folder exists: STAT upwards until one is found, then MKDIR of every
// missing folder downwards ("Creating folder ...", "Could not create folder ..."). `refused`,
// where given, names the folder the server would not make.
Task<CommandResult> sftp_ensure_remote_folder(const CommandContext& ctx,
                                              const SftpSessionHandle& sftp,
                                              const core::ServerPath& folder,
                                              std::optional<core::ServerPath>* refused = nullptr);

}  // namespace quillon::engine::sftp
