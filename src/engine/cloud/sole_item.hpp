#pragma once
// The one item an operation names in a folder that may hold several of one name (the
// end-to-end encrypted drives keep two files, or a file and a folder, of one name side by side):
// which of two would go or move cannot be told, so neither does. A path that names one of
// several folders leads to the first of them.
//
//   auto file = cloud_sole_item(ctx, found->file, found->files_named, path_text, name);
//   if (!file) co_return fail(ctx, file.error());
#include <fmt/format.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// `first` when it is the only item of the name (`named` of them); else Failed after "Not found:
// {path}" (none) or "Several items are called {name}." (more than one).
template <class Item>
CloudResult<const Item*> cloud_sole_item(const CommandContext& ctx, const Item* first,
                                         std::size_t named, std::string_view path,
                                         std::string_view name) {
  if (first == nullptr) {
    cloud_log_error(ctx, fmt::format("Not found: {}", path));
    return std::unexpected(CommandResult::Failed);
  }
  if (named > 1) {
    cloud_log_error(ctx, fmt::format("Several items are called {}.", name));
    return std::unexpected(CommandResult::Failed);
  }
  return first;
}

// Keeps the subfolders of the folder at `path` in the cache, the first of each name only: the
// one every lookup finds. Their names are ones a path can hold (the unusable ones dropped).
template <class Folder>
void cloud_cache_first_folders(PathCache& cache, const std::vector<std::string>& path,
                               const std::vector<Folder>& folders) {
  std::set<std::string_view> seen;
  for (const Folder& folder : folders) {
    if (!seen.insert(folder.name).second) continue;
    (void)cache.put(path_components_with_child(path, folder.name),
                    CachedItem{folder.uuid, folder.name, true});
  }
}

}  // namespace quillon::engine::cloud
