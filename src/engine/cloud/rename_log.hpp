#pragma once
// The first step of every service's rename: the "Renaming {from} to {to}" line, and whether
// the rename names the item itself, which succeeds without a request.
#include <string_view>

#include "core/server_path.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// Logs the line with both full paths; true when source and target are the same item.
bool cloud_rename_onto_itself(const CommandContext& ctx, const core::ServerPath& from_dir,
                              std::string_view from_name, const core::ServerPath& to_dir,
                              std::string_view to_name);

}  // namespace quillon::engine::cloud
