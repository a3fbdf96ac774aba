#pragma once
// The first step of every rmdir (the base's flow and the services that keep their own): the
// folder the command names, never the root, and the "Removing folder {path}" line.
#include <string_view>

#include "core/server_path.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The name or path text resolved in the parent (an empty parent counting as the Unix root),
// after "Removing folder {path}" is logged; Error after "The root folder can't be removed."
// when it names the root or no folder at all.
CloudResult<core::ServerPath> cloud_folder_to_remove(const CommandContext& ctx,
                                                     const core::ServerPath& parent,
                                                     std::string_view name);

}  // namespace quillon::engine::cloud
