// Listing, transfers and file operations of the SFTP backend. They are not available yet:
// each says so and gives Unsupported.
#include "engine/sftp/backend.hpp"

namespace quillon::engine::sftp {

namespace {

CommandResult not_available(const CommandContext& ctx) {
  send_log(ctx, core::LogKind::Error, "This operation is not available for SFTP sites yet");
  return CommandResult::Unsupported;
}

}  // namespace

Task<ListResult> SftpBackend::list(const CommandContext& ctx, const core::ServerPath&,
                                   std::string_view, bool, bool, bool) {
  co_return std::unexpected(not_available(ctx));
}

Task<CommandResult> SftpBackend::transfer(const CommandContext& ctx, const TransferRequest&) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::mkdir(const CommandContext& ctx, const core::ServerPath&) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::delete_files(const CommandContext& ctx, const core::ServerPath&,
                                              const std::vector<std::string>&) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::rmdir(const CommandContext& ctx, const core::ServerPath&,
                                       std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::rename(const CommandContext& ctx, const core::ServerPath&,
                                        std::string_view, const core::ServerPath&,
                                        std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::chmod(const CommandContext& ctx, const core::ServerPath&,
                                       std::string_view, std::string_view) {
  co_return not_available(ctx);
}

Task<CommandResult> SftpBackend::raw_command(const CommandContext& ctx, std::string_view) {
  co_return not_available(ctx);
}

}  // namespace quillon::engine::sftp
