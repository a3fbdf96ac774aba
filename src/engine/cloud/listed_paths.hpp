#pragma once
// Paths of id-addressed services whose folders are read by listing them whole (the service
// has no lookup of one child by name). The path cache answers a segment only under its exact
// name; another spelling, and a segment not cached, lists the parent folder (which refreshes
// what the cache holds below it) and picks the child with pick_child under the cache's case
// policy: the exact name wins over one equal without case (a cache of exact names takes no
// other), and two children equal without case are refused with "Several items are called
// {name}.". Browsing down one folder at a time costs one listing per folder.
//
//   auto item = co_await resolve_listed_path(ctx, cache, segments, list_children);
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_path.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// Lists the folder at `folder` (its item is `item`) and gives its children; it refreshes the
// cache below the folder (refresh_cached_children).
using ListChildren = std::function<boost::asio::awaitable<CloudResult<std::vector<CachedItem>>>(
    const std::vector<std::string>& folder, const CachedItem& item)>;

// Replaces what the cache holds below the folder with its children (a name the cache cannot
// hold is left out, as the listing leaves it out). The folder's own entry stays.
void refresh_cached_children(PathCache& cache, const std::vector<std::string>& folder,
                             const std::vector<CachedItem>& children);

// The child `path.back()` of the folder at the other segments, whose item is `parent`: from
// the cache when it holds that exact name, else from a listing of the parent. None when the
// folder has no such child; Failed after the refusal of a name several children share.
boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> listed_child(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const CachedItem& parent, const ListChildren& list);

// The item at the path, segment by segment from the cache's root; none when a segment is
// missing or a file stands where a folder is needed.
boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> resolve_listed_path(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const ListChildren& list);

// The cache entries of listed items (with `id`, `name` and `is_dir` members), in order.
template <class Item>
std::vector<CachedItem> cached_children(const std::vector<Item>& items) {
  std::vector<CachedItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({item.id, item.name, item.is_dir});
  return out;
}

// The id of the folder at the path; Failed after "Folder {path} not found" when the path names
// nothing or a file.
boost::asio::awaitable<CloudResult<std::string>> listed_folder_id(const CommandContext& ctx,
                                                                  PathCache& cache,
                                                                  const core::ServerPath& path,
                                                                  const ListChildren& list);

// Makes a folder of that name in the parent: the new folder's id (the service's own failures
// logged).
using MakeFolder = std::function<boost::asio::awaitable<CloudResult<std::string>>(
    const CachedItem& parent, const std::string& name)>;

// The item `path.back()` in the folder `parent` (the item at the other segments); none when the
// folder holds none.
using LookUpChild = std::function<boost::asio::awaitable<CloudResult<std::optional<CachedItem>>>(
    const std::vector<std::string>& path, const CachedItem& parent)>;
// Makes the folder `path.back()` in `parent`: the new folder's id.
using MakeFolderAt = std::function<boost::asio::awaitable<CloudResult<std::string>>(
    const std::vector<std::string>& path, const CachedItem& parent)>;

// "A file named {name} already exists": the chain's sentence for a file on the path.
std::string cloud_file_already_exists(std::string_view name);

// How a service's mkdir chain differs from the walk of every level.
struct FolderChainRules {
  // One request makes the folder and whatever is missing above it: only the last segment is
  // looked up and made, in the root's item and without a line of its own.
  bool server_makes_parents = false;
  // The sentence for a file standing at `path` (walked from the root, the file's name last);
  // none: cloud_file_already_exists of the name.
  std::function<std::string(const std::vector<std::string>& path)> file_in_the_way{};
};

// The mkdir chain: the id of the folder at the path, walked from the cache's root (an item
// without id when there is no cache). A folder already there is taken as it is: cached under its
// exact name, or given by `look_up`; each missing one is made in turn ("Creating folder {name}…")
// and cached. Failed after the rules' sentence for a file ("A file named {name} already exists")
// where a file stands on the path.
// The root needs no request; failures of the callbacks are passed on. A segment no folder can be
// called (see listing_name_usable) fails with Failed after "{name} can't be a folder name." before
// any request.
boost::asio::awaitable<CloudResult<std::string>> cloud_make_folder_chain(
    const CommandContext& ctx, PathCache* cache, const std::vector<std::string>& path,
    const LookUpChild& look_up, const MakeFolderAt& make, FolderChainRules rules = {});

// The mkdir chain over a listing (cloud_make_folder_chain with listed_child as the lookup).
boost::asio::awaitable<CloudResult<std::string>> make_listed_folders(
    const CommandContext& ctx, PathCache& cache, const std::vector<std::string>& path,
    const ListChildren& list, const MakeFolder& make);

// The id of the folder an upload goes into: the folder at the path, made with every missing
// folder above it (make_listed_folders) when `make_missing` allows; Failed after "Folder {path}
// not found" when it is missing otherwise, or a file stands there.
boost::asio::awaitable<CloudResult<std::string>> listed_upload_folder(
    const CommandContext& ctx, PathCache& cache, const core::ServerPath& folder, bool make_missing,
    const ListChildren& list, const MakeFolder& make);

}  // namespace quillon::engine::cloud
