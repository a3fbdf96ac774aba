/*
 * Maps the shared object-store flows onto archive items, with an item as the bucket and a file's
 * path inside it as the key. configure fills in the addresses, keys and item that every later
 * request is built from, so it has to run before the client is built and before sign_in. Reads go
 * through the web address: one metadata reply holds an item's file list, and listings, key
 * searches and the checks before a move are all worked out from it. Uploads, copies and deletes go
 * to the separate object-store endpoint. Folders exist only as prefixes of file keys, so making or
 * removing one sends nothing.
 */
#include "engine/cloud/internetarchive/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/internetarchive/redirect.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::internetarchive {

namespace {

constexpr std::string_view kNeedsKeys =
    "Changes need your IAS3 keys; enter them as user and password in the site's settings.";
constexpr std::string_view kOutsideItem = "Files live inside an item. Open an item first.";

std::string invalid_item_line(std::string_view item) {
  return fmt::format("{} isn't a valid item identifier", item);
}

// The archive's own words in the object-store family's flows.
constexpr ObjectStoreSentences kSentences{
    .folders = "The archive can't rename folders",
    .buckets_renamed = "Items can't be renamed",
    .root_made = "Item names may only use letters, digits, - _ and .",
    .root_removed = kOutsideItem,
    .unresolved = kInvalidFolderPath,
    .outside_bucket = "Files live inside an item",
    .no_bucket = kOutsideItem,
    .creating_bucket = {},
    .deleting_bucket = {},
};

}  // namespace

InternetArchiveBackend::InternetArchiveBackend()
    : ObjectStoreBackend(cloud_service(core::kProtocolInternetArchive), kSentences) {}

// Works on local settings and the password question; no archive request is sent here. Any answer
// to the question other than Ok ends the setup with that result.
Task<CommandResult> InternetArchiveBackend::configure(const CommandContext& ctx) {
  // Two separate bases: web_base_ serves metadata and downloads, endpoint_ serves the key check,
  // uploads, copies and deletes.
  web_base_ = archive_https_url(site().host, kWebHost);
  endpoint_ = archive_https_url(core::server_get_extra_setting(site(), "endpoint"), kIas3Host);
  // Only the access key is trimmed. The secret is used exactly as entered, so spaces in it count.
  std::string access(core::trim_unicode_whitespace(credentials().user));
  std::string secret = credentials().password;
  SecretQuestion question;
  question.host = site().host;
  const CommandResult asked = co_await ask_secret(ctx, question, access, secret);
  if (asked != CommandResult::Ok) co_return asked;
  // Cleared first so that a second configure without keys doesn't go on using the earlier ones. An
  // empty authorization_ is what marks the session as read-only.
  authorization_.reset();
  // A half-filled pair counts as no keys: an access key without a secret leaves the session
  // anonymous instead of sending a broken header.
  if (credentials().logon_type != core::LogonType::Anonymous && !access.empty() &&
      !secret.empty()) {
    authorization_ = fmt::format("LOW {}:{}", access, secret);
  }
  // Kept in a named string because the view below points into it while the slashes are cut.
  // "/nasa/" becomes "nasa", and a setting of only slashes becomes empty, which means no fixed
  // item.
  const std::string item_setting = setting("item");
  std::string_view item = item_setting;
  while (item.starts_with('/')) item.remove_prefix(1);
  while (item.ends_with('/')) item.remove_suffix(1);
  item_ = std::string(item);
  // An empty item is allowed and the paths then name the item. A malformed one can't be cured by
  // retrying, hence the final failure.
  if (!item_.empty() && !archive_is_valid_item(item_)) {
    cloud_log_error(ctx, invalid_item_line(item_));
    co_return CommandResult::FailedFinal;
  }
  // Derivation stays on for any value except exactly "0".
  derive_ = core::server_get_extra_setting(site(), "item_derive") != "0";
  co_return CommandResult::Ok;
}

// The redirect policy depends on web_base_, so configure must have set it by now. A failed builder
// is passed on as its error text.
std::expected<HttpClientPtr, std::string> InternetArchiveBackend::build_client(
    const CommandContext& ctx) {
  auto builder = cloud_http_client_builder(*ctx.options, site());
  if (!builder) return std::unexpected(builder.error());
  return builder->redirect_policy(archive_redirect_policy(web_base_)).build();
}

// Gives nothing when there is no client, and logs nothing; connected_request adds the log line for
// callers that need it. Without keys the request goes out with no Authorization header.
std::optional<HttpRequest> InternetArchiveBackend::request(std::string method,
                                                           std::string url) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::nullopt;
  HttpRequest out = client->request(std::move(method), std::move(url));
  if (authorization_) out.sensitive_header("Authorization", *authorization_);
  return out;
}

// Item and key are encoded one by one and joined here, so the slash between them is always a real
// separator.
std::string InternetArchiveBackend::object_url(std::string_view item, std::string_view key) const {
  return fmt::format("{}/{}/{}", endpoint_, archive_encode_path(item), archive_encode_path(key));
}

CloudResult<HttpRequest> InternetArchiveBackend::connected_request(const CommandContext& ctx,
                                                                   std::string method,
                                                                   std::string url) const {
  auto out = request(std::move(method), std::move(url));
  if (out) return std::move(*out);
  cloud_log_error(ctx, "Not connected.");
  return std::unexpected(CommandResult::NotConnected);
}

// Tests only that keys were entered, not that the archive accepts them; sign_in finds that out.
bool InternetArchiveBackend::may_change(const CommandContext& ctx) const {
  if (authorization_) return true;
  cloud_log_error(ctx, std::string(kNeedsKeys));
  return false;
}

// Names reach addresses only when they name one file: "", ".", "..", "/" and control
// characters would steer the request elsewhere.
bool InternetArchiveBackend::takes_object_name(const CommandContext& ctx,
                                               std::string_view name) const {
  if (listing_name_usable(name)) return true;
  cloud_log_error(ctx, fmt::format("Invalid file name: {}", quoted_name(name)));
  return false;
}

// The key check (with keys) and the item check (with an item).
Task<CommandResult> InternetArchiveBackend::sign_in(const CommandContext& ctx) {
  // Anonymous sessions skip this check, and with no item set either, sign_in succeeds without
  // sending anything.
  if (authorization_) {
    auto check = request("GET", endpoint_ + "/");
    if (!check) co_return CommandResult::NotConnected;
    auto reply = co_await cloud_send_request(ctx, std::move(*check));
    if (!reply) co_return reply.error();
    // Read before the reply is moved into the status check, since it is needed again afterwards.
    const std::uint16_t status = reply->status();
    if (status < 200 || status > 299) {
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (status == 401 || status == 403) {
        cloud_log_error(ctx, "The archive didn't accept the IAS3 keys");
        co_return CommandResult::FailedFinal;
      }
      // Reached for any other status outside 200 to 299. Even if the shared check lets such a
      // status through, sign-in still fails, with Failed.
      co_return checked ? CommandResult::Failed : checked.error();
    }
  }
  if (!item_.empty()) {
    auto files = co_await fetch_item_files(ctx, item_);
    if (!files) {
      // A plain Failed, such as an item that doesn't exist, becomes final here. Other results,
      // NotConnected for example, pass through unchanged.
      co_return files.error() == CommandResult::Failed ? CommandResult::FailedFinal : files.error();
    }
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

// Gets the "files" array of the item's metadata. An item counts as missing when the reply parses
// but has no such array. missing_is_empty turns only that case into an empty array; connection,
// status and parse errors are still returned.
Task<CloudResult<json>> InternetArchiveBackend::fetch_item_files(const CommandContext& ctx,
                                                                 std::string_view item,
                                                                 bool missing_is_empty) {
  auto get = request("GET", fmt::format("{}/metadata/{}", web_base_, archive_encode_path(item)));
  if (!get) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_checked(ctx, std::move(*get));
  if (!reply) co_return std::unexpected(reply.error());
  auto metadata = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!metadata) co_return std::unexpected(metadata.error());
  if (metadata->is_object()) {
    auto files = metadata->find("files");
    if (files != metadata->end() && files->is_array()) co_return std::move(*files);
  }
  // Comes before the error lines, so a move into a new item logs no failure.
  if (missing_is_empty) co_return json::array();
  const json* dark = json_member(*metadata, "is_dark");
  if (dark && dark->is_boolean() && dark->get<bool>()) {
    cloud_log_error(ctx, fmt::format("Item {} isn't available (it has been taken down)", item));
  } else {
    cloud_log_error(ctx, fmt::format("Item {} doesn't exist", item));
  }
  co_return std::unexpected(CommandResult::Failed);
}

Task<ListResult> InternetArchiveBackend::run_list(const CommandContext& ctx,
                                                  const core::ServerPath& path,
                                                  std::string_view text, bool, bool, bool) {
  auto folder = cloud_resolve_listing_folder(ctx, path, text);
  if (!folder) co_return std::unexpected(folder.error());
  DirListing listing = dir_listing_new(*folder);
  // Splits the folder into an item and a prefix inside it, taking the configured item into
  // account.
  const ItemPath where = archive_resolve_item(item_, *folder);
  // No item means the top level, which is answered with a message and an empty listing, not an
  // error.
  if (where.item.empty()) {
    send_log(ctx, LogKind::Status,
             "The archive can't list items. Open /identifier (for example /nasa) or set the Item "
             "field in the site's settings.");
  } else {
    if (!archive_is_valid_item(where.item)) {
      cloud_log_error(ctx, invalid_item_line(where.item));
      co_return std::unexpected(CommandResult::Failed);
    }
    send_log(ctx, LogKind::Status,
             fmt::format("Listing {}\u2026", core::server_path_display(*folder)));
    auto files = co_await fetch_item_files(ctx, where.item);
    if (!files) co_return std::unexpected(files.error());
    // The metadata covers the whole item, so the entries of this one folder are picked out by its
    // prefix.
    listing.entries = archive_folder_entries(*files, where.prefix);
    drop_unusable_entries(ctx, listing.entries);
  }
  listing.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Set only once the listing has succeeded; every error above returns earlier and leaves the
  // previous path in place.
  set_listed_path(*folder);
  co_return listing;
}

// Returns nothing, so a failure can't be reported from here. It is stored in the download instead
// and comes out when the download is sent.
void InternetArchiveBackend::prepare_object_download(const CommandContext& ctx,
                                                     const ObjectAddress& object,
                                                     CloudDownload& download) {
  auto get = connected_request(
      ctx, "GET",
      fmt::format("{}/download/{}/{}", web_base_, archive_encode_path(object.bucket),
                  archive_encode_path(object.key)));
  if (get) {
    httpindex_plan_download(std::move(*get), download);
    return;
  }
  // The error is copied into the lambda because get is gone by the time it runs.
  download.send = [failure = get.error()](const CommandContext&,
                                          std::uint64_t) -> Task<CloudResult<HttpReply>> {
    co_return std::unexpected(failure);
  };
}

Task<CommandResult> InternetArchiveBackend::read_error_reply(const CommandContext& ctx,
                                                             HttpReply reply) {
  co_return co_await cloud_status_failure(std::move(reply), ctx);
}

Task<CommandResult> InternetArchiveBackend::send_object(const CommandContext& ctx,
                                                        const ObjectUpload& upload) {
  // Checked before the local file is opened, so a session without keys fails early with a clear
  // message.
  if (!may_change(ctx)) co_return CommandResult::Failed;
  // A file without a known time is sent with Unix time 0, so the header always has a value.
  const std::string modified =
      archive_time_text(upload.modified.value_or(core::FileTime(std::chrono::nanoseconds(0))));
  // Opened before the request is built: a local file that can't be read fails without anything
  // reaching the archive.
  auto source = co_await cloud_open_upload_source(ctx, upload.request.local_path, 0, upload.size);
  if (!source) co_return source.error();
  auto put = connected_request(ctx, "PUT", object_url(upload.object.bucket, upload.object.key));
  if (!put) co_return put.error();
  put->header("x-amz-auto-make-bucket", "1")
      .header("x-archive-auto-make-bucket", "1")
      .header("x-archive-keep-old-version", "0")
      .header("x-archive-cascade-delete", "1")
      .header("x-archive-queue-derive", derive_ ? "1" : "0")
      .header("x-archive-size-hint", std::to_string(upload.size))
      .header("x-amz-filemeta-rclone-mtime", modified);
  // The length is the same upload.size given to the source and to the size hint, so the three must
  // stay in step.
  put->body_stream(std::move(*source), upload.size);
  auto reply = co_await cloud_send_checked(ctx, std::move(*put));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> InternetArchiveBackend::delete_object(const CommandContext& ctx,
                                                          const ObjectAddress& object) {
  auto remove = connected_request(ctx, "DELETE", object_url(object.bucket, object.key));
  if (!remove) co_return remove.error();
  remove->header("x-archive-cascade-delete", "1");
  auto reply = co_await cloud_send_checked(ctx, std::move(*remove));
  co_return reply ? CommandResult::Ok : reply.error();
}

// Sends nothing and reports success, so the caller's flow goes on. The folder or item comes into
// being with the first upload, which asks for the item to be made.
Task<CommandResult> InternetArchiveBackend::create_bucket(const CommandContext& ctx,
                                                          const std::string&) {
  send_log(ctx, LogKind::Status,
           "The archive has no empty folders; this one appears once you upload a file into it");
  co_return CommandResult::Ok;
}

// There is no marker object to write; this only gives the same message as create_bucket.
Task<CommandResult> InternetArchiveBackend::put_folder_marker(const CommandContext& ctx,
                                                              const ObjectAddress& marker) {
  co_return co_await create_bucket(ctx, marker.bucket);
}

Task<CommandResult> InternetArchiveBackend::delete_bucket(const CommandContext& ctx,
                                                          const std::string&) {
  cloud_log_error(ctx,
                  "Items can't be deleted here; ask the archive to remove it, or delete its files");
  co_return CommandResult::Unsupported;
}

// Succeeds without a request because no marker was ever stored.
Task<CommandResult> InternetArchiveBackend::delete_folder_marker(const CommandContext&,
                                                                 const ObjectAddress&, bool) {
  co_return CommandResult::Ok;
}

// Fetches the whole item's metadata on each call; the limit only shortens the result, not the
// request.
Task<CloudResult<std::vector<std::string>>> InternetArchiveBackend::keys_under(
    const CommandContext& ctx, const ObjectAddress& prefix, std::uint32_t limit) {
  auto files = co_await fetch_item_files(ctx, prefix.bucket);
  if (!files) co_return std::unexpected(files.error());
  co_return archive_keys_below(*files, prefix.key, limit);
}

// A move is a copy on the server followed by a delete, with both names checked beforehand. The two
// steps are not atomic: if the delete fails, the file exists under both names and the delete's
// error is returned.
Task<CommandResult> InternetArchiveBackend::move_object(const CommandContext& ctx,
                                                        const ObjectAddress& from,
                                                        const ObjectAddress& to, const std::string&,
                                                        const std::string&) {
  auto files = co_await fetch_item_files(ctx, from.bucket);
  if (!files) co_return files.error();
  // A key with files below it is a folder, and folders can't be moved. This has to use files
  // before it is moved from below.
  if (archive_folder_has_entries(*files, from.key)) co_return refuse_folder(ctx);
  // The copy would replace a file of the target's name, and the source is deleted after it.
  json target_files = json::array();
  if (to.bucket == from.bucket) {
    // Within one item the list already fetched serves for the target too, which saves a second
    // request.
    target_files = std::move(*files);
  } else {
    // An item that does not exist yet is made by the copy.
    auto other = co_await fetch_item_files(ctx, to.bucket, true);
    if (!other) co_return other.error();
    target_files = std::move(*other);
  }
  // The target is taken if it is a file or a folder with files. For "a/b.txt" the message names
  // "b.txt"; for a key without a slash, rfind gives npos, npos + 1 wraps to 0, and the whole key
  // is used.
  if (archive_has_file(target_files, to.key) || archive_folder_has_entries(target_files, to.key)) {
    // Its name alone: the key's last segment.
    co_return cloud_refuse_taken(ctx, std::string_view(to.key).substr(to.key.rfind('/') + 1));
  }
  auto copy = connected_request(ctx, "PUT", object_url(to.bucket, to.key));
  if (!copy) co_return copy.error();
  copy->header("x-amz-copy-source", fmt::format("/{}/{}", archive_encode_path(from.bucket),
                                                archive_encode_path(from.key)))
      .header("x-amz-metadata-directive", "COPY")
      .header("x-archive-auto-make-bucket", "1")
      .header("x-archive-keep-old-version", "0")
      .header("x-archive-queue-derive", "0");
  // The PUT carries an empty body because the content comes from the object named in the
  // copy-source header.
  copy->body(std::string_view());
  auto copied = co_await cloud_send_checked(ctx, std::move(*copy));
  if (!copied) co_return copied.error();
  // Only reached after the copy was accepted, so a failed copy never costs the source file.
  co_return co_await delete_object(ctx, from);
}

}  // namespace quillon::engine::cloud::internetarchive
