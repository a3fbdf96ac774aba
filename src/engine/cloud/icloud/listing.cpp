// Folder listings and the walks from the root that find the item of a path.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

json listing_body(const ICloudItem& folder) {
  return json::array(
      {json{{"drivewsid", folder.drivewsid}, {"includeHierarchy", false}, {"partialData", false}}});
}

CloudListItem list_item(const ICloudItem& item) {
  return {item.size, item.drivewsid, item.is_folder, item.name, item.date_modified};
}

core::ServerPath unix_root() { return core::server_path_root(core::ServerType::Unix); }

std::vector<std::string> child_of(const core::ServerPath& folder, std::string_view name) {
  std::vector<std::string> out = folder.segments;
  out.emplace_back(name);
  return out;
}

}  // namespace

Task<CloudResult<std::vector<ICloudItem>>> ICloudDriveBackend::list_folder(
    const CommandContext& ctx, const ICloudItem& folder) {
  const json body = listing_body(folder);
  const RequestMaker make = [&body](const ICloudWebContext& web) {
    return icloud_post_json(web, web.drivews + "/retrieveItemDetailsInFolders", body);
  };
  auto reply = co_await drive_request(ctx, make);
  if (!reply) co_return std::unexpected(reply.error());
  const json* first = reply->is_array() && !reply->empty() ? &(*reply)[0] : nullptr;
  std::vector<ICloudItem> items;
  if (first && first->is_object()) {
    const auto list = first->find("items");
    if (list != first->end() && list->is_array()) {
      for (const auto& value : *list) {
        if (auto item = icloud_parse_item(value)) items.push_back(std::move(*item));
      }
      // A name built from a name and an extension may still be no usable name.
      drop_unusable_names(ctx, items);
      co_return items;
    }
    const auto id = first->find("drivewsid");
    const auto status = first->find("status");
    if (id != first->end() && id->is_string() && (status == first->end() || status->is_null())) {
      co_return items;
    }
  }
  std::string status = "no reply";
  if (first && first->is_object()) {
    const auto it = first->find("status");
    if (it != first->end() && it->is_string()) status = it->get<std::string>();
  }
  co_return std::unexpected(
      cloud_log_refusal(ctx, fmt::format("iCloud Drive couldn't read the folder ({})", status)));
}

Task<CloudResult<ICloudItem>> ICloudDriveBackend::resolve_folder(const CommandContext& ctx,
                                                                 const core::ServerPath& path) {
  ICloudItem current = icloud_root_item();
  core::ServerPath walked = unix_root();
  for (const auto& segment : path.segments) {
    // The cache answers the exact name, or the one item spelt alike without case: a folder
    // holding two such items is listed and matched afresh.
    std::optional<ICloudItem> candidate;
    if (auto cached = items_.find(child_of(walked, segment))) {
      candidate.emplace();
      candidate->drivewsid = std::move(cached->id);
      candidate->name = std::move(cached->name);
      candidate->is_folder = cached->is_dir;
    } else {
      auto listed = co_await list_folder(ctx, current);
      if (!listed) co_return std::unexpected(listed.error());
      remember(walked, *listed);
      auto found = icloud_find_by_name(*listed, segment);
      if (!found) co_return std::unexpected(cloud_log_refusal(ctx, found.error()));
      if (!*found) {
        co_return std::unexpected(cloud_log_refusal(
            ctx,
            fmt::format("Folder not found: {}", core::server_path_format_file(walked, segment))));
      }
      candidate = std::move(**found);
    }
    if (!candidate->is_folder) {
      co_return std::unexpected(cloud_log_refusal(
          ctx, fmt::format("{} isn't a folder", core::server_path_format_file(walked, segment))));
    }
    current = std::move(*candidate);
    core::server_path_add_segment(walked, segment);
  }
  co_return current;
}

Task<CloudResult<ICloudDriveBackend::Child>> ICloudDriveBackend::find_child(
    const CommandContext& ctx, const core::ServerPath& parent, std::string_view name) {
  auto folder = co_await resolve_folder(ctx, parent);
  if (!folder) co_return std::unexpected(folder.error());
  // The last level is always asked afresh: the item's version tag must be current.
  auto listed = co_await list_folder(ctx, *folder);
  if (!listed) co_return std::unexpected(listed.error());
  remember(parent, *listed);
  auto found = icloud_find_by_name(*listed, name);
  if (!found) co_return std::unexpected(cloud_log_refusal(ctx, found.error()));
  co_return Child{std::move(*folder), std::move(*found)};
}

Task<CloudResult<ICloudItem>> ICloudDriveBackend::item_at_path(const CommandContext& ctx,
                                                               const core::ServerPath& parent,
                                                               std::string_view name) {
  auto found = co_await find_child(ctx, parent, name);
  if (!found) co_return std::unexpected(found.error());
  if (!found->child) {
    co_return std::unexpected(cloud_log_refusal(
        ctx, fmt::format("Not found: {}", core::server_path_format_file(parent, name))));
  }
  co_return std::move(*found->child);
}

void ICloudDriveBackend::remember(const core::ServerPath& folder,
                                  const std::vector<ICloudItem>& items) {
  std::vector<std::string> path = child_of(folder, "");
  for (const auto& item : items) {
    path.back() = item.name;
    // Every name listed can be held: list_folder drops the others.
    (void)items_.put(path, {item.drivewsid, item.name, item.is_folder});
  }
}

void ICloudDriveBackend::forget(const core::ServerPath& folder, std::string_view name) {
  items_.erase_subtree(child_of(folder, name));
}

Task<CloudResult<std::vector<DirEntry>>> ICloudDriveBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& path) {
  auto folder = co_await resolve_folder(ctx, path);
  if (!folder) co_return std::unexpected(folder.error());
  auto listed = co_await list_folder(ctx, *folder);
  if (!listed) co_return std::unexpected(listed.error());
  remember(path, *listed);
  std::vector<CloudListItem> entries;
  entries.reserve(listed->size());
  for (const auto& item : *listed) entries.push_back(list_item(item));
  co_return cloud_items_to_entries(std::move(entries));
}

}  // namespace quillon::engine::cloud::icloud
