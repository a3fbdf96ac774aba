#include "engine/cloud/asset_library.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud {

void asset_entry_time(DirEntry& entry, const json& record, const char* member) {
  const auto text = json_text_member(record, member);
  const auto time = text ? parse_cloud_timestamp(*text) : std::nullopt;
  if (!time) return;
  // Down to its second: a time before 1970 cut toward zero would be a second later.
  entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
  entry.mtime_precision = kTimePrecisionSecond;
}

Task<CloudResult<std::vector<DirEntry>>> AssetLibraryBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto entries = co_await list_folder_entries(ctx, folder);
  if (!entries) co_return std::unexpected(entries.error());
  auto assets = co_await list_assets(ctx, folder);
  if (!assets) co_return std::unexpected(assets.error());
  for (const json& asset : *assets) {
    if (auto entry = asset_entry(asset)) entries->push_back(std::move(*entry));
  }
  co_return std::move(*entries);
}

Task<CommandResult> AssetLibraryBackend::remove_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) {
  auto folders = co_await holds_folders(ctx, folder);
  auto assets = co_await list_assets(ctx, folder);
  if (!folders) co_return folders.error();
  if (!assets) co_return assets.error();
  if (*folders || !assets->empty()) co_return refuse_full_folder(ctx, folder);
  co_return co_await remove_empty_folder(ctx, folder);
}

Task<CommandResult> AssetLibraryBackend::run_delete_files(const CommandContext& ctx,
                                                          const core::ServerPath& directory,
                                                          const std::vector<std::string>& names) {
  std::optional<std::vector<json>> listed;
  const CommandResult result =
      co_await cloud_delete_each(ctx, names, [&](const std::string& name) -> Task<CommandResult> {
        if (!listed) {
          auto assets = co_await list_assets(ctx, directory);
          if (!assets) co_return assets.error();
          listed = std::move(*assets);
        }
        const auto asset = std::find_if(listed->begin(), listed->end(),
                                        [&](const json& a) { return asset_name(a) == name; });
        if (asset == listed->end()) {
          cloud_log_error(ctx, fmt::format("{} wasn't found", name));
          co_return CommandResult::Failed;
        }
        co_return co_await delete_asset(ctx, *asset, name);
      });
  co_return result;
}

Task<CommandResult> AssetLibraryBackend::prepare_download(const CommandContext& ctx,
                                                          const TransferRequest& request,
                                                          CloudDownload& download) {
  auto asset = co_await find_asset(ctx, request.remote_dir, request.remote_name);
  if (!asset) co_return asset.error();
  const auto address = delivery_address(ctx, *asset);
  if (!address) co_return CommandResult::Failed;
  auto client = connected_client(ctx);
  if (!client) co_return client.error();
  if (!download.size) download.size = asset_size(*asset);
  httpindex_plan_download((*client)->get(*address), download);
  co_return CommandResult::Ok;
}

Task<CloudResult<std::optional<json>>> AssetLibraryBackend::lookup(const CommandContext& ctx,
                                                                   const core::ServerPath& folder,
                                                                   std::string_view name) {
  auto assets = co_await list_assets(ctx, folder);
  if (!assets) co_return std::unexpected(assets.error());
  for (json& asset : *assets) {
    if (asset_name(asset) == name) co_return std::move(asset);
  }
  co_return std::nullopt;
}

Task<CloudResult<json>> AssetLibraryBackend::find_asset(const CommandContext& ctx,
                                                        const core::ServerPath& folder,
                                                        std::string_view name) {
  co_return cloud_found_or(co_await lookup(ctx, folder, name), [&] {
    cloud_log_error(ctx, fmt::format("{} wasn't found", name));
    return CommandResult::Failed;
  });
}

Task<CloudResult<json>> AssetLibraryBackend::asset_to_rename(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             std::string_view name,
                                                             std::string_view refusal) {
  auto asset = co_await find_asset(ctx, folder, name);
  if (asset) co_return std::move(*asset);
  if (asset.error() != CommandResult::Failed) {
    co_return std::unexpected(asset.error());
  }
  cloud_log_error(ctx, std::string(refusal));
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CommandResult> AssetLibraryBackend::names_are_free(const CommandContext& ctx,
                                                        const core::ServerPath& folder,
                                                        const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto taken = co_await lookup(ctx, folder, name);
    if (!taken) co_return taken.error();
    if (*taken) {
      co_return cloud_refuse_taken(ctx, name);
    }
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> AssetLibraryBackend::send_file(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   const LocalFileMetadata& local) {
  if (local.size == 0) {
    cloud_log_error(ctx, fmt::format("{} can't store empty files", library_name()));
    co_return CommandResult::Failed;
  }
  co_return co_await send_asset(ctx, request, local);
}

}  // namespace quillon::engine::cloud
