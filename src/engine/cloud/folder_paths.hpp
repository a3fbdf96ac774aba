#pragma once
// Remote paths and object keys as the cloud services build and read them, and the folder a
// listing's text names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server_path.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The first segment, and the others joined with "/".
std::pair<std::string, std::string> split_bucket_and_key(const std::vector<std::string>& segments);
// "prefix/name", or the name alone when the prefix is empty.
std::string join_key_prefix(std::string_view prefix, std::string_view name);
// "path/segment", whatever the path ends with.
std::string append_path_segment(std::string_view path, std::string_view segment);
// The parent's segments with the child appended.
std::vector<std::string> path_components_with_child(const std::vector<std::string>& parent,
                                                    std::string_view child);
// The text resolved against the current path (the Unix root when it is empty); Failed after
// "Invalid folder path: {}" when it cannot be resolved.
CloudResult<core::ServerPath> cloud_resolve_folder_path(const CommandContext& ctx,
                                                        const core::ServerPath& current,
                                                        std::string_view text);
// The parts between "/" of a path a server names, without empty ones and "."; none when a part
// holds a backslash or no part is left. A part that can be no name (".." or one holding NUL)
// stays, so that the listing's name check drops it and says so.
std::optional<std::vector<std::string>> key_path_segments(std::string_view text);

// The folder a listing names: the text resolved against the current folder; Failed after
// "Invalid folder path: {current folder} / {text}".
CloudResult<core::ServerPath> cloud_resolve_listing_folder(const CommandContext& ctx,
                                                           const core::ServerPath& current,
                                                           std::string_view text);

}  // namespace quillon::engine::cloud
