/*
 * Turns a create reply's optional id into a result, logging the caller's sentence on failure.
 */
#include "engine/cloud/new_item_id.hpp"

namespace quillon::engine::cloud {

CloudResult<std::string> cloud_new_item_id(const CommandContext& ctx, std::optional<std::string> id,
                                           std::string_view missing) {
  // An empty string fails like nullopt.
  if (id && !id->empty()) return std::move(*id);
  cloud_log_error(ctx, std::string(missing));
  return std::unexpected(CommandResult::Failed);
}

}  // namespace quillon::engine::cloud
