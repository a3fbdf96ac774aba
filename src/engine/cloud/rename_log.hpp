#pragma once
// The first line of a service's rename: "Renaming {from} to {to}" with both full paths. A rename
// onto the item's own path never reaches a service (the base's rename answers it).
#include <string_view>

#include "core/server_path.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

void cloud_log_rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                      std::string_view from_name, const core::ServerPath& to_dir,
                      std::string_view to_name);

}  // namespace quillon::engine::cloud
