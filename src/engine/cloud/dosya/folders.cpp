// dosya.dev folders: a folder's entries read page by page, folder paths resolved to ids through
// the path cache (made when asked), files found by name, and the listing and the folder and
// file operations on them.
#include <fmt/format.h>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::dosya {

namespace {

// The service removes a folder in the background: asked again this often, a second apart.
constexpr int kRemoveTries = 30;
// A removal takes at most 30 requests with 29 of these waits between them, so the waits add up to
// 29 seconds at most, besides the time the requests take.
constexpr auto kRemoveWait = std::chrono::seconds(1);
constexpr std::uint64_t kPageSize = 500;

// An estimate of what a kept entry costs in memory, reported to the page walk through
// NumberedPage::bytes. sizeof covers the string objects themselves; the lengths add their text.
std::size_t held_bytes(const DosyaEntry& entry) {
  return sizeof entry + entry.name.size() + (entry.id ? entry.id->size() : 0);
}

// "root" is this backend's own id for the top folder. Request bodies send JSON null in its place,
// while a listing query leaves the folder out instead.
json parent_value(const std::string& id) { return id == "root" ? json(nullptr) : json(id); }

// Logs the line and hands back Failed in one step, so a caller can return the result as it is or
// wrap it in std::unexpected.
CommandResult unexpected_folder_id(const CommandContext& ctx) {
  cloud_log_error(ctx, "dosya.dev returned an unexpected folder ID.");
  return CommandResult::Failed;
}

// An absent member, a false one and one that is no boolean all count as not true: the text "true"
// or the number 1 doesn't pass.
bool true_member(const json& reply, const char* member) {
  const json* value = json_member(reply, member);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

// Collects the folder in `out` while the pager calls `fetch` once per page. The first failing page
// ends the walk with its error, and nothing of the pages already read is returned.
Task<CloudResult<DosyaBackend::Folder>> DosyaBackend::list_folder(const CommandContext& ctx,
                                                                  const std::string& id) {
  // Checked before the id goes into a query. An empty id, which list_children gives a folder whose
  // real id breaks the rule, is refused here as well.
  if (id != "root" && !dosya_id_valid(id)) co_return std::unexpected(unexpected_folder_id(ctx));
  Folder out;
  // The lambda holds references to `out`, `id` and `ctx`. That holds up because the walk is
  // awaited within this coroutine, whose frame outlives every page.
  const auto fetch = [&](std::uint64_t page) -> Task<CloudResult<NumberedPage>> {
    std::vector<QueryPair> query = {{"workspace_id", workspace_id_},
                                    {"per_page", std::to_string(kPageSize)},
                                    {"page", std::to_string(page)},
                                    {"sort", "name"},
                                    {"dir", "asc"}};
    // The top folder is asked for by leaving "folder_id" out; "root" itself is never sent.
    if (id != "root") query.emplace_back("folder_id", id);
    auto request = dosya_request("GET", "/api/files?" + form_urlencode(query));
    if (!request) co_return std::unexpected(request.error());
    auto text = co_await dosya_send_text(ctx, std::move(*request));
    if (!text) co_return std::unexpected(text.error());
    // Folders are read from the first page only, so later pages add files alone and no folder is
    // listed twice.
    auto read = dosya_read_page(text->status, text->body, page == 1);
    if (!read) {
      if (read.error().line) cloud_log_error(ctx, std::move(*read.error().line));
      co_return std::unexpected(read.error().error.kind);
    }
    if (page == 1) out.folders = std::move(read->folders);
    // Counts the elements of "files" whether they have a name or not, so a page of nameless
    // entries isn't taken for an empty one.
    NumberedPage taken{read->file_elements};
    // A server that ignores the page asked for sends the same files again.
    taken.fingerprint = std::move(read->fingerprint);
    out.files.reserve(out.files.size() + read->files.size());
    for (auto& file : read->files) {
      taken.bytes += held_bytes(file);
      out.files.push_back(std::move(file));
    }
    // With a "total_pages" of 3, pages 1 and 2 ask for another and page 3 ends the walk. A reply
    // without the member ends it at once.
    taken.more = read->total_pages && *read->total_pages > page;
    co_return taken;
  };
  auto walked = co_await cloud_walk_numbered_pages(ctx, fetch);
  if (!walked) co_return std::unexpected(walked.error());
  co_return out;
}

// Works from the item's id alone; the path isn't needed. Files are left out, which is why a lookup
// of what a name holds can't rely on this method.
Task<CloudResult<std::vector<CachedItem>>> DosyaBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto listed = co_await list_folder(ctx, item.id);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<CachedItem> children;
  for (auto& entry : listed->folders) {
    // A folder without a text id is dropped, but one whose id breaks the rule stays with an empty
    // id: its name remains known, and the checks in list_folder, make_folder and dosya_folder_id
    // refuse it when it is used.
    if (!entry.id) continue;
    children.push_back({dosya_id_valid(*entry.id) ? std::move(*entry.id) : std::string(),
                        std::move(entry.name), true});
  }
  drop_unusable_names(ctx, children);
  co_return children;
}

// Resolves the path through the base class and then checks the result, since a folder from
// list_children may carry an empty id. Errors of the lookup pass through unchanged.
Task<CloudResult<std::string>> DosyaBackend::dosya_folder_id(const CommandContext& ctx,
                                                             const core::ServerPath& path) {
  auto id = co_await folder_id(ctx, path);
  if (id && *id != "root" && !dosya_id_valid(*id)) {
    co_return std::unexpected(unexpected_folder_id(ctx));
  }
  co_return id;
}

// Makes one folder, the last segment of `path`, inside `parent`, so `path` must not be empty. The
// parent's id is checked before anything is sent.
Task<CloudResult<std::string>> DosyaBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem& parent) {
  if (parent.id != "root" && !dosya_id_valid(parent.id)) {
    co_return std::unexpected(unexpected_folder_id(ctx));
  }
  const json body{{"workspace_id", workspace_id_},
                  {"parent_id", parent_value(parent.id)},
                  {"name", path.back()}};
  auto made = co_await dosya_send_json(ctx, "POST", "/api/folders", body);
  if (!made) co_return std::unexpected(made.error());
  // The new folder sits in a "folder" member of the reply. When that or its text "id" is missing,
  // the call below gets no id and fails with the given sentence.
  const json* folder = json_member(*made, "folder");
  auto id = cloud_new_item_id(ctx, folder ? json_text_member(*folder, "id") : std::nullopt,
                              "dosya.dev didn't return the new folder's ID.");
  if (!id) co_return std::unexpected(id.error());
  // The id is to be placed in later URLs and bodies, so it must meet the same rule as one from a
  // listing.
  if (!dosya_id_valid(*id)) co_return std::unexpected(unexpected_folder_id(ctx));
  co_return std::move(*id);
}

// Returns the id of the last folder of the chain, checked as in dosya_folder_id, so send_file can
// use it without a check of its own.
Task<CloudResult<std::string>> DosyaBackend::make_folders(const CommandContext& ctx,
                                                          const std::vector<std::string>& path) {
  auto id = co_await make_folder_chain(ctx, path);
  if (id && *id != "root" && !dosya_id_valid(*id)) {
    co_return std::unexpected(unexpected_folder_id(ctx));
  }
  co_return id;
}

// Has three outcomes: an error, an empty optional when no file has the name, or an entry whose id
// is present and valid. Callers tell "not there" from "couldn't look" by this. Every page is read
// before the search starts.
Task<CloudResult<std::optional<DosyaEntry>>> DosyaBackend::find_file(const CommandContext& ctx,
                                                                     const std::string& folder,
                                                                     std::string_view name) {
  auto listed = co_await list_folder(ctx, folder);
  if (!listed) co_return std::unexpected(listed.error());
  const DosyaEntry* entry = dosya_find_by_name(listed->files, name);
  if (!entry) co_return std::optional<DosyaEntry>();
  // Only the matching entry's id is checked; a broken id on some other file doesn't stop the
  // lookup.
  if (!entry->id || !dosya_id_valid(*entry->id)) {
    cloud_log_error(ctx, "dosya.dev returned an unexpected file ID.");
    co_return std::unexpected(CommandResult::Failed);
  }
  // Returned as a copy, because `entry` points into `listed`, which ends with this coroutine.
  co_return *entry;
}

// Like find_file, but takes a path and turns a missing file into an error. On success the id is
// present and valid, so the value_or("") of its callers never falls back.
Task<CloudResult<DosyaEntry>> DosyaBackend::resolve_file(const CommandContext& ctx,
                                                         const core::ServerPath& folder,
                                                         std::string_view name) {
  auto id = co_await dosya_folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  co_return cloud_found_or(co_await find_file(ctx, *id, name), [&] {
    return cloud_log_not_found(ctx, "File", core::server_path_format_file(folder, name));
  });
}

// The folders of a folder (the cache holds folders only); an id that breaks the rule is kept
// empty, refused where the folder is used.
Task<CloudResult<std::vector<CloudListItem>>> DosyaBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto listed = co_await list_folder(ctx, id);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<CloudListItem> items;
  std::vector<CachedItem> folders;
  items.reserve(listed->folders.size() + listed->files.size());
  for (auto& entry : listed->folders) {
    // A folder with a missing or invalid id is left out of both the listing and the cache.
    if (!entry.id || !dosya_id_valid(*entry.id)) continue;
    // The id and name are copied here first, since the next line moves them out of the entry.
    folders.push_back({*entry.id, entry.name, true});
    items.push_back({std::nullopt, std::move(*entry.id), true, std::move(entry.name), entry.time});
  }
  // A file's id as sent, checked where it is used: a delete picks its files from the listing.
  for (auto& entry : listed->files) {
    // A file without a text id is still listed, with an empty id that the check in
    // run_delete_files refuses.
    items.push_back({entry.size, entry.id.value_or(""), false, std::move(entry.name), entry.time});
  }
  // The listing's own check logs the unusable names once.
  std::erase_if(folders, [](const CachedItem& c) { return !listing_name_usable(c.name); });
  // Stores the subfolders under this folder's path, so that resolving a path below it can use
  // them.
  remember_children(folder.segments, folders);
  co_return items;
}

Task<CommandResult> DosyaBackend::delete_file(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              const std::string& name) {
  auto entry = co_await resolve_file(ctx, directory, name);
  if (!entry) co_return entry.error();
  co_return co_await delete_item(ctx, CachedItem{entry->id.value_or(""), entry->name, false});
}

// The folder's pages are read once for all the names, not once per name.
Task<CommandResult> DosyaBackend::run_delete_files(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::vector<std::string>& names) {
  // Chooses the file for one name from the shared listing. Its errors are returned per name, and a
  // folder of the same name is passed over.
  const PickFile pick = [&](const std::vector<CloudListItem>& items,
                            const std::string& name) -> CloudResult<CachedItem> {
    const auto found = std::ranges::find_if(
        items, [&](const CloudListItem& item) { return !item.is_dir && item.name == name; });
    if (found == items.end()) {
      return std::unexpected(
          cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name)));
    }
    // list_entries passes file ids on unchecked, so this check has to come before delete_item puts
    // the id in a URL.
    if (!dosya_id_valid(found->id)) {
      cloud_log_error(ctx, "dosya.dev returned an unexpected file ID.");
      return std::unexpected(CommandResult::Failed);
    }
    return CachedItem{found->id, found->name, false};
  };
  co_return co_await delete_in_one_listing(ctx, directory, names, pick);
}

// Puts the id into the path as it is: resolve_file and the pick in run_delete_files have checked
// it by then.
Task<CommandResult> DosyaBackend::delete_item(const CommandContext& ctx, const CachedItem& item) {
  const std::string path = fmt::format("/api/files/{}?permanent=1", item.id);
  auto request = dosya_request("DELETE", path);
  if (!request) co_return request.error();
  auto deleted = co_await dosya_call(ctx, std::move(*request));
  if (!deleted) co_return deleted.error();
  // A file in the trash is deleted for good by a second request.
  if (!true_member(*deleted, "permanent")) {
    // Built anew because the first request was moved into its call. The second reply only has to
    // be a success; its "permanent" isn't read.
    auto again = dosya_request("DELETE", path);
    if (!again) co_return again.error();
    auto second = co_await dosya_call(ctx, std::move(*again));
    if (!second) co_return second.error();
  }
  co_return CommandResult::Ok;
}

// Repeats the same DELETE until the reply reports the folder gone. The first request goes out
// without a wait, and a cancelled wait ends the loop.
Task<CommandResult> DosyaBackend::remove_folder_item(const CommandContext& ctx,
                                                     const core::ServerPath& folder,
                                                     const CachedItem& item) {
  if (!dosya_id_valid(item.id)) co_return unexpected_folder_id(ctx);
  for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
    if (attempt > 0) {
      // Awaited on its own: g++ 12 can lose a co_await that is an operand of && or ||.
      const bool waited = co_await cloud_wait(ctx, kRemoveWait);
      if (!waited) co_return CommandResult::Cancelled;
    }
    auto request =
        dosya_request("DELETE", fmt::format("/api/folders/{}?permanent=1&if_empty=1", item.id));
    if (!request) co_return request.error();
    // Sent through dosya_send_checked because the status is needed below; dosya_call gives back
    // only the kind of failure.
    auto reply = co_await dosya_send_checked(ctx, std::move(*request));
    if (!reply) {
      // With "if_empty=1" a 409 is taken to mean that the folder still holds something. Any other
      // failure ends the loop without another try.
      if (reply.error().status == 409) {
        co_return refuse_full_folder(ctx, folder);
      }
      co_return reply.error().kind;
    }
    // Both members must be true. A successful reply lacking either one means another attempt.
    if (true_member(*reply, "permanent") && true_member(*reply, "complete")) {
      co_return CommandResult::Ok;
    }
  }
  cloud_log_error(ctx, "dosya.dev is still removing the folder. Try again in a moment.");
  co_return CommandResult::Failed;
}

// Looks for a file of the old name first and treats the name as a folder only when there is none.
// Both parent folders are resolved before any change is requested, so an unknown target fails with
// nothing moved.
Task<CommandResult> DosyaBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  auto from_parent = co_await dosya_folder_id(ctx, from_dir);
  if (!from_parent) co_return from_parent.error();
  auto to_parent = co_await dosya_folder_id(ctx, to_dir);
  if (!to_parent) co_return to_parent.error();
  const bool new_name = from_name != to_name;
  auto file = co_await find_file(ctx, *from_parent, from_name);
  if (!file) co_return file.error();
  if (*file) {
    json body = json::object();
    body["folder_id"] = parent_value(*to_parent);
    // A file needs a single request even for a plain rename: the target folder is then the one it
    // is already in, and "name" is sent only when it changes.
    if (new_name) body["name"] = std::string(to_name);
    const std::string path = fmt::format("/api/files/{}/move", (*file)->id.value_or(""));
    auto moved = co_await dosya_send_json(ctx, "PUT", path, body);
    co_return moved ? CommandResult::Ok : moved.error();
  }
  const auto source = core::server_path_child(from_dir, from_name);
  if (!source) co_return CommandResult::Failed;
  auto id = co_await dosya_folder_id(ctx, *source);
  if (!id) co_return id.error();
  bool needs_name = new_name;
  // Moving /a/x to /b/y sends the move with the new name and renames only if the reply doesn't
  // show "y". Renaming /a/x to /a/y skips the move, as the parents are the same.
  if (*from_parent != *to_parent) {
    json body = json::object();
    body["parent_id"] = parent_value(*to_parent);
    if (new_name) body["name"] = std::string(to_name);
    auto moved =
        co_await dosya_send_json(ctx, "PUT", fmt::format("/api/folders/{}/move", *id), body);
    if (!moved) co_return moved.error();
    // The reply decides whether the new name was taken over; without a matching "name" the rename
    // below still runs.
    if (json_text_member(*moved, "name") == to_name) needs_name = false;
  }
  if (needs_name) {
    json body = json::object();
    body["name"] = std::string(to_name);
    auto named =
        co_await dosya_send_json(ctx, "PUT", fmt::format("/api/folders/{}/rename", *id), body);
    if (!named) co_return named.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::dosya
