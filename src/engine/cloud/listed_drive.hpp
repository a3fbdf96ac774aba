#pragma once
// The base of drives that address items by id and read a folder by listing it whole (Box,
// ShareFile and the others without a lookup of one child by name). A service writes one hook,
// list_children, or list_items for both its listings; the base keeps the path cache and from
// it resolves paths, finds folder ids, makes folder chains (the base's mkdir through
// make_folder), and refreshes what the cache holds below a folder from every listing. See
// listed_paths.hpp for how a path is walked.
//
//   class ExampleBackend final : public ListedDriveBackend {
//     ExampleBackend()
//         : ListedDriveBackend(kExampleService, CachedItem{"root", "", true}) {}
//     Task<CommandResult> sign_in(const CommandContext& ctx) override;
//     Task<CloudResult<std::vector<CachedItem>>> list_children(
//         const CommandContext& ctx, const std::vector<std::string>& folder,
//         const CachedItem& item) override;
//     Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
//                                                const std::vector<std::string>& path,
//                                                const CachedItem& parent) override;
//   };
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/rename_steps.hpp"
#include "engine/cloud/signed_download.hpp"

namespace quillon::engine::cloud {

// What an operation names and the family found missing.
enum class MissingItem : std::uint8_t { File, Folder, Item };

// What the family's move hands its service: the item, resolved, and the folders it leaves and
// enters.
struct ItemMove {
  CachedItem item;          // the source
  std::string from_parent;  // the id of the folder it is in
  std::string to_parent;    // the id of the folder it goes to
  core::ServerPath from_dir;
  std::string from_name;
  core::ServerPath to_dir;
  std::string to_name;  // its name there

  bool changes_folder() const { return from_parent != to_parent; }
  bool changes_name() const { return from_name != to_name; }
};

class ListedDriveBackend : public CloudBackend {
 public:
  ListedDriveBackend(const CloudService& service, CachedItem root)
      : CloudBackend(service), cache_(new_path_cache(std::move(root))) {
    use_path_cache(cache_);
  }

  const PathCache& cache() const { return cache_; }

 protected:
  // Lists the folder at `folder` (its item is `item`), every page: its children with usable
  // names (drop_unusable_entries or drop_unusable_names done), in the service's order. The
  // base refreshes the cache below the folder with them. The default is list_items' items of
  // usable names.
  virtual Task<CloudResult<std::vector<CachedItem>>> list_children(
      const CommandContext& ctx, const std::vector<std::string>& folder, const CachedItem& item);

  // The family's listing (the base's flow): the folder found and listed whole (folder_entries).
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  // Every entry of the folder `folder` (its id `id`), every page, as listing items; the hook
  // refreshes the cache below the folder as the service keeps it (remember_listing, or
  // refresh_cached_children with folders only). The default is list_items' entries, the cache
  // below the folder refreshed with them (remember_listing).
  virtual Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                                     const core::ServerPath& folder,
                                                                     const std::string& id);
  // Every item of the folder whose id is `id`, every page, with their ids (those of unusable
  // names too): what the default list_entries lists. The default refuses.
  virtual Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,
                                                                   const std::string& id);

  // A folder's id and every entry of it.
  struct FolderEntries {
    std::string id;
    std::vector<CloudListItem> items;
  };
  // The folder at the path found (folder_id) and listed whole (list_entries).
  Task<CloudResult<FolderEntries>> folder_entries(const CommandContext& ctx,
                                                  const core::ServerPath& folder);

  // The item at the path (none when a segment is missing or a file stands where a folder is
  // needed).
  Task<CloudResult<std::optional<CachedItem>>> resolve_path(const CommandContext& ctx,
                                                            const std::vector<std::string>& path);
  // The id of the folder at the path; Failed after report_missing when it names nothing or a
  // file.
  Task<CloudResult<std::string>> folder_id(const CommandContext& ctx, const core::ServerPath& path);
  // The folder at the path, or Failed after report_missing.
  Task<CloudResult<CachedItem>> existing_folder(const CommandContext& ctx,
                                                const core::ServerPath& folder);
  // The file `name` in `directory`, or Failed after report_missing.
  Task<CloudResult<CachedItem>> existing_file(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              std::string_view name);
  // The item `name` in `directory` whatever its type, or Failed after report_missing.
  Task<CloudResult<CachedItem>> existing_item(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              std::string_view name);
  // The id of the folder an upload goes into: the folder at the path, made with every folder
  // missing above it (make_folder_chain) when `make_missing` allows; Failed after report_missing
  // when it is missing otherwise, or a file stands there.
  Task<CloudResult<std::string>> upload_folder_id(const CommandContext& ctx,
                                                  const core::ServerPath& folder,
                                                  bool make_missing);
  // The download of a file the service serves at an address of its id (prepare_download's
  // part): the file found (existing_file), then every request of the download (the first and
  // each resumed one) sent to `address` of it through `send` (send_authorized when none).
  using FileAddress = std::function<std::string(const CachedItem& file)>;
  Task<CommandResult> prepare_signed_download(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              CloudDownload& download, const FileAddress& address,
                                              SignedSender send = {});
  // The record of the file a download names, as the service's own lookup found it among its
  // folder's items (none when the folder holds no such name): none, or a folder, is reported
  // missing (report_missing, as existing_file words it) and gives Failed; else the record's
  // listed size becomes the download's where the request knows none.
  template <class Record>
  CloudResult<Record> file_to_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download,
                                       std::optional<Record> record) const {
    if (!record || record->is_dir) {
      return std::unexpected(
          report_missing(ctx, MissingItem::File, request.remote_dir, request.remote_name));
    }
    if (!download.size) download.size = record->size;
    return std::move(*record);
  }
  // upload_folder_id of the request's folder (made when the request allows), then Failed after
  // "A folder named {name} already exists" when the cache holds a folder under the file's name.
  Task<CloudResult<std::string>> upload_parent_id(const CommandContext& ctx,
                                                  const TransferRequest& request);
  // The end of an upload whose reply named the new file's id: the file kept in the cache under
  // the request's path; a name the cache refuses fails with the cache's sentence.
  CommandResult keep_uploaded_file(const CommandContext& ctx, const TransferRequest& request,
                                   std::string id);
  // Replaces what the cache holds below the folder with a listing's items (with `id`, `name`
  // and `is_dir`) whose names the listing keeps (listing_name_usable): for a service's own
  // listing, which does not pass through list_children.
  template <class Item>
  void remember_listing(const std::vector<std::string>& folder, const std::vector<Item>& items) {
    // The cache reads the items' own texts: a copy of them raised the peak of a listing of
    // two million entries by 145 MB (40-byte names) to 580 MB (250-byte names).
    std::vector<ListedChild> children;
    children.reserve(items.size());
    for (const auto& item : items) children.push_back({item.id, item.name, item.is_dir});
    cache_.replace_children(folder, children);
  }
  // A listing's items made of a service's own records (with `size`, `is_dir`, `name` and
  // `modified`), without their ids.
  template <class Record>
  static std::vector<CloudListItem> listing_items(std::vector<Record> records) {
    std::vector<CloudListItem> items;
    items.reserve(records.size());
    for (auto& record : records) {
      items.push_back({record.size, {}, record.is_dir, std::move(record.name), record.modified});
    }
    return items;
  }
  // The family's folder operations over one request each: the item the operation names found
  // (existing_file, existing_folder, existing_item), then an id-level hook. Each hook returns
  // its failure as it is; the base's flows announce and drop cached subtrees.
  //   delete_file:   existing_file, then delete_item
  //   remove_folder: existing_folder, then remove_folder_item
  //   move:          existing_item and the ids of both folders, then move_item
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  // Deletes the item (a file, or a folder remove_folder_item has found empty). The default
  // refuses as the base's delete_file does.
  virtual Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item);
  // Removes the folder `item` at `folder`. The default removes only an empty folder: one
  // folder_holds_entries finds nothing in is deleted (delete_item), any other is refused with
  // "The folder isn't empty.".
  virtual Task<CommandResult> remove_folder_item(const CommandContext& ctx,
                                                 const core::ServerPath& folder,
                                                 const CachedItem& item);
  // Whether the folder `item` at `folder` holds anything, every entry counted (names the
  // listing drops too). The default lists it whole (list_entries).
  virtual Task<CloudResult<bool>> folder_holds_entries(const CommandContext& ctx,
                                                       const core::ServerPath& folder,
                                                       const CachedItem& item);
  // The file `name` among a folder's items, or Failed after the service's own sentence: how
  // delete_in_one_listing finds each name.
  using PickFile = std::function<CloudResult<CachedItem>(const std::vector<CloudListItem>& items,
                                                         const std::string& name)>;
  // The delete loop (cloud_delete_in) over one listing of the folder (folder_entries)
  // taken for all the names, so that a large folder costs its pages once, not once per name:
  // each name's file is `pick`ed from it, leaves it and goes to delete_item. For a
  // run_delete_files of the service's own.
  Task<CommandResult> delete_in_one_listing(const CommandContext& ctx,
                                            const core::ServerPath& directory,
                                            const std::vector<std::string>& names,
                                            const PickFile& pick);
  // Moves or renames the item (the family has resolved both ends). The default refuses as the
  // base's move does.
  virtual Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move);
  // Logs that what an operation names is missing (`name` in `directory`; a folder is `name`
  // empty and `directory` the folder itself) and gives Failed, in the service's words
  // (sentences.hpp: FileMissing, FolderMissing, ItemMissing; its first missing folder is
  // first_missing_folder's, and FileForFolder's where a file stands there).
  CommandResult report_missing(const CommandContext& ctx, MissingItem what,
                               const core::ServerPath& directory, std::string_view name) const;

  // The path up to its first segment the cache holds no folder for, after a walk of it has
  // failed: the folder a "doesn't exist" sentence names.
  core::ServerPath first_missing_folder(const core::ServerPath& path) const;

  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;

  // The rename flow's lookup of a target, for a service whose move does not refuse one itself.
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override {
    return resolve_path(ctx, path);
  }

  // The family's path cache, as a service changes it beside the base's walks and listings.
  // Replaces the whole cache with one at a new root.
  void reset_cache(CachedItem root) { cache_ = new_path_cache(std::move(root)); }
  // Keeps the item at the path; a name the cache can't hold is left out, as a listing leaves it.
  void remember_item(const std::vector<std::string>& path, CachedItem item) {
    (void)cache_.put(path, std::move(item));
  }
  // What a fresh listing of the folder says of its children (refresh_cached_children).
  void remember_children(const std::vector<std::string>& folder,
                         const std::vector<CachedItem>& children) {
    refresh_cached_children(cache_, folder, children);
  }
  // Drops the item at the path and everything below it.
  void forget_below(const std::vector<std::string>& path) { cache_.erase_subtree(path); }
  // Drops everything but the root.
  void forget_all() { cache_.clear(); }
  // After the item has moved (cloud_cache_moved of listed_moves.hpp).
  CloudResult<void> remember_move(const CommandContext& ctx, const ItemMove& move);
  // A move sent as separate requests (cloud_listed_move_in_steps of listed_moves.hpp).
  Task<CommandResult> move_in_steps(const CommandContext& ctx, const ItemMove& move,
                                    std::string temporary, RenameNameStep set_name,
                                    RenameMoveStep move_to);

 private:
  PathCache cache_;
  // The item `name` in `directory` (the folder `directory` itself for a Folder), of the type
  // `what` names, or Failed after report_missing.
  Task<CloudResult<CachedItem>> existing(const CommandContext& ctx, MissingItem what,
                                         const core::ServerPath& directory, std::string_view name);
  // list_children with the cache refreshed, as the path walks of listed_paths.hpp take it.
  ListChildren lister(const CommandContext& ctx);
};

}  // namespace quillon::engine::cloud
