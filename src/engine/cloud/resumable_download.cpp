/*
 * Gives a listing two pieces it needs before and after its request: a folder path resolved with
 * its failure logged, and a reply header reduced to text that can be shown.
 */
#include "engine/cloud/resumable_download.hpp"

#include <fmt/format.h>

#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

std::string cloud_visible_header(const HttpReply& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value) return {};
  for (const char c : *value) {
    // Where char is signed, a byte above 0x7F would be negative; the cast puts it above 0x7E,
    // where it is refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return std::string(*value);
}

CloudResult<core::ServerPath> cloud_resolve_listing_folder(const CommandContext& ctx,
                                                           const core::ServerPath& current,
                                                           std::string_view text) {
  if (auto resolved = core::server_path_resolve_in_folder(current, text)) return *resolved;
  cloud_log_error(
      ctx, fmt::format("Invalid folder path: {} / {}", core::server_path_display(current), text));
  return std::unexpected(CommandResult::Failed);
}

}  // namespace quillon::engine::cloud
