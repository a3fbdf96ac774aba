/*
 * Turns path segments into object keys and user or server text back into segments. The joining
 * helpers work on plain strings and check nothing. The two resolvers differ only in the words they
 * log when the text names no folder.
 */
#include "engine/cloud/folder_paths.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace quillon::engine::cloud {

std::pair<std::string, std::string> split_bucket_and_key(const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  std::string key;
  // {"b", "x", "y"} gives ("b", "x/y"), and {"b"} alone gives ("b", "") with an empty key.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) key += '/';
    key += segments[i];
  }
  return {segments.front(), std::move(key)};
}

std::string join_key_prefix(std::string_view prefix, std::string_view name) {
  // Without this case an empty prefix would give "/name", which is a different object key from
  // "name".
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

std::string append_path_segment(std::string_view path, std::string_view segment) {
  // An empty path does keep the slash here: "" and "a" give "/a".
  return fmt::format("{}/{}", path, segment);
}

std::vector<std::string> path_components_with_child(const std::vector<std::string>& parent,
                                                    std::string_view child) {
  std::vector<std::string> out = parent;
  out.emplace_back(child);
  return out;
}

CloudResult<core::ServerPath> cloud_resolve_folder_path(const CommandContext& ctx,
                                                        const core::ServerPath& current,
                                                        std::string_view text) {
  if (auto resolved = core::server_path_resolve_in_folder(current, text)) return *resolved;
  cloud_log_error(ctx, fmt::format("Invalid folder path: {}", text));
  return std::unexpected(CommandResult::Failed);
}

std::optional<std::vector<std::string>> key_path_segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // "a//./b/" gives {"a", "b"}: the empty parts, the "." and the nothing after the last slash are
  // passed over.
  for (;;) {
    const std::size_t slash = text.find('/', pos);
    std::string_view part =
        text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") {
      // One backslash rejects the whole text, not just its part.
      if (part.find('\\') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Texts such as "", "/" and "./" end here, so a returned list holds at least one segment.
  if (out.empty()) return std::nullopt;
  return out;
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
