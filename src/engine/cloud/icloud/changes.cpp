// Changes to the drive: the change request with its one retry after a version-tag conflict,
// moving to the trash (the drive's only removal), folders made level by level, and renames
// and moves.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/log_lines.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

// How long a folder the reply did not confirm is given to appear.
constexpr std::chrono::seconds kFolderSettle{1};

// The bodies, made outside the coroutines: g++ 12 cannot keep a braced list's array in a
// coroutine frame.
json change_body(const json& top, const json& entry, const std::string& etag) {
  json body = top.is_object() ? top : json::object();
  json item = entry;
  item["etag"] = etag;
  body["items"] = json::array({std::move(item)});
  return body;
}
json id_entry(const std::string& drivewsid) {
  return json{{"clientId", drivewsid}, {"drivewsid", drivewsid}};
}
json rename_entry(const std::string& drivewsid, std::string_view name) {
  return json{{"drivewsid", drivewsid}, {"name", name}};
}
json move_top(const std::string& destination) {
  return json{{"destinationDrivewsId", destination}};
}
json create_body(const std::string& destination, std::string_view name) {
  return json{
      {"destinationDrivewsId", destination},
      {"folders",
       json::array({json{{"clientId", "FOLDER::UNKNOWN_ZONE::TempId-" + icloud_random_uuid()},
                         {"name", name}}})}};
}

// The first element of the reply's `list` array when it is an object.
const json* first_of(const json& reply, const char* list) {
  if (!reply.is_object()) return nullptr;
  const auto items = reply.find(list);
  if (items == reply.end() || !items->is_array() || items->empty()) return nullptr;
  const json& first = (*items)[0];
  return first.is_object() ? &first : nullptr;
}

std::string text_of(const json* object, const char* key) {
  if (!object) return {};
  const auto it = object->find(key);
  return it != object->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Task<CloudResult<json>> ICloudDriveBackend::change_items(const CommandContext& ctx,
                                                         std::string_view endpoint, const json& top,
                                                         const json& entry, std::string etag) {
  const std::string path = "/" + std::string(endpoint);
  for (int attempt = 0;; ++attempt) {
    const json body = change_body(top, entry, etag);
    const RequestMaker make = [&](const ICloudWebContext& web) {
      return icloud_post_json(web, web.drivews + path, body);
    };
    auto reply = co_await drive_request(ctx, make);
    if (!reply) co_return std::unexpected(reply.error());
    const json* first = first_of(*reply, "items");
    const std::string text = text_of(first, "status");
    if (text == "OK") co_return *first;
    if (text == "ETAG_CONFLICT" && attempt == 0) {
      etag = text_of(first, "etag");
      continue;
    }
    co_return std::unexpected(cloud_log_refusal(
        ctx,
        fmt::format("iCloud Drive refused the change ({})", text.empty() ? "no status" : text)));
  }
}

Task<CloudResult<void>> ICloudDriveBackend::move_to_trash(const CommandContext& ctx,
                                                          const ICloudItem& item) {
  const json entry = id_entry(item.drivewsid);
  const json top = json::object();
  auto changed = co_await change_items(ctx, "moveItemsToTrash", top, entry, item.etag);
  if (!changed) co_return std::unexpected(changed.error());
  co_return CloudResult<void>{};
}

Task<CommandResult> ICloudDriveBackend::delete_file(const CommandContext& ctx,
                                                    const core::ServerPath& directory,
                                                    const std::string& name) {
  CommandResult result = CommandResult::Ok;
  auto item = co_await item_at_path(ctx, directory, name);
  if (!item) {
    result = item.error();
  } else if (item->is_folder) {
    result = cloud_log_refusal(
        ctx, fmt::format("{} is a folder", core::server_path_format_file(directory, name)));
  } else if (auto trashed = co_await move_to_trash(ctx, *item); !trashed) {
    result = trashed.error();
  }
  forget(directory, name);
  co_return result;
}

Task<CommandResult> ICloudDriveBackend::remove_folder(const CommandContext& ctx,
                                                      const core::ServerPath& folder) {
  const core::ServerPath above = *core::server_path_parent(folder);
  const std::string last = folder.segments.back();
  CloudResult<void> removed;
  auto item = co_await item_at_path(ctx, above, last);
  if (!item) {
    removed = std::unexpected(item.error());
  } else if (!item->is_folder) {
    removed = std::unexpected(cloud_log_refusal(
        ctx, fmt::format("{} isn't a folder", core::server_path_display(folder))));
  } else if (auto holds = co_await cloud_folder_holds_anything(
                 ctx,
                 [&](const CommandContext& c) -> Task<CloudResult<std::size_t>> {
                   auto children = co_await list_folder(c, *item);
                   if (!children) co_return std::unexpected(children.error());
                   co_return children->size();
                 });
             !holds) {
    removed = std::unexpected(holds.error());
  } else if (*holds) {
    removed = std::unexpected(refuse_full_folder(ctx, folder));
  } else {
    removed = co_await move_to_trash(ctx, *item);
  }
  forget(above, last);
  co_return removed ? CommandResult::Ok : removed.error();
}

// The child of that name (find_child: the exact name first, else one equal without case).
Task<CloudResult<std::optional<CachedItem>>> ICloudDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem&) {
  core::ServerPath parent = core::server_path_root(core::ServerType::Unix);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) core::server_path_add_segment(parent, path[i]);
  auto found = co_await find_child(ctx, parent, path.back());
  if (!found) co_return std::unexpected(found.error());
  if (!found->child) co_return std::optional<CachedItem>();
  const ICloudItem& child = *found->child;
  co_return CachedItem{child.drivewsid, child.name, child.is_folder};
}

// "createFolders" in the parent; a folder the reply does not confirm is looked for again once
// it had time to appear.
Task<CloudResult<std::string>> ICloudDriveBackend::make_folder(const CommandContext& ctx,
                                                               const std::vector<std::string>& path,
                                                               const CachedItem& parent) {
  const json body = create_body(parent.id, path.back());
  const RequestMaker make = [&body](const ICloudWebContext& web) {
    return icloud_post_json(web, web.drivews + "/createFolders", body);
  };
  auto reply = co_await drive_request(ctx, make);
  if (!reply) co_return std::unexpected(reply.error());
  const json* folder = first_of(*reply, "folders");
  const std::string status = text_of(folder, "status");
  std::optional<ICloudItem> made;
  if (status == "OK" && folder) made = icloud_parse_item(*folder);
  if (made) co_return made->drivewsid;
  // The folder may have been made all the same: look again once it had time to appear.
  if (!co_await cloud_wait(ctx, kFolderSettle)) co_return std::unexpected(CommandResult::Cancelled);
  auto again = co_await look_up_child(ctx, path, parent);
  if (!again) co_return std::unexpected(again.error());
  if (!*again || !(*again)->is_dir) {
    cloud_log_error(ctx, fmt::format("iCloud Drive couldn't create the folder ({})",
                                     status.empty() ? "no status" : status));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return (*again)->id;
}

Task<CloudResult<void>> ICloudDriveBackend::move_and_rename(const CommandContext& ctx,
                                                            const core::ServerPath& from_dir,
                                                            std::string_view from_name,
                                                            const core::ServerPath& to_dir,
                                                            std::string_view to_name) {
  auto source = co_await find_child(ctx, from_dir, from_name);
  if (!source) co_return std::unexpected(source.error());
  if (!source->child) {
    co_return std::unexpected(cloud_log_refusal(
        ctx, fmt::format("Not found: {}", core::server_path_format_file(from_dir, from_name))));
  }
  ICloudItem item = std::move(*source->child);
  // An item already at the target is never replaced; the item itself (a change of letter
  // case) is no other item.
  auto target = co_await find_child(ctx, to_dir, to_name);
  if (!target) co_return std::unexpected(target.error());
  if (target->child && target->child->drivewsid != item.drivewsid) {
    co_return std::unexpected(cloud_log_refusal(ctx, fmt::format("{} already exists.", to_name)));
  }
  if (target->parent.drivewsid != source->parent.drivewsid) {
    const json top = move_top(target->parent.drivewsid);
    const json entry = id_entry(item.drivewsid);
    auto moved = co_await change_items(ctx, "moveItems", top, entry, item.etag);
    if (!moved) co_return std::unexpected(moved.error());
    if (auto read = icloud_parse_item(*moved)) {
      item.drivewsid = std::move(read->drivewsid);
      item.etag = std::move(read->etag);
    } else if (const auto etag = moved->find("etag"); etag != moved->end() && etag->is_string()) {
      item.etag = etag->get<std::string>();
    }
  }
  if (item.name != to_name) {
    const json entry = rename_entry(item.drivewsid, to_name);
    const json top = json::object();
    auto renamed = co_await change_items(ctx, "renameItems", top, entry, item.etag);
    if (!renamed) co_return std::unexpected(renamed.error());
  }
  co_return CloudResult<void>{};
}

Task<CommandResult> ICloudDriveBackend::move(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) {
  const CloudResult<void> done =
      co_await move_and_rename(ctx, from_dir, from_name, to_dir, to_name);
  forget(from_dir, from_name);
  forget(to_dir, to_name);
  co_return done ? CommandResult::Ok : done.error();
}

}  // namespace quillon::engine::cloud::icloud
