// The operations that change the drive's tree: folders made level by level, empty folders
// removed, files deleted (to the recycle bin, or for good with "hard_delete"), and items
// renamed and moved with one PATCH.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/onedrive/errors.hpp"
#include "engine/cloud/onedrive/names.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

// Renames and moves never replace an item that holds the target name.
constexpr std::string_view kNoReplace = "@microsoft.graph.conflictBehavior=fail";

// The JSON bodies are made outside the coroutines: g++ 12 cannot keep a braced list's array in a
// coroutine frame.
std::string folder_body(std::string_view name) {
  // Returned as text, not as a JSON value, so that the caller can keep it alive and send the same
  // bytes each time the request is built. The name goes out in its stored form, and the empty
  // "folder" object is what tells Graph to create a folder.
  return json{{"name", onedrive_encode_name(name)},
              {"folder", json::object()},
              {"@name.conflictBehavior", "fail"}}
      .dump();
}

// The new name, and the item's own times sent back unchanged.
json rename_body(std::string_view name, const json& item) {
  json body = {{"name", onedrive_encode_name(name)}};
  // Without usable times in the item the body holds just the name, and the server is left to
  // decide about them.
  if (const json* times = json_member(item, "fileSystemInfo"); times && times->is_object()) {
    body["fileSystemInfo"] = *times;
  }
  return body;
}

// A parent in the PATCH body is what turns a rename into a move, so move() adds it just when the
// two folders differ.
void add_parent(json& body, const std::string& drive, const std::string& id) {
  body["parentReference"] = {{"driveId", drive}, {"id", id}};
}

// The drive an item really lives on, which for something shared is the sharer's. An item that
// doesn't say is taken to be on the fallback drive.
std::string drive_of(const json& item, const std::string& fallback) {
  if (const json* parent = json_member(item, "parentReference")) {
    if (auto drive = json_text_member(*parent, "driveId")) return *drive;
  }
  return fallback;
}

}  // namespace

Task<CloudResult<std::optional<CachedItem>>> OneDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  co_return co_await CloudBackend::look_up_child(ctx, path, parent);
}

Task<CloudResult<PathKind>> OneDriveBackend::stat_path(const CommandContext& ctx,
                                                       const std::vector<std::string>& path) {
  // The root always exists, so it is answered without a request.
  if (path.empty()) co_return PathKind::Folder;
  auto url = co_await resolve_item_url(ctx, path, "");
  if (!url) co_return std::unexpected(url.error());
  const RequestBuilder get = [&url](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(*url);
  };
  // Sent directly and not through graph(), because a 404 is an answer here and must not be logged
  // as an error.
  auto reply = co_await send_authorized(ctx, get);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) co_return PathKind::None;
  const std::uint16_t status = reply->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(co_await onedrive_report_reply(ctx, std::move(*reply)));
  }
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  // A OneNote notebook, which listings leave out, is no file an upload may replace.
  const auto item = onedrive_read_item(*value);
  // Only an item that can be read and isn't a folder counts as a file. An unreadable one lands in
  // the Folder branch together with real folders.
  co_return item && !item->item.is_dir ? PathKind::File : PathKind::Folder;
}

// A folder in the parent that fails on a taken name; a folder that has it already is this
// level, a file there is refused.
Task<CloudResult<std::string>> OneDriveBackend::make_folder(const CommandContext& ctx,
                                                            const std::vector<std::string>& path,
                                                            const CachedItem&) {
  // The path must hold at least one segment, or end() - 1 is invalid. For a single segment the
  // parent is empty, which addresses the children of the root.
  const std::vector<std::string> parent(path.begin(), path.end() - 1);
  auto url = co_await resolve_item_url(ctx, parent, "/children");
  if (!url) co_return std::unexpected(url.error());
  const std::string text = folder_body(path.back());
  // The builder refers to the URL and the text, both kept in this coroutine's frame, so it can
  // make the request again after a token renewal.
  const RequestBuilder post = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(*url).body(std::string_view(text), "application/json");
  };
  auto reply = co_await send_authorized(ctx, post);
  if (!reply) co_return std::unexpected(reply.error());
  // Trying to create first and reading the conflict afterwards saves a lookup for each new level.
  // It also covers a folder that somebody else made in the meantime: that ends as a success too.
  if (reply->status() == 409) {  // the name is taken: by a folder, this level exists
    *reply = HttpReply();
    auto existing = co_await graph(ctx, "GET", item_url(path, ""));
    if (!existing) co_return std::unexpected(existing.error());
    auto item = onedrive_read_item(*existing);
    // An existing folder gives the same empty string as a new one, so the caller continues with
    // the next level either way. Anything else under that name, including an item that can't be
    // read, is refused below.
    if (item && item->item.is_dir) co_return std::string();
    cloud_log_error(ctx, fmt::format("A file named {} already exists", path.back()));
    co_return std::unexpected(CommandResult::Failed);
  }
  const std::uint16_t status = reply->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(co_await onedrive_report_reply(ctx, std::move(*reply)));
  }
  // Nothing in the body is needed, but it is read to its end, and a failure while reading is
  // passed on.
  auto drained = co_await cloud_read_body(std::move(*reply), ctx);
  if (!drained) co_return std::unexpected(drained.error());
  co_return std::string();
}

Task<CloudResult<bool>> OneDriveBackend::path_holds_entries(const CommandContext& ctx,
                                                            const core::ServerPath& folder) {
  auto url = co_await resolve_item_url(ctx, folder.segments, "/children");
  if (!url) co_return std::unexpected(url.error());
  // One child is enough to answer the question, so the reply stays small however large the folder
  // is.
  auto children = co_await graph(ctx, "GET", onedrive_add_query(std::move(*url), "$top=1"));
  if (!children) co_return std::unexpected(children.error());
  const json* value = json_member(*children, "value");
  // Looks at the raw array and not at parsed items, because parsing would drop notebooks. A reply
  // without such an array reads as an empty folder.
  co_return value && value->is_array() && !value->empty();
}

// Files and folders take the same call, so the kind is unused. Graph deletes a folder together
// with its contents, and nothing here checks that it is empty.
Task<CloudResult<void>> OneDriveBackend::remove_path(const CommandContext& ctx,
                                                     const std::vector<std::string>& path,
                                                     PathKind) {
  // Read once, because the URL and the method must agree: "/permanentDelete" is an action that
  // takes a POST, while the recycle bin is reached with DELETE on the item itself.
  const bool permanent = hard_delete();
  auto url = co_await resolve_item_url(ctx, path, permanent ? "/permanentDelete" : "");
  if (!url) co_return std::unexpected(url.error());
  auto done = co_await graph(ctx, permanent ? "POST" : "DELETE", std::move(*url));
  if (!done) co_return std::unexpected(done.error());
  // Done only after the server has confirmed. A remaining entry would send a later folder of the
  // same name to the sharer's drive; after a failure the item is still there and its entry still
  // holds.
  remote_.erase_subtree(path);
  co_return CloudResult<void>{};
}

// Reads the item, adds the new parent if the folder changes, and sends a single PATCH. Every check
// comes before that PATCH, so a refused move leaves the drive untouched.
Task<CommandResult> OneDriveBackend::move(const CommandContext& ctx,
                                          const core::ServerPath& from_dir,
                                          std::string_view from_name,
                                          const core::ServerPath& to_dir,
                                          std::string_view to_name) {
  const std::string target_text = core::server_path_format_file(to_dir, to_name);
  const std::vector<std::string> source = onedrive_child_segments(from_dir, from_name);
  auto source_url = co_await resolve_item_url(ctx, source, "");
  if (!source_url) co_return source_url.error();
  // The item supplies the times to send back and the drive it lives on. The URL is copied, not
  // moved, because the PATCH uses it again.
  auto item = co_await graph(ctx, "GET", *source_url);
  if (!item) co_return item.error();

  json body = rename_body(to_name, *item);
  // Within one folder this whole block is skipped, and a rename costs one GET and one PATCH.
  if (from_dir.segments != to_dir.segments) {
    auto folder_url = co_await resolve_item_url(ctx, to_dir.segments, "");
    if (!folder_url) co_return folder_url.error();
    auto folder = co_await graph(ctx, "GET", std::move(*folder_url));
    if (!folder) co_return folder.error();
    // A folder shared by someone else stands for the real one on the sharer's drive.
    const json* remote = json_member(*folder, "remoteItem");
    // Both the ID and the drive must come from the same object. Mixing the local entry's ID with
    // the sharer's drive would name no existing folder.
    const json& target = remote != nullptr && remote->is_object() ? *remote : *folder;
    auto id = json_text_member(target, "id");
    if (!id) {
      cloud_log_error(ctx, "Could not find the target folder.");
      co_return CommandResult::Failed;
    }
    const std::string from_drive = drive_of(*item, drive_.drive_id);
    const std::string to_drive = drive_of(target, drive_.drive_id);
    // Drive IDs can come back in different letter case, so "AB12" and "ab12" count as the same
    // drive.
    if (!core::ascii_iequals(from_drive, to_drive)) {
      cloud_log_error(ctx, "OneDrive can't move items between drives.");
      co_return CommandResult::Unsupported;
    }
    add_parent(body, to_drive, *id);
  }

  // Stays 0 when no reply arrives, so a lost connection can't be mistaken for a conflict.
  std::uint16_t status = 0;
  auto patched =
      co_await graph(ctx, "PATCH", onedrive_add_query(*source_url, kNoReplace), &body, &status);
  if (!patched) {
    // graph() has already logged Graph's own sentence; this adds which target path was taken.
    if (status == 409) cloud_log_taken(ctx, target_text);
    co_return patched.error();
  }
  // The old path no longer leads to the item, so entries at it and below it are dropped, but not
  // before the PATCH has succeeded.
  remote_.erase_subtree(source);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::onedrive
