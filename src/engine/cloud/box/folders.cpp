// Box listings (pages of 1000 with markers), the resolution of paths to ids through the path
// cache, and the folder and file operations: creation level by level, removal of empty folders,
// deletion of files, renames and moves in one request.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::box {

namespace {

// box_read_page looks these up by name, so the two lists must change together. Without
// item_status, for one, an entry would pass as active, since a missing status is accepted there.
constexpr std::string_view kFields =
    "type,id,name,size,modified_at,content_modified_at,item_status";

}  // namespace

Task<CloudResult<std::vector<BoxItem>>> BoxBackend::box_list_folder(const CommandContext& ctx,
                                                                    const std::string& id) {
  // The first page is asked for with this address as it stands; later pages add only the marker,
  // so the fields and the limit stay the same through the whole listing.
  const std::string first = fmt::format("{}/folders/{}/items?fields={}&limit=1000&usemarker=true",
                                        api_base_, id, kFields);
  // The lambda borrows first and ctx. They stay valid because this coroutine is suspended in
  // cloud_fetch_pages until the last page is in.
  std::function<Task<CloudResult<Page<BoxItem>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& marker) -> Task<CloudResult<Page<BoxItem>>> {
    std::string url = first;
    // A marker is the server's own text; encoding keeps a character such as & or + in it from
    // being read as part of the query.
    if (marker) url += "&marker=" + core::percent_encode_component(*marker);
    JsonCall call{.method = "GET", .url = std::move(url)};
    auto reply = co_await send_json_text(ctx, call);
    if (!reply) co_return std::unexpected(reply.error());
    // The marker first, so that the next page is asked for while the items are read.
    co_return cloud_page_after_pointer<BoxItem>(ctx, std::move(*reply), "next_marker",
                                                box_read_page);
  };
  // Names pass through with_usable_names after the pages are joined, so list_children and
  // list_entries both work from the same result.
  co_return with_usable_names(ctx, co_await cloud_fetch_pages<BoxItem>(ctx, std::move(fetch)));
}

Task<CloudResult<std::vector<CachedItem>>> BoxBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await box_list_folder(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  co_return cached_children(*items);
}

Task<CloudResult<std::vector<CloudListItem>>> BoxBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await box_list_folder(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  // Must come before the return, which moves the items out.
  remember_listing(folder.segments, *items);
  co_return listing_items(std::move(*items));
}

// A 409 naming a folder of that name (made by someone else a moment ago) is that folder.
Task<CloudResult<std::string>> BoxBackend::make_folder(const CommandContext& ctx,
                                                       const std::vector<std::string>& path,
                                                       const CachedItem& parent) {
  const std::string& name = path.back();
  // The replace handler puts U+FFFD where the text has invalid UTF-8; the default handler of dump
  // would throw instead.
  const std::string body =
      json{{"name", box_encode_name(name)}, {"parent", {{"id", parent.id}}}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
  const std::string url = api_base_ + "/folders?fields=id,type,name";
  // Only reads url and body, so it can run again for a repeated request. Both live in this
  // coroutine's frame until send_authorized has finished.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(url).body(std::string_view(body), "application/json");
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  // Looked at before cloud_check_status, because a taken name can still be a success here. A
  // conflict of type folder with id 42 gives 42, just as if the folder had been made now.
  if (reply->status() == 409) {
    auto conflict = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!conflict) co_return std::unexpected(conflict.error());
    auto item = box_conflict_item(*conflict);
    // box_conflict_item gives an empty type when the reply has none, so an item of unknown kind is
    // refused here along with a file.
    if (!item || item->second != "folder") {
      cloud_log_error(ctx, fmt::format("A file named {} already exists", name));
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return item->first;
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto made = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              "The server created the folder but returned no ID");
}

Task<CommandResult> BoxBackend::remove_folder_item(const CommandContext& ctx,
                                                   const core::ServerPath&,
                                                   const CachedItem& item) {
  // The server refuses a folder that holds anything.
  auto removed =
      co_await box_call(ctx, "DELETE", api_base_ + "/folders/" + item.id + "?recursive=false");
  co_return removed ? CommandResult::Ok : removed.error();
}

// Addresses files only; folders go through remove_folder_item.
Task<CommandResult> BoxBackend::delete_item(const CommandContext& ctx, const CachedItem& item) {
  auto deleted = co_await box_call(ctx, "DELETE", api_base_ + "/files/" + item.id);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> BoxBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  const CachedItem& item = move.item;
  // One body covers a rename, a move and both together, since name and parent are always sent.
  const std::string body =
      json{{"name", box_encode_name(move.to_name)}, {"parent", {{"id", move.to_parent}}}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
  // A folder with id 42 is addressed as folders/42, a file with that id as files/42. The body
  // doesn't tell the kind, so is_dir has to be right.
  const std::string url =
      fmt::format("{}/{}/{}?fields=id", api_base_, item.is_dir ? "folders" : "files", item.id);
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->put(url).body(std::string_view(body), "application/json");
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return reply.error();
  // Unlike in make_folder, a taken name is never accepted here, whatever kind of item holds it, so
  // the conflict in the reply isn't read.
  if (reply->status() == 409) {
    co_return cloud_refuse_taken(ctx, move.to_dir, move.to_name);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  // Runs only once the server has accepted the move, so a refused one isn't remembered.
  auto kept = remember_move(ctx, move);
  co_return kept ? CommandResult::Ok : kept.error();
}

}  // namespace quillon::engine::cloud::box
