#pragma once
// The base of drives that address items by id and read a folder by listing it whole (Box,
// ShareFile and the others without a lookup of one child by name). A service writes one hook,
// list_children; the base keeps the path cache and from it resolves paths, finds folder ids,
// makes folder chains (the base's mkdir through make_folder), and refreshes what the cache
// holds below a folder from every listing. See listed_paths.hpp for how a path is walked.
//
//   class ExampleBackend final : public ListedDriveBackend {
//     ExampleBackend() : ListedDriveBackend(kExampleService, {NameCase::Exact, {"root", "", true}})
//     {} Task<CloudResult<std::vector<CachedItem>>> list_children(ctx, folder, item) override;
//     Task<CloudResult<std::string>> make_folder(ctx, path, parent) override;
//   };
#include <optional>
#include <string>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud {

class ListedDriveBackend : public CloudBackend {
 public:
  ListedDriveBackend(const CloudService& service, PathCache cache)
      : CloudBackend(service), cache_(std::move(cache)) {
    use_path_cache(cache_);
  }

  const PathCache& cache() const { return cache_; }

 protected:
  // Lists the folder at `folder` (its item is `item`), every page: its children with usable
  // names (drop_unusable_entries or drop_unusable_names done), in the service's order. The
  // base refreshes the cache below the folder with them.
  virtual Task<CloudResult<std::vector<CachedItem>>> list_children(
      const CommandContext& ctx, const std::vector<std::string>& folder,
      const CachedItem& item) = 0;

  // The item at the path (none when a segment is missing or a file stands where a folder is
  // needed).
  Task<CloudResult<std::optional<CachedItem>>> resolve_path(const CommandContext& ctx,
                                                            const std::vector<std::string>& path);
  // The id of the folder at the path; Error after "Folder {path} not found" when it names
  // nothing or a file.
  Task<CloudResult<std::string>> folder_id(const CommandContext& ctx, const core::ServerPath& path);
  // The folder at the path, or Error after "Folder {path} not found".
  Task<CloudResult<CachedItem>> existing_folder(const CommandContext& ctx,
                                                const core::ServerPath& folder);
  // The file `name` in `directory`, or Error after "File {path} not found".
  Task<CloudResult<CachedItem>> existing_file(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              std::string_view name);
  // The item `name` in `directory` whatever its type, or Error after "File {path} not found".
  Task<CloudResult<CachedItem>> existing_item(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              std::string_view name);
  // The id of the folder an upload goes into: the folder at the path, made with every folder
  // missing above it (make_folder_chain) when `make_missing` allows; Error after "Folder {path}
  // not found" when it is missing otherwise, or a file stands there.
  Task<CloudResult<std::string>> upload_folder_id(const CommandContext& ctx,
                                                  const core::ServerPath& folder,
                                                  bool make_missing);
  // Replaces what the cache holds below the folder with a listing's items (with `id`, `name`
  // and `is_dir`) whose names the listing keeps (listing_name_usable): for a service's own
  // listing, which does not pass through list_children.
  template <class Item>
  void remember_listing(const std::vector<std::string>& folder, const std::vector<Item>& items) {
    std::vector<CachedItem> children;
    children.reserve(items.size());
    for (const auto& item : items) {
      if (listing_name_usable(item.name)) children.push_back({item.id, item.name, item.is_dir});
    }
    refresh_cached_children(cache_, folder, children);
  }
  // The listing of the mkdir chain: a child from the cache under its exact name, else from a
  // listing of the parent.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;

  PathCache cache_;

 private:
  // list_children with the cache refreshed, as the path walks of listed_paths.hpp take it.
  ListChildren lister(const CommandContext& ctx);
};

}  // namespace quillon::engine::cloud
