// The Quatrix backend's account address, key and account check, its requests and error
// replies, the look-ups of ids by path, listings, and the folder and file operations.
#include "engine/cloud/quatrix/backend.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::quatrix {

namespace {

constexpr std::uint64_t kMiB = 1048576;

std::string joined(const std::vector<std::string>& segments,
                   std::optional<std::string_view> name = std::nullopt) {
  std::string out;
  // The separator goes in only once there is text before it, so {"a", "b"} gives "a/b" with no
  // leading slash. No segments and no name give an empty path, which the look-ups use for the
  // root.
  for (const auto& segment : segments) out += (out.empty() ? "" : "/") + segment;
  if (name) out += (out.empty() ? "" : "/") + std::string(*name);
  return out;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::optional<core::FileTime> quatrix_time(const json& value) {
  if (!value.is_number()) return std::nullopt;
  // The value is in seconds with a fraction: 1.5 becomes 1500000 microseconds.
  const double micros = std::round(value.get<double>() * 1e6);  // halves away from zero
  // Within 64 bits, so that the count can be taken; the time's own range is checked after.
  constexpr double kLimit = 9.2e18;
  // Converting a double that doesn't fit the integer type is undefined, so this has to come before
  // the cast. The limit lies a little below the largest 64-bit value, about 9.223e18.
  if (!std::isfinite(micros) || micros > kLimit || micros < -kLimit) return std::nullopt;
  return cloud_time_from_epoch_micros(static_cast<std::int64_t>(micros));
}

std::optional<DirEntry> quatrix_read_entry(const json& value, bool skip_project_folders) {
  auto name = json_text_member(value, "name");
  if (!name) return std::nullopt;
  const std::string type = json_text_member(value, "type").value_or("");
  if (skip_project_folders && type == "S") return std::nullopt;
  DirEntry entry;
  // These three types are listed as folders and "F" as a file. An item of another type, or with
  // none, is left out of the listing.
  if (type == "D" || type == "S" || type == "T") {
    entry.is_dir = true;
  } else if (type != "F") {
    return std::nullopt;
  }
  entry.name = std::move(*name);
  std::optional<core::FileTime> time;
  if (!entry.is_dir) {
    entry.size = cloud_json_size_member(value, "size");
    // Despite its name, this member goes through the same conversion as "modified", so it is taken
    // as seconds with a fraction. It is read for files only.
    if (const json* ms = json_member(value, "modified_ms")) time = quatrix_time(*ms);
  }
  // Folders get their time here, and so do files whose "modified_ms" is absent or unreadable. If
  // this fails too, the entry is kept without a time.
  if (!time) {
    if (const json* modified = json_member(value, "modified")) time = quatrix_time(*modified);
  }
  if (time) {
    // Floor rounds towards the past on both sides of the epoch: 10.9 s becomes 10 s and -0.5 s
    // becomes -1 s, where a plain cast would give 0.
    entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
    entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

std::string quatrix_content_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The last position is inclusive: offset 10, length 10 and size 25 give "bytes 10-19/25". The
  // length must be at least 1, as the arithmetic is unsigned.
  return fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size);
}

std::string quatrix_mtime_text(core::FileTime time) {
  const auto since = time.time_since_epoch();
  // Times before the epoch are sent as zero. Split below, they would give a negative number on
  // both sides of the point.
  if (since.count() < 0) return "0.000000";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
  // The microseconds are padded to six digits, as they are a decimal fraction: 1 s and 5 µs must
  // read "1.000005", not "1.5".
  return fmt::format("{}.{:06}", seconds.count(), micros.count());
}

bool quatrix_usable_key(std::string_view text) {
  // Refuses empty text and the characters that end or split a path segment in a URL.
  return !text.empty() && text.find_first_of("#/?") == std::string_view::npos;
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> QuatrixBackend::configure(const CommandContext& ctx) {
  // Both caches hold ids of the account used before. Kept across a connect, they could send an
  // operation to an id that doesn't belong to this account.
  root_id_.clear();
  listed_folders_.clear();
  base_url_ = cloud_site_base_url(site().host, site().port);
  std::string user = credentials().user;
  std::string password = credentials().password;
  const SecretQuestion question{
      .host = site().host, .message = "Enter your Quatrix API key.", .ask_user_name = false};
  // The user name and password are copies that the question may fill in, so the key has to be read
  // from the copy afterwards and not from the credentials.
  const CommandResult asked = co_await ask_secret(ctx, question, user, password);
  if (asked != CommandResult::Ok) co_return asked;
  // Trimming drops blanks pasted along with the key, which would otherwise go into the
  // authorization header. A key of blanks alone becomes empty and is refused below.
  api_key_ = std::string(core::trim_unicode_whitespace(password));
  // Only the exact text "1" turns this option and the next one on; other values leave them off.
  hard_delete_ = core::server_get_extra_setting(site(), "hard_delete") == "1";
  skip_project_folders_ = core::server_get_extra_setting(site(), "skip_project_folders") == "1";
  chunk_size_ = site_setting_mib(site(), "chunk_size", 10);
  if (core::trim_unicode_whitespace(site().host).empty()) {
    cloud_log_error(ctx,
                    fmt::format("Enter your Quatrix account host, for example {}.", kExampleHost));
    co_return CommandResult::FailedFinal;
  }
  if (api_key_.empty()) {
    cloud_log_error(ctx, "Enter your Quatrix API key as the password.");
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, base_url_);
  co_return CommandResult::Ok;
}

void QuatrixBackend::authorize(HttpRequest& request) const { request.bearer_auth(api_key_); }

Task<CommandResult> QuatrixBackend::sign_in(const CommandContext& ctx) {
  auto profile = co_await quatrix_get(ctx, "profile/info");
  if (!profile) {
    // A plain failure becomes final at sign-in. That includes a 404, which
    // quatrix_send_expect_item reports as Failed. Other categories pass through unchanged.
    co_return profile.error() == CommandResult::Failed ? CommandResult::FailedFinal
                                                       : profile.error();
  }
  const json* used = json_member(*profile, "acc_used");
  const json* limit = json_member(*profile, "acc_limit");
  // The JSON library stores non-negative numbers as unsigned, so one above INT64_MAX would turn
  // negative when read as signed. Such a value, a fraction or a missing member leads to the plain
  // "Signed in" line.
  auto signed_64 = [](const json* value) {
    return value && value->is_number_integer() &&
           (!value->is_number_unsigned() ||
            value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  };
  if (signed_64(used) && signed_64(limit)) {
    auto mib = [](const json* value) {
      // Rounds down to whole MiB: 1572864 bytes show as 1, and a negative count goes away from
      // zero, so -1 byte shows as -1.
      return static_cast<std::int64_t>(
          std::floor(static_cast<double>(value->get<std::int64_t>()) / static_cast<double>(kMiB)));
    };
    send_log(ctx, LogKind::Status,
             fmt::format("Signed in. {} MiB used of {} MiB", mib(used), mib(limit)));
  } else {
    send_log(ctx, LogKind::Status, "Signed in");
  }
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

std::string QuatrixBackend::api_url(std::string_view endpoint) const {
  // The endpoint is inserted unencoded and may carry its own query, as quatrix_item_metadata does
  // with "?content=0".
  return fmt::format("{}/api/1.0/{}", base_url_, endpoint);
}

// The outcome is one of three: the parsed JSON, NotFound, or the category of a failure. Callers
// have to tell them apart, since only some of them treat a missing item as an error.
Task<QuatrixBackend::Outcome> QuatrixBackend::quatrix_send_request(const CommandContext& ctx,
                                                                   const RequestBuilder& build) {
  if (!http_client()) co_return CommandResult::NotConnected;
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) {
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!value) co_return value.error();
    co_return std::move(*value);
  }
  // Kept apart from the other errors and not logged, because quatrix_lookup_id takes it as the
  // normal answer for a path that doesn't exist.
  if (status == 404) co_return NotFound{};
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  // A body that can't be read is replaced by empty text, so the status still gets logged.
  const CommandResult kind = cloud_log_service_error(
      ctx, "Quatrix", status, body ? *body : std::string(), {"msg", "message"});
  if (status == 401) {
    cloud_log_error(ctx,
                    "Quatrix didn't accept the API key. Check it and enter it as the password.");
  }
  co_return kind;
}

Task<CloudResult<json>> QuatrixBackend::quatrix_send_expect_item(const CommandContext& ctx,
                                                                 const RequestBuilder& build) {
  // For requests where a missing item is a failure: NotFound is logged here and becomes Failed.
  // The other failures were dealt with in quatrix_send_request and keep their category.
  Outcome outcome = co_await quatrix_send_request(ctx, build);
  if (auto* value = std::get_if<json>(&outcome)) co_return std::move(*value);
  if (auto* kind = std::get_if<CommandResult>(&outcome)) co_return std::unexpected(*kind);
  cloud_log_error(ctx, "Quatrix couldn't find the file or folder.");
  co_return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<json>> QuatrixBackend::quatrix_get(const CommandContext& ctx,
                                                    std::string endpoint) {
  // The URL is a local of this coroutine, whose frame stays alive until the awaited send is over.
  // That is why the builder below can hold it by reference.
  const std::string url = api_url(endpoint);
  co_return co_await quatrix_send_expect_item(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->get(url);
      });
}

Task<CloudResult<json>> QuatrixBackend::quatrix_post_json(const CommandContext& ctx,
                                                          std::string endpoint, const json& body) {
  const std::string url = api_url(endpoint);
  // The body is turned into text once, before the send, and the builder reuses that text. Strings
  // in it must be valid UTF-8, as dump throws otherwise.
  const std::string text = body.dump();
  co_return co_await quatrix_send_expect_item(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->post(url).body(text, "application/json");
      });
}

Task<CloudResult<std::optional<QuatrixItem>>> QuatrixBackend::quatrix_lookup_id(
    const CommandContext& ctx, std::string path, const std::optional<std::string>& parent) {
  json body{{"path", std::move(path)}};
  // With a parent id the path is looked up inside that folder, as look_up_child does with a bare
  // name. Without one, the full path from the root is expected.
  if (parent) body["parent_id"] = *parent;
  const std::string url = api_url("file/id");
  const std::string text = body.dump();
  // Calls quatrix_send_request directly, not through quatrix_post_json, which would log a missing
  // item and fail. Here a 404 has to come back as an empty optional inside a successful result.
  Outcome outcome = co_await quatrix_send_request(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->post(url).body(text, "application/json");
      });
  if (auto* kind = std::get_if<CommandResult>(&outcome)) co_return std::unexpected(*kind);
  const json* reply = std::get_if<json>(&outcome);
  if (!reply) co_return std::optional<QuatrixItem>();
  auto id = json_text_member(*reply, "file_id");
  // A successful reply without a usable id counts as not found too, so an item handed out by this
  // function has an id that isn't empty.
  if (!id || id->empty()) co_return std::optional<QuatrixItem>();
  co_return QuatrixItem{std::move(*id), json_text_member(*reply, "type").value_or("")};
}

Task<CloudResult<std::string>> QuatrixBackend::quatrix_folder_id(const CommandContext& ctx,
                                                                 const core::ServerPath& folder,
                                                                 bool make_missing) {
  auto item = co_await quatrix_lookup_id(ctx, joined(folder.segments));
  if (!item) co_return std::unexpected(item.error());
  // The chain says which level it could not make, or which file stands in the way.
  if (make_missing && !folder.segments.empty() && (!*item || (*item)->is_file())) {
    co_return co_await make_folder_chain(ctx, folder.segments);
  }
  // A file at this path is treated like a missing folder, so the id returned is not that of a
  // file.
  if (!*item || (*item)->is_file()) {
    cloud_log_error(ctx, fmt::format("Folder not found: {}", core::server_path_display(folder)));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move((*item)->id);
}

Task<CloudResult<json>> QuatrixBackend::quatrix_item_metadata(const CommandContext& ctx,
                                                              const std::string& id,
                                                              bool children) {
  co_return co_await quatrix_get(
      ctx, fmt::format("file/metadata/{}{}", id, children ? "" : "?content=0"));
}

Task<CloudResult<void>> QuatrixBackend::quatrix_delete_item(const CommandContext& ctx,
                                                            const std::string& id) {
  const json body{{"delete_permanently", hard_delete_}, {"ids", json::array({id})}};
  auto reply = co_await quatrix_post_json(ctx, "file/delete", body);
  if (!reply) co_return std::unexpected(reply.error());
  // A successful status isn't enough: the reply must list this id among the deleted ones. A reply
  // without an "ids" array, or with other ids only, is reported as a failure.
  if (const json* ids = json_member(*reply, "ids"); ids && ids->is_array()) {
    for (const auto& value : *ids) {
      if (value.is_string() && value.get_ref<const std::string&>() == id) {
        co_return CloudResult<void>{};
      }
    }
  }
  cloud_log_error(ctx, "Quatrix didn't delete the item.");
  co_return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<void>> QuatrixBackend::quatrix_move_one(const CommandContext& ctx,
                                                         const QuatrixItem& item,
                                                         const std::string& target,
                                                         std::string_view name, bool overwrite) {
  // The move request carries the item's present modification time, so the metadata is fetched
  // first. A failure here stops the move before anything has changed.
  auto metadata = co_await quatrix_item_metadata(ctx, item.id, false);
  if (!metadata) co_return std::unexpected(metadata.error());
  // Points into the metadata reply, which has to stay alive until the body has copied the value.
  // It is sent back exactly as received, avoiding a conversion, or as JSON null when the member is
  // absent.
  const json* kept = json_member(*metadata, item.is_file() ? "modified_ms" : "modified");
  json body{{"file_id", item.id},
            {"mtime", kept ? *kept : json()},
            {"name", name},
            {"resolve", overwrite},
            {"target_id", target}};
  // The mode is sent only together with "resolve": true; without overwriting, the body has no
  // "resolve_mode" at all.
  if (overwrite) body["resolve_mode"] = "overwrite";
  auto moved = co_await quatrix_post_json(ctx, "file/moveone", body);
  if (!moved) co_return std::unexpected(moved.error());
  co_return CloudResult<void>{};
}

// --- Listings ----------------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> QuatrixBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await quatrix_folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto metadata = co_await quatrix_item_metadata(ctx, *id, true);
  if (!metadata) co_return std::unexpected(metadata.error());
  if (folder.segments.empty()) {
    // Remembers the root's id apart from the folder cache, which is keyed by path segments. Both
    // are filled only after the metadata arrived, and listed_folder_id reads them without a
    // request.
    root_id_ = *id;
  } else {
    // A name the cache can't hold is only not remembered: its uploads look the folder up.
    (void)listed_folders_.put(folder.segments, CachedItem{*id, folder.segments.back(), true});
  }
  std::vector<DirEntry> entries;
  // Metadata without a "content" array gives an empty listing, not an error. Children that
  // quatrix_read_entry can't use are passed over one by one, so one odd item doesn't spoil the
  // rest.
  if (const json* content = json_member(*metadata, "content"); content && content->is_array()) {
    for (const auto& value : *content) {
      if (auto entry = quatrix_read_entry(value, skip_project_folders_)) {
        entries.push_back(std::move(*entry));
      }
    }
  }
  co_return entries;
}

// --- Folder and file operations ----------------------------------------------------------

std::optional<std::string> QuatrixBackend::listed_folder_id(const core::ServerPath& folder) const {
  // Answers from memory alone and sends nothing. No value means that the id isn't known here, not
  // that the folder doesn't exist.
  if (folder.segments.empty()) {
    if (root_id_.empty()) return std::nullopt;
    return root_id_;
  }
  auto held = listed_folders_.find(folder.segments);
  if (!held) return std::nullopt;
  return std::move(held->id);
}

Task<CloudResult<std::string>> QuatrixBackend::parent_id(const CommandContext& ctx,
                                                         const CachedItem& parent) {
  // An empty id stands for the root. Its real id is looked up at the first need and kept until
  // configure clears it, so later calls for the root cost no request.
  if (!parent.id.empty()) co_return parent.id;
  if (root_id_.empty()) {
    auto root = co_await quatrix_folder_id(ctx, core::server_path_root(core::ServerType::Unix));
    if (!root) co_return std::unexpected(root.error());
    root_id_ = std::move(*root);
  }
  co_return root_id_;
}

// The service finds an item by its name in a folder's id; the root's id is looked up first.
Task<CloudResult<std::optional<CachedItem>>> QuatrixBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  const std::string& name = path.back();
  auto in = co_await parent_id(ctx, parent);
  if (!in) co_return std::unexpected(in.error());
  auto found = co_await quatrix_lookup_id(ctx, name, *in);
  if (!found) co_return std::unexpected(found.error());
  // Two levels of result: an unexpected value is a failed request, an empty optional is a name
  // that doesn't exist in the folder.
  if (!*found) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move((*found)->id), name, !(*found)->is_file()};
}

Task<CloudResult<std::optional<CachedItem>>> QuatrixBackend::item_at(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  // The root has no name of its own, so it is answered with no item and no request. It also keeps
  // path.back() below from being called on an empty vector.
  if (path.empty()) co_return std::optional<CachedItem>();
  auto found = co_await quatrix_lookup_id(ctx, joined(path));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move((*found)->id), path.back(), !(*found)->is_file()};
}

Task<CloudResult<std::string>> QuatrixBackend::make_folder(const CommandContext& ctx,
                                                           const std::vector<std::string>& path,
                                                           const CachedItem& parent) {
  auto in = co_await parent_id(ctx, parent);
  if (!in) co_return std::unexpected(in.error());
  // Only the last segment is sent as the name; the folders above it must exist already and are
  // represented by the parent's id.
  const json body{{"name", path.back()}, {"resolve", true}, {"target", *in}};
  auto made = co_await quatrix_post_json(ctx, "file/makedir", body);
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              "Quatrix didn't return the new folder.");
}

Task<CommandResult> QuatrixBackend::remove_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) {
  auto id = co_await quatrix_folder_id(ctx, folder);
  if (!id) co_return id.error();
  // The folder's content decides, not its size: a folder of empty files has size 0 as well.
  auto metadata = co_await quatrix_item_metadata(ctx, *id, true);
  if (!metadata) co_return metadata.error();
  const json* content = json_member(*metadata, "content");
  // Only an array known to be empty lets the delete go on. When "content" is missing or malformed
  // the folder is treated as full, because deleting it could take unseen items along.
  if (!content || !content->is_array() || !content->empty()) {
    co_return refuse_full_folder(ctx, folder);
  }
  auto deleted = co_await quatrix_delete_item(ctx, *id);
  // Done whatever the result, since a failed call may still have removed the folder, for instance
  // when its reply was lost. Forgetting an id that was still good costs just one more look-up.
  listed_folders_.erase_subtree(folder.segments);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> QuatrixBackend::delete_file(const CommandContext& ctx,
                                                const core::ServerPath& directory,
                                                const std::string& name) {
  auto item = co_await quatrix_lookup_id(ctx, joined(directory.segments, name));
  if (!item) co_return item.error();
  // A folder of this name is refused as well. Without the type check its id would go to the delete
  // request like that of a file.
  if (!*item || !(*item)->is_file()) {
    cloud_log_error(
        ctx, fmt::format("File not found: {}", core::server_path_format_file(directory, name)));
    co_return CommandResult::Failed;
  }
  auto deleted = co_await quatrix_delete_item(ctx, (*item)->id);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> QuatrixBackend::move(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  // Source and target folder are both resolved before the move, so a missing one ends the
  // operation while nothing has changed yet.
  auto source = co_await quatrix_lookup_id(ctx, joined(from_dir.segments, from_name));
  if (!source) co_return source.error();
  if (!*source) {
    cloud_log_error(
        ctx, fmt::format("Not found: {}", core::server_path_format_file(from_dir, from_name)));
    co_return CommandResult::Failed;
  }
  auto target = co_await quatrix_folder_id(ctx, to_dir);
  if (!target) co_return target.error();
  // Overwriting is off, so the request goes out with "resolve": false and without a mode.
  auto moved = co_await quatrix_move_one(ctx, **source, *target, to_name, false);
  // The cache is keyed by path, so after a folder moves, its old path and the paths below it must
  // no longer lead to ids. This happens after a failure too, when it is uncertain whether the
  // service carried out the move.
  listed_folders_.erase_subtree(path_components_with_child(from_dir.segments, from_name));
  co_return moved ? CommandResult::Ok : moved.error();
}

}  // namespace quillon::engine::cloud::quatrix
