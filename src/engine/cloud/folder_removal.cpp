#include "engine/cloud/folder_removal.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

CloudResult<core::ServerPath> cloud_folder_to_remove(const CommandContext& ctx,
                                                     const core::ServerPath& folder,
                                                     std::string_view text) {
  auto target = core::server_path_resolve_in_folder(folder, text);
  if (!target || target->segments.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed.");
    return std::unexpected(CloudErrorKind::Error);
  }
  send_log(ctx, core::LogKind::Status,
           fmt::format("Removing folder {}", core::server_path_display(*target)));
  return std::move(*target);
}

}  // namespace quillon::engine::cloud
