#pragma once
// The first step of every service's folder removal: the folder the command names, resolved
// against the folder it was given, and announced. The root (and a text that does not resolve)
// is refused before anything is sent.
//
//   auto target = cloud_folder_to_remove(ctx, parent, name);
//   if (!target) co_return target.error();
#include <string_view>

#include "core/server_path.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// The folder `text` names from `folder` (the Unix root when that is empty), after the status
// line "Removing folder {path}"; Error after "The root folder can't be removed." for the root
// or a text that does not resolve.
CloudResult<core::ServerPath> cloud_folder_to_remove(const CommandContext& ctx,
                                                     const core::ServerPath& folder,
                                                     std::string_view text);

}  // namespace quillon::engine::cloud
