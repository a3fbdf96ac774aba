/*
 * Turns folder paths into item ids for services that can only list a folder, and makes the folders
 * that are missing. resolve_listed_path walks from the cache's root and calls listed_child per
 * segment, feeding each item found in as the parent of the next. cloud_make_folder_chain does a
 * similar walk but creates what its lookup does not find; make_listed_folders plugs listed_child
 * into it. The functions share the PathCache, so what one walk stores can spare the next one its
 * listings. Errors travel up as CommandResult, while an empty optional means that nothing is
 * there.
 */
#include "engine/cloud/listed_paths.hpp"

#include <fmt/format.h>

#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"

namespace quillon::engine::cloud {

void refresh_cached_children(PathCache& cache, const std::vector<std::string>& folder,
                             const std::vector<CachedItem>& children) {
  // What the cache refuses to hold is a name the listing itself drops (and logs).
  cache.replace_children(folder, children);
}

std::string cloud_file_already_exists(std::string_view name) {
  return fmt::format("A file named {} already exists", name);
}

boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> listed_child(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const CachedItem& parent, const ListChildren& list) {
  // The root has no name to look up; returning here also keeps path.back() and path.end() - 1
  // below from being reached with an empty path.
  if (path.empty()) co_return cache.root();
  // The name is compared again because the cache may match without regard to case. With "Docs"
  // cached, a request for "docs" goes on to the listing, where pick_child can see every candidate.
  if (auto cached = cache.find(path); cached && cached->name == path.back()) co_return cached;
  if (!parent.is_dir) co_return std::optional<CachedItem>();
  const std::vector<std::string> folder(path.begin(), path.end() - 1);
  auto children = co_await list(folder, parent);
  if (!children) co_return std::unexpected(children.error());
  // These views point into the strings of `children`, which must stay unchanged until the pick is
  // made. Both vectors have the same order, so the picked index fits either one.
  std::vector<std::string_view> names;
  names.reserve(children->size());
  for (const auto& child : *children) names.push_back(child.name);
  // Three outcomes: an error for an ambiguous name, an empty optional for no match, or the index
  // of the child.
  auto picked = pick_child(names, path.back(), cache.policy());
  if (!picked) {
    cloud_log_error(ctx, std::move(picked.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  if (!*picked) co_return std::optional<CachedItem>();
  CachedItem child = (*children)[**picked];
  // The entry is stored at the requested path, but its name keeps the listing's spelling. A failed
  // put ends the lookup here.
  if (auto kept = cache.put(ctx, path, child); !kept) co_return std::unexpected(kept.error());
  co_return child;
}

boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> resolve_listed_path(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const ListChildren& list) {
  CachedItem current = cache.root();
  std::vector<std::string> walked;
  walked.reserve(path.size());
  // For {"a", "b"} the first round asks for {"a"} in the root, the second for {"a", "b"} in the
  // item of a. An empty path skips the loop and gives the root without a request.
  for (const auto& segment : path) {
    // Checked before listed_child, which consults the cache first and could otherwise answer from
    // an entry below a file.
    if (!current.is_dir) co_return std::optional<CachedItem>();
    walked.push_back(segment);
    auto child = co_await listed_child(ctx, cache, walked, current, list);
    if (!child) co_return std::unexpected(child.error());
    if (!*child) co_return std::optional<CachedItem>();
    current = std::move(**child);
  }
  co_return current;
}

boost::asio::awaitable<CloudResult<std::string>> listed_folder_id(const CommandContext& ctx,
                                                                  PathCache& cache,
                                                                  const core::ServerPath& path,
                                                                  const ListChildren& list) {
  auto item = co_await resolve_listed_path(ctx, cache, path.segments, list);
  if (!item) co_return std::unexpected(item.error());
  if (!*item || !(*item)->is_dir) {
    co_return std::unexpected(cloud_log_not_found(ctx, "Folder", core::server_path_display(path)));
  }
  co_return (*item)->id;
}

boost::asio::awaitable<CloudResult<std::string>> cloud_make_folder_chain(
    const CommandContext& ctx, PathCache* cache, const std::vector<std::string>& path,
    const LookUpChild& look_up, const MakeFolderAt& make, FolderChainRules rules) {
  const bool only_last = rules.server_makes_parents;
  // A name that no one folder can have ("..", one with a "/") is refused before anything is
  // asked or made: the server would resolve it to another folder or make one of that name.
  for (const std::string& name : path) {
    if (!listing_name_usable(name)) {
      cloud_log_error(ctx, fmt::format("{} can't be a folder name.", name));
      co_return std::unexpected(CommandResult::Failed);
    }
  }
  CachedItem current = cache ? cache->root() : CachedItem{"", "", true};
  std::vector<std::string> walked;
  walked.reserve(path.size());
  for (std::size_t level = 0; level < path.size(); ++level) {
    const std::string& name = path[level];
    walked.push_back(name);
    // With server_makes_parents and {"a", "b", "c"}, the first two rounds only extend `walked`.
    // The third looks up and makes the full path while `current` is still the root.
    if (only_last && level + 1 < path.size()) continue;
    std::optional<CachedItem> found = cache ? cache->find(walked) : std::nullopt;
    // An entry under another spelling does not count as found, so look_up decides whether the
    // folder exists.
    if (found && found->name != name) found.reset();
    if (!found) {
      auto looked_up = co_await look_up(walked, current);
      if (!looked_up) co_return std::unexpected(looked_up.error());
      found = std::move(*looked_up);
      // Kept for the next walk; a name the cache cannot hold is only not kept.
      if (found && found->is_dir && cache) (void)cache->put(walked, *found);
    }
    if (found && !found->is_dir) {
      cloud_log_error(ctx, rules.file_in_the_way ? rules.file_in_the_way(walked)
                                                 : cloud_file_already_exists(name));
      co_return std::unexpected(CommandResult::Failed);
    }
    if (found) {
      // The folder found becomes the parent for the next level, and its id is the result if this
      // was the last one.
      current = std::move(*found);
      continue;
    }
    // One request for the whole path was announced with it already.
    if (!only_last) {
      send_log(ctx, core::LogKind::Status, fmt::format("Creating folder {}\u2026", name));
    }
    auto made = co_await make(walked, current);
    if (!made) co_return std::unexpected(made.error());
    current = CachedItem{std::move(*made), name, true};
    // Unlike the put after a lookup, a refusal here ends the chain, at a point where the folder
    // has already been made.
    if (cache) {
      if (auto kept = cache->put(ctx, walked, current); !kept) {
        co_return std::unexpected(kept.error());
      }
    }
  }
  co_return current.id;
}

boost::asio::awaitable<CloudResult<std::string>> make_listed_folders(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const ListChildren& list, const MakeFolder& make) {
  // Both callbacks capture by reference. That holds because this coroutine's frame keeps them and
  // their targets alive until the chain it awaits has finished.
  const LookUpChild look_up = [&](const std::vector<std::string>& at, const CachedItem& parent) {
    return listed_child(ctx, cache, at, parent, list);
  };
  const MakeFolderAt make_at = [&](const std::vector<std::string>& at, const CachedItem& parent) {
    return make(parent, at.back());
  };
  co_return co_await cloud_make_folder_chain(ctx, &cache, path, look_up, make_at);
}

boost::asio::awaitable<CloudResult<std::string>> listed_upload_folder(
    const CommandContext& ctx, PathCache& cache, const core::ServerPath& folder, bool make_missing,
    const ListChildren& list, const MakeFolder& make) {
  auto item = co_await resolve_listed_path(ctx, cache, folder.segments, list);
  if (!item) co_return std::unexpected(item.error());
  if (*item && (*item)->is_dir) co_return (*item)->id;
  // Only a missing item leads to making folders; a file at the path falls through to "not found"
  // even when make_missing is set. The chain walks from the root again, but can take from the
  // cache what the resolution above stored.
  if (!*item && make_missing) {
    co_return co_await make_listed_folders(ctx, cache, folder.segments, list, make);
  }
  co_return std::unexpected(cloud_log_not_found(ctx, "Folder", core::server_path_display(folder)));
}

}  // namespace quillon::engine::cloud
