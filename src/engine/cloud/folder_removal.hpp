#pragma once
// The first step of every rmdir (the base's flow and the services that keep their own): the
// folder the command names, never the root, and the "Removing folder {path}" line.
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The name or path text resolved in the parent (an empty parent counting as the Unix root),
// after "Removing folder {path}" is logged; Failed after `root_refusal` when it names the root
// or no folder at all.
CloudResult<core::ServerPath> cloud_folder_to_remove(const CommandContext& ctx,
                                                     const core::ServerPath& parent,
                                                     std::string_view name,
                                                     std::string_view root_refusal);

// The two wordings of a folder name that names no path, "{}" standing for the name.
inline constexpr std::string_view kInvalidFolderPath = "Invalid folder path: {}";
inline constexpr std::string_view kPathCantBeResolved = "The path {} can't be resolved";

// The folder the name names in the parent (server_path_change; an empty parent names none),
// for a service whose rmdir keeps its own root rule; Failed after `unresolved` (one of the
// wordings above) filled with the name when it names no folder.
CloudResult<core::ServerPath> cloud_named_folder(const CommandContext& ctx,
                                                 const core::ServerPath& parent,
                                                 std::string_view name,
                                                 std::string_view unresolved);

// Whether a folder holds anything the server lists, shown or not: `list` is the folder's
// listing, run with a context that counts the entries whose names the listing drops (".." or one
// with "/", see listing_names.hpp), and gives how many entries it kept. A folder whose only
// children the listing hides is not empty.
using FolderCount = std::function<Task<CloudResult<std::size_t>>(const CommandContext& ctx)>;
Task<CloudResult<bool>> cloud_folder_holds_anything(const CommandContext& ctx,
                                                    const FolderCount& list);

}  // namespace quillon::engine::cloud
