#pragma once
// The family base of the media libraries (Cloudinary, ImageKit): folders addressed by their
// path, and assets found by the name they are shown under in their folder's listing. The base
// owns the folder operations as fixed flows with the libraries' own lines, and the download's
// part in the base's frame; a library writes its requests:
//
//   list_folder_entries           a folder's folders, as the listing shows them
//   list_assets / asset_name      a folder's assets, and the name each one is shown under
//   asset_entry                   an asset as the listing shows it
//   holds_folders                 whether a folder holds folders (rmdir's emptiness check)
//   make_folder                   mkdir's one request for the whole path (the server makes
//                                 the folders above it)
//   remove_empty_folder           rmdir of a folder found empty
//   delete_asset                  each asset of delete_files
//   delivery_address, asset_size  where a download reads an asset, and its size
// and its renames and uploads over the steps lookup, find_asset, asset_to_rename,
// names_are_free, and their uploads (send_asset) in the base's frame.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/local_files.hpp"

namespace quillon::engine::cloud {

// The record's text member read as a time, set as the entry's time to the second; nothing
// when it is missing or does not parse.
void asset_entry_time(DirEntry& entry, const nlohmann::json& record, const char* member);

class AssetLibraryBackend : public CloudBackend {
 public:
  // The folder's assets listed once for all the names (the delete loop's "Deleting {name}"),
  // "{name} wasn't found" for a name none is shown under, else delete_asset.
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;

 protected:
  // `library_name` is the library's name in its sentences ("Cloudinary").
  AssetLibraryBackend(const CloudService& service, std::string_view library_name)
      : CloudBackend(service), library_name_(library_name) {}

  // The folder's folders (list_folder_entries), then its assets (list_assets, each through
  // asset_entry).
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  // The asset found, then its delivery address read with the resume rules.
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  // An empty file is refused with "{library} can't store empty files" (Failed), before anything
  // is sent; any other goes to send_asset.
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) final;
  // The base's rmdir: a folder that holds folders or assets is refused (refuse_full_folder), else
  // remove_empty_folder.
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;

  std::string_view library_name() const { return library_name_; }
  // The folders directly in the folder, as listing entries. A failure is logged.
  virtual Task<CloudResult<std::vector<DirEntry>>> list_folder_entries(
      const CommandContext& ctx, const core::ServerPath& folder) = 0;
  // The listing entry of an asset of list_assets; none for one the listing leaves out.
  virtual std::optional<DirEntry> asset_entry(const nlohmann::json& asset) const = 0;
  // Every asset directly in the folder, as the library's JSON records. A failure is logged.
  virtual Task<CloudResult<std::vector<nlohmann::json>>> list_assets(
      const CommandContext& ctx, const core::ServerPath& folder) = 0;
  // The name the asset is shown under in its folder.
  virtual std::string asset_name(const nlohmann::json& asset) const = 0;
  virtual Task<CloudResult<bool>> holds_folders(const CommandContext& ctx,
                                                const core::ServerPath& folder) = 0;
  virtual Task<CommandResult> remove_empty_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) = 0;
  // Deletes the asset listed under `name` (announced by the delete loop).
  virtual Task<CommandResult> delete_asset(const CommandContext& ctx, const nlohmann::json& asset,
                                           const std::string& name) = 0;
  // The address a download of the asset reads; none after the library's sentence.
  virtual std::optional<std::string> delivery_address(const CommandContext& ctx,
                                                      const nlohmann::json& asset) const = 0;
  virtual std::optional<std::uint64_t> asset_size(const nlohmann::json& asset) const = 0;
  // The upload of a file that is not empty (send_file's step).
  virtual Task<CommandResult> send_asset(const CommandContext& ctx, const TransferRequest& request,
                                         const LocalFileMetadata& local) = 0;

  // The asset shown under `name` in the folder; none when there is none.
  Task<CloudResult<std::optional<nlohmann::json>>> lookup(const CommandContext& ctx,
                                                          const core::ServerPath& folder,
                                                          std::string_view name);
  // lookup, with "{name} wasn't found" (Failed) when there is none.
  Task<CloudResult<nlohmann::json>> find_asset(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               std::string_view name);
  // The asset a rename moves; where none is shown under the name, `refusal` is logged and the
  // result is Unsupported (the library renames no folders). Other failures pass as they are.
  Task<CloudResult<nlohmann::json>> asset_to_rename(const CommandContext& ctx,
                                                    const core::ServerPath& folder,
                                                    std::string_view name,
                                                    std::string_view refusal);
  // Ok while the folder shows no asset under any of the names; else "{name} already exists."
  // (Failed), since the library would keep a second asset of the name.
  Task<CommandResult> names_are_free(const CommandContext& ctx, const core::ServerPath& folder,
                                     const std::vector<std::string>& names);

 private:
  std::string_view library_name_;
};

}  // namespace quillon::engine::cloud
