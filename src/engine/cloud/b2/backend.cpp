// The Backblaze B2 backend: sign-in and the API calls every operation makes, buckets and their
// ids, listings page by page, folders, deletes (hiding a file or deleting every version) and
// renames by a server-side copy.
#include "engine/cloud/b2/backend.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::b2 {

namespace {

constexpr std::string_view kOutsideBucket =
    "Files can only be stored inside a bucket. Open a bucket first.";

std::string trailing_slashes_removed(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// "The server returned {status}: {code}: {message}" and the failure's kind.
CommandResult b2_read_error_reply(const CommandContext& ctx, std::uint16_t status,
                                  const json& reply) {
  cloud_log_error(ctx, fmt::format("The server returned {}: {}: {}", status,
                                   json_text_member(reply, "code").value_or("unknown"),
                                   json_text_member(reply, "message").value_or("")));
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return CommandResult::TimedOut;
  }
  return CommandResult::Failed;
}

// --- Connect and sign-in -----------------------------------------------------------------

Task<CommandResult> B2Backend::configure(const CommandContext& ctx) {
  key_id_.clear();
  key_ = SecretString();
  api_url_.clear();
  token_.clear();
  download_url_.clear();
  account_id_.clear();
  allowed_buckets_.clear();
  bucket_.clear();
  bucket_ids_.clear();
  cloud_log_opening(ctx, b2_base_url(site().host, site().port));
  std::string user = credentials().user;
  std::string key = credentials().password;
  const SecretQuestion question{.host = b2_base_url(site().host, site().port)};
  const CommandResult asked = co_await ask_secret(ctx, question, user, key);
  if (asked != CommandResult::Ok) co_return asked;
  key_id_ = std::string(core::trim_unicode_whitespace(user));
  key_ = SecretString(key);
  secure_wipe(key.data(), key.size());
  if (key_id_.empty() || key_.empty()) {
    cloud_log_error(ctx, "Enter the application key ID and the application key.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> B2Backend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await authorize_account(ctx);
  if (!signed_in) co_return signed_in.error();
  const std::string wanted = setting("bucket");
  if (!allowed_buckets_.empty() && !wanted.empty()) {
    const bool allowed = std::any_of(allowed_buckets_.begin(), allowed_buckets_.end(),
                                     [&](const auto& pair) { return pair.second == wanted; });
    if (!allowed) {
      std::vector<std::string> names;
      for (const auto& [id, name] : allowed_buckets_) names.push_back(name);
      cloud_log_error(ctx, fmt::format("This application key only allows the bucket(s) {}, so it "
                                       "can't open {}.",
                                       fmt::join(names, ", "), wanted));
      token_.clear();
      co_return CommandResult::FailedFinal;
    }
  }
  bucket_ =
      allowed_buckets_.size() == 1 && wanted.empty() ? allowed_buckets_.front().second : wanted;
  send_log(ctx, LogKind::Status,
           bucket_.empty() ? std::string("Connected, listing buckets at the root")
                           : fmt::format("Connected to bucket {}", bucket_));
  co_return CommandResult::Ok;
}

Task<CloudResult<void>> B2Backend::authorize_account(const CommandContext& ctx) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  const std::string url = b2_base_url(site().host, site().port) + "/b2api/v4/b2_authorize_account";
  HttpRequest get = client->get(url);
  get.basic_auth(key_id_, key_.view());
  auto reply = co_await cloud_send_request(ctx, std::move(get));
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) {
    if (checked.error() == CommandResult::FailedFinal) {
      cloud_log_error(ctx, "Sign-in failed. Check the application key ID and application key.");
    }
    co_return std::unexpected(checked.error());
  }
  auto parsed = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!parsed) co_return std::unexpected(parsed.error());
  const json none;
  const json& info =
      parsed->is_object() && parsed->contains("apiInfo") ? (*parsed)["apiInfo"] : none;
  const json& storage = info.is_object() && info.contains("storageApi") ? info["storageApi"] : none;
  auto api = json_text_member(storage, "apiUrl");
  auto token = json_text_member(*parsed, "authorizationToken");
  if (!api || api->empty() || !token || token->empty()) {
    cloud_log_error(ctx, "The server's b2_authorize_account reply couldn't be read");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  api_url_ = trailing_slashes_removed(*api) + "/b2api/v1";
  token_ = std::move(*token);
  account_id_ = json_text_member(*parsed, "accountId").value_or("");
  download_url_ = trailing_slashes_removed(
      core::trim_unicode_whitespace(core::server_get_extra_setting(site(), "download_url")));
  if (download_url_.empty()) {
    download_url_ = trailing_slashes_removed(b2_reply_download_url(storage));
  } else if (!secret_address_usable(ctx, "custom download URL", download_url_)) {
    // Downloads carry the account's token.
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const json& allowed =
      storage.is_object() && storage.contains("allowed") ? storage["allowed"] : none;
  allowed_buckets_ = b2_read_buckets(
      allowed.is_object() && allowed.contains("buckets") ? allowed["buckets"] : none);
  for (const auto& [id, name] : allowed_buckets_) bucket_ids_[name] = id;
  co_return CloudResult<void>{};
}

void B2Backend::authorize(HttpRequest& request) const {
  if (!token_.empty()) request.sensitive_header("Authorization", token_);
}

Task<CloudResult<void>> B2Backend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Authorisation token expired, signing in again\u2026");
  co_return co_await authorize_account(ctx);
}

// --- API calls ---------------------------------------------------------------------------

Task<CloudResult<std::pair<std::uint16_t, json>>> B2Backend::api_call_raw(const CommandContext& ctx,
                                                                          std::string name,
                                                                          const json& body) {
  // The body's text is kept for the one repeat after a renewed sign-in; the API base is read
  // for each attempt, so the repeat goes where the new sign-in points.
  const std::string text = body.dump();
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest post = client->post(api_url_ + "/" + name);
    post.body(std::string_view(text), "application/json");
    co_return std::move(post);
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  auto read = co_await cloud_read_body(std::move(*reply), ctx);
  if (!read) co_return std::unexpected(read.error());
  auto parsed = cloud_parse_json_text(*read);
  if (!parsed && success(status)) {
    cloud_log_error(ctx, fmt::format("The server's reply isn't valid JSON: {}", parsed.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::pair{status, parsed ? std::move(*parsed) : json()};
}

Task<CloudResult<json>> B2Backend::api_call(const CommandContext& ctx, std::string name,
                                            const json& body) {
  auto reply = co_await api_call_raw(ctx, std::move(name), body);
  if (!reply) co_return std::unexpected(reply.error());
  if (!success(reply->first)) {
    co_return std::unexpected(b2_read_error_reply(ctx, reply->first, reply->second));
  }
  co_return std::move(reply->second);
}

Task<CloudResult<std::vector<std::string>>> B2Backend::list_buckets(
    const CommandContext& ctx, std::optional<std::string> name) {
  std::vector<std::string> out;
  if (!name && !allowed_buckets_.empty()) {
    for (const auto& [id, bucket] : allowed_buckets_) out.push_back(bucket);
    co_return out;
  }
  json body = {{"accountId", account_id_}};
  if (name) body["bucketName"] = *name;
  auto reply = co_await api_call(ctx, "b2_list_buckets", body);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_object() && reply->contains("buckets") && (*reply)["buckets"].is_array()) {
    for (const auto& bucket : (*reply)["buckets"]) {
      const std::string bucket_name = json_text_member(bucket, "bucketName").value_or("");
      bucket_ids_[bucket_name] = json_text_member(bucket, "bucketId").value_or("");
      out.push_back(bucket_name);
    }
  }
  co_return out;
}

Task<CloudResult<std::optional<std::string>>> B2Backend::find_bucket_id(const CommandContext& ctx,
                                                                        const std::string& name) {
  if (auto found = bucket_ids_.find(name); found != bucket_ids_.end()) {
    co_return std::optional<std::string>(found->second);
  }
  if (!allowed_buckets_.empty()) co_return std::optional<std::string>();
  auto listed = co_await list_buckets(ctx, name);
  if (!listed) co_return std::unexpected(listed.error());
  if (auto found = bucket_ids_.find(name); found != bucket_ids_.end() && !found->second.empty()) {
    co_return std::optional<std::string>(found->second);
  }
  co_return std::optional<std::string>();
}

Task<CloudResult<std::string>> B2Backend::require_bucket_id(const CommandContext& ctx,
                                                            const std::string& name) {
  if (name.empty()) {
    cloud_log_error(ctx, std::string(kOutsideBucket));
    co_return std::unexpected(CommandResult::Failed);
  }
  auto id = co_await find_bucket_id(ctx, name);
  if (!id) co_return std::unexpected(id.error());
  if (!*id) {
    cloud_log_error(ctx, fmt::format("Bucket {} not found", name));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(**id);
}

// --- Listings ----------------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> B2Backend::list_bucket_entries(const CommandContext& ctx) {
  auto names = co_await list_buckets(ctx);
  if (!names) co_return std::unexpected(names.error());
  co_return entries_from_names(*names);
}

Task<CloudResult<std::vector<DirEntry>>> B2Backend::list_keys(const CommandContext& ctx,
                                                              const std::string& bucket,
                                                              const std::string& prefix) {
  auto id = co_await require_bucket_id(ctx, bucket);
  if (!id) co_return std::unexpected(id.error());
  std::vector<DirEntry> entries;
  std::function<Task<CloudResult<Page<json>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& start) -> Task<CloudResult<Page<json>>> {
    json body = {{"bucketId", *id}, {"delimiter", "/"}, {"maxFileCount", 1000}, {"prefix", prefix}};
    if (start) body["startFileName"] = *start;
    auto reply = co_await api_call(ctx, "b2_list_file_names", body);
    if (!reply) co_return std::unexpected(reply.error());
    Page<json> page;
    if (reply->is_object() && reply->contains("files") && (*reply)["files"].is_array()) {
      for (auto& item : (*reply)["files"]) page.items.push_back(std::move(item));
    }
    page.next = json_text_member(*reply, "nextFileName");
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<json>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(pages.error());
  std::unordered_set<std::string> seen;
  for (const auto& item : *pages) {
    auto entry = b2_read_file_info(item, prefix);
    if (entry && seen.insert(entry->name).second) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// --- Folders -----------------------------------------------------------------------------

ObjectAddress B2Backend::folder_marker(const ObjectAddress& folder) const {
  return {folder.bucket, fmt::format("{}/{}", folder.key, kB2FolderMarker)};
}

Task<CommandResult> B2Backend::create_bucket(const CommandContext& ctx, const std::string& bucket) {
  auto id = co_await find_bucket_id(ctx, bucket);
  if (!id) co_return id.error();
  if (*id) co_return CommandResult::Ok;
  if (!bucket_.empty() || !allowed_buckets_.empty()) {
    auto required = co_await require_bucket_id(ctx, bucket);
    co_return required ? CommandResult::Failed : required.error();
  }
  send_log(ctx, LogKind::Status, fmt::format("Creating bucket {}\u2026", bucket));
  const json body = {
      {"accountId", account_id_}, {"bucketName", bucket}, {"bucketType", "allPrivate"}};
  auto created = co_await api_call_raw(ctx, "b2_create_bucket", body);
  if (!created) co_return created.error();
  if (!success(created->first)) {
    if (json_text_member(created->second, "code") == "duplicate_bucket_name") {
      cloud_log_error(ctx,
                      "Bucket names are shared across all B2 accounts, and this one is taken.");
    }
    co_return b2_read_error_reply(ctx, created->first, created->second);
  }
  auto made_id = cloud_new_item_id(ctx, json_text_member(created->second, "bucketId"),
                                   "B2 didn't return the new bucket's ID.");
  if (!made_id) co_return made_id.error();
  bucket_ids_[bucket] = std::move(*made_id);
  co_return CommandResult::Ok;
}

Task<CommandResult> B2Backend::delete_bucket(const CommandContext& ctx, const std::string& bucket) {
  auto id = co_await require_bucket_id(ctx, bucket);
  if (!id) co_return id.error();
  const json body = {{"accountId", account_id_}, {"bucketId", *id}};
  auto deleted = co_await api_call(ctx, "b2_delete_bucket", body);
  if (!deleted) co_return deleted.error();
  bucket_ids_.erase(bucket);
  co_return CommandResult::Ok;
}

Task<CommandResult> B2Backend::put_folder_marker(const CommandContext& ctx,
                                                 const ObjectAddress& marker) {
  const CommandResult bucket = co_await create_bucket(ctx, marker.bucket);
  if (bucket != CommandResult::Ok) co_return bucket;
  auto id = co_await require_bucket_id(ctx, marker.bucket);
  if (!id) co_return id.error();
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(cloud_now().time_since_epoch()).count();
  const std::string no_file;
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  auto made = co_await upload_file(ctx, *id, marker.key, no_file, 0, now);
  co_return made ? CommandResult::Ok : made.error();
}

Task<CommandResult> B2Backend::delete_folder_marker(const CommandContext& ctx,
                                                    const ObjectAddress& marker, bool listed) {
  if (!listed) co_return CommandResult::Ok;
  co_return co_await delete_object(ctx, marker);
}

Task<CloudResult<std::vector<std::string>>> B2Backend::keys_under(const CommandContext& ctx,
                                                                  const ObjectAddress& prefix,
                                                                  std::uint32_t limit) {
  auto id = co_await require_bucket_id(ctx, prefix.bucket);
  if (!id) co_return std::unexpected(id.error());
  const json body = {{"bucketId", *id},
                     {"maxFileCount", limit},
                     {"prefix", prefix.key},
                     {"startFileName", prefix.key}};
  auto listed = co_await api_call(ctx, "b2_list_file_names", body);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<std::string> keys;
  if (const json* files = json_member(*listed, "files"); files && files->is_array()) {
    for (const auto& item : *files) keys.push_back(json_text_member(item, "fileName").value_or(""));
  }
  co_return keys;
}

// --- Files -------------------------------------------------------------------------------

Task<CloudResult<void>> B2Backend::remove_file(const CommandContext& ctx, const std::string& bucket,
                                               const std::string& name) {
  auto id = co_await require_bucket_id(ctx, bucket);
  if (!id) co_return std::unexpected(id.error());
  const std::string hard = setting("hard_delete");
  if (hard != "1" && hard != "true") {
    const json hide = {{"bucketId", *id}, {"fileName", name}};
    auto hidden = co_await api_call_raw(ctx, "b2_hide_file", hide);
    if (!hidden) co_return std::unexpected(hidden.error());
    if (success(hidden->first) || json_text_member(hidden->second, "code") == "already_hidden") {
      co_return CloudResult<void>{};
    }
    co_return std::unexpected(b2_read_error_reply(ctx, hidden->first, hidden->second));
  }
  bool deleted = false;
  // The versions are read page by page as any listing is; each page's versions of the name go
  // before the next page is asked for.
  auto step = [&](const std::optional<std::string>& start) -> Task<CloudResult<PageStep>> {
    json body = {
        {"bucketId", *id}, {"maxFileCount", 100}, {"prefix", name}, {"startFileName", name}};
    if (start) {
      const json at = json::parse(*start);
      body["startFileName"] = at[0];
      body["startFileId"] = at[1];
    }
    auto listed = co_await api_call(ctx, "b2_list_file_versions", body);
    if (!listed) co_return std::unexpected(listed.error());
    const B2VersionPage page = b2_read_versions(*listed, name);
    for (const auto& file_id : page.ids) {
      const json version = {{"fileId", file_id}, {"fileName", name}};
      auto gone = co_await api_call(ctx, "b2_delete_file_version", version);
      if (!gone) co_return std::unexpected(gone.error());
      deleted = true;
    }
    PageStep out;
    if (const json* files = json_member(*listed, "files"); files && files->is_array()) {
      out.items = files->size();
    }
    if (page.next) out.next = json::array({page.next->first, page.next->second}).dump();
    co_return out;
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  if (!walked) co_return std::unexpected(walked.error());
  if (!deleted) {
    cloud_log_error(ctx, fmt::format("File {} not found", name));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return CloudResult<void>{};
}

Task<CommandResult> B2Backend::delete_object(const CommandContext& ctx,
                                             const ObjectAddress& object) {
  auto removed = co_await remove_file(ctx, object.bucket, object.key);
  co_return removed ? CommandResult::Ok : removed.error();
}

Task<CloudResult<std::optional<B2Backend::Listed>>> B2Backend::first_file_from(
    const CommandContext& ctx, const std::string& bucket_id, const std::string& name) {
  const json body = {
      {"bucketId", bucket_id}, {"maxFileCount", 1}, {"prefix", name}, {"startFileName", name}};
  auto listed = co_await api_call(ctx, "b2_list_file_names", body);
  if (!listed) co_return std::unexpected(listed.error());
  const json* files = json_member(*listed, "files");
  if (!files || !files->is_array() || files->empty()) co_return std::optional<Listed>();
  const json& first = files->front();
  co_return Listed{json_text_member(first, "fileName").value_or(""),
                   json_text_member(first, "fileId")};
}

Task<CommandResult> B2Backend::move_object(const CommandContext& ctx, const ObjectAddress& from,
                                           const ObjectAddress& to, const std::string& source,
                                           const std::string& target) {
  auto from_id = co_await require_bucket_id(ctx, from.bucket);
  if (!from_id) co_return from_id.error();
  auto to_id = co_await require_bucket_id(ctx, to.bucket);
  if (!to_id) co_return to_id.error();
  auto found = co_await first_file_from(ctx, *from_id, from.key);
  if (!found) co_return found.error();
  const std::string first_name = *found ? (*found)->name : std::string();
  if (first_name != from.key || !(*found)->id) {
    if (first_name.starts_with(from.key + "/")) co_return refuse_folder(ctx);
    cloud_log_error(ctx, fmt::format("File {} not found", source));
    co_return CommandResult::Failed;
  }
  // B2 copies over an existing name without asking: the target is looked for first.
  auto existing = co_await first_file_from(ctx, *to_id, to.key);
  if (!existing) co_return existing.error();
  if (*existing && (*existing)->name == to.key && (*existing)->id) {
    co_return cloud_refuse_taken(ctx, target);
  }
  const json copy = {{"destinationBucketId", *to_id},
                     {"fileName", to.key},
                     {"metadataDirective", "COPY"},
                     {"sourceFileId", *(*found)->id}};
  auto copied = co_await api_call(ctx, "b2_copy_file", copy);
  if (!copied) co_return copied.error();
  co_return co_await delete_object(ctx, from);
}

}  // namespace quillon::engine::cloud::b2
