// The FTP operations other than connecting and disconnecting. Listing, transfers and the file
// operations are not available yet: each refuses with a log line.
#include "engine/ftp/backend.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::engine::ftp {

namespace {

CommandResult not_available(const CommandContext& ctx) {
  send_log(ctx, core::LogKind::Error, "This operation isn't available for FTP sites yet.");
  return CommandResult::Unsupported;
}

}  // namespace

Task<ListResult> FtpBackend::list(const CommandContext& ctx, const core::ServerPath&,
                                  std::string_view, bool, bool, bool) {
  co_return std::unexpected(not_available(ctx));
}

Task<CommandResult> FtpBackend::transfer(const CommandContext& ctx, const TransferRequest&) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::mkdir(const CommandContext& ctx, const core::ServerPath&) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::delete_files(const CommandContext& ctx, const core::ServerPath&,
                                             const std::vector<std::string>&) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::rmdir(const CommandContext& ctx, const core::ServerPath&,
                                      std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::rename(const CommandContext& ctx, const core::ServerPath&,
                                       std::string_view, const core::ServerPath&,
                                       std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::chmod(const CommandContext& ctx, const core::ServerPath&,
                                      std::string_view, std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> FtpBackend::raw_command(const CommandContext& ctx, std::string_view) {
  co_return not_available(ctx);
}

}  // namespace quillon::engine::ftp
