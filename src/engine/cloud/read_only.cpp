/*
 * Answers each changing command with one logged error and a failure code, without looking at the
 * paths, names or permissions passed in. The overrides are plain functions that hand back the task
 * of refuse_change, the one coroutine here. It keeps ctx by reference, so the context has to
 * outlive the returned task.
 */
#include "engine/cloud/read_only.hpp"

#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

Task<CommandResult> ReadOnlyBackend::refuse_change(const CommandContext& ctx,
                                                   CommandResult result) const {
  cloud_log_error(ctx, std::string(service().no_permissions));
  co_return result;
}

Task<CommandResult> ReadOnlyBackend::run_mkdir(const CommandContext& ctx, const core::ServerPath&) {
  return refuse_change(ctx, CommandResult::Failed);
}

// The list is not walked: five names give one error line and one Failed, and so does an empty
// list.
Task<CommandResult> ReadOnlyBackend::run_delete_files(const CommandContext& ctx,
                                                      const core::ServerPath&,
                                                      const std::vector<std::string>&) {
  return refuse_change(ctx, CommandResult::Failed);
}

Task<CommandResult> ReadOnlyBackend::run_rmdir(const CommandContext& ctx, const core::ServerPath&,
                                               std::string_view) {
  return refuse_change(ctx, CommandResult::Failed);
}

Task<CommandResult> ReadOnlyBackend::run_chmod(const CommandContext& ctx, const core::ServerPath&,
                                               std::string_view, std::string_view) {
  return refuse_change(ctx, CommandResult::Failed);
}

Task<CommandResult> ReadOnlyBackend::upload(const CommandContext& ctx, const TransferRequest&) {
  return refuse_change(ctx, CommandResult::FailedFinal);
}

// No "Renaming" line precedes the error, since cloud_log_rename is not called here.
Task<CommandResult> ReadOnlyBackend::rename_item(const CommandContext& ctx, const core::ServerPath&,
                                                 std::string_view, const core::ServerPath&,
                                                 std::string_view) {
  return refuse_change(ctx, CommandResult::Failed);
}

}  // namespace quillon::engine::cloud
