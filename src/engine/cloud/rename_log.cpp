/*
 * Formats the log lines of a rename and turns a taken target into a failed result. Nothing here
 * looks the target up, so a caller refuses only after finding it taken itself.
 */
#include "engine/cloud/rename_log.hpp"

#include <fmt/format.h>

#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

void cloud_log_rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                      std::string_view from_name, const core::ServerPath& to_dir,
                      std::string_view to_name) {
  send_log(ctx, core::LogKind::Status,
           fmt::format("Renaming {} to {}", core::server_path_format_file(from_dir, from_name),
                       core::server_path_format_file(to_dir, to_name)));
}

void cloud_log_taken(const CommandContext& ctx, std::string_view shown) {
  cloud_log_error(ctx, fmt::format("{} already exists.", shown));
}

CommandResult cloud_refuse_taken(const CommandContext& ctx, std::string_view shown) {
  cloud_log_taken(ctx, shown);
  return CommandResult::Failed;
}

// The formatted path is a temporary that lasts until the call returns; that is enough because the
// overload it goes to is no coroutine and logs before returning.
CommandResult cloud_refuse_taken(const CommandContext& ctx, const core::ServerPath& to_dir,
                                 std::string_view to_name) {
  return cloud_refuse_taken(ctx, core::server_path_format_file(to_dir, to_name));
}

}  // namespace quillon::engine::cloud
