#pragma once
// The sentences of a service's rename: its first line, "Renaming {from} to {to}" with both full
// paths (a rename onto the item's own path never reaches a service: the base's rename answers
// it), and the refusal of a target that names an item already, which a rename never replaces.
#include <string_view>

#include "core/server_path.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud {

void cloud_log_rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                      std::string_view from_name, const core::ServerPath& to_dir,
                      std::string_view to_name);

// Logs "{shown} already exists." as an error: `shown` names the target as the service's
// sentence has it (its full path, or its name alone).
void cloud_log_taken(const CommandContext& ctx, std::string_view shown);
// cloud_log_taken, and Failed: the rename refused.
CommandResult cloud_refuse_taken(const CommandContext& ctx, std::string_view shown);
// The same for the target `to_name` in `to_dir`, shown by its full path.
CommandResult cloud_refuse_taken(const CommandContext& ctx, const core::ServerPath& to_dir,
                                 std::string_view to_name);

}  // namespace quillon::engine::cloud
