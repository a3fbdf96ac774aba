#include "engine/cloud/internetarchive/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/internetarchive/redirect.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::internetarchive {

namespace {

constexpr std::string_view kNeedsKeys =
    "Changes need your IAS3 keys; enter them as user and password in the site's settings.";
constexpr std::string_view kOutsideItem = "Files live inside an item. Open an item first.";

std::string invalid_item_line(std::string_view item) {
  return fmt::format("{} isn't a valid item identifier", item);
}

// Names reach addresses only when they name one file: "", ".", "..", "/" and control
// characters would steer the request elsewhere.
bool usable_name(const CommandContext& ctx, std::string_view name) {
  if (listing_name_usable(name)) return true;
  cloud_log_error(ctx, fmt::format("Invalid file name: {}", quoted_name(name)));
  return false;
}

// The item and key of a transfer; none (logged) outside an item or for a name that is no
// file's.
std::optional<std::pair<std::string, std::string>> transfer_target(const CommandContext& ctx,
                                                                   std::string_view site_item,
                                                                   const TransferRequest& request) {
  const ItemPath where = archive_resolve_item(site_item, request.remote_dir);
  if (!archive_is_valid_item(where.item)) {
    cloud_log_error(ctx, std::string(kOutsideItem));
    return std::nullopt;
  }
  if (!usable_name(ctx, request.remote_name)) return std::nullopt;
  return std::pair{where.item, join_key_prefix(where.prefix, request.remote_name)};
}

}  // namespace

Task<CommandResult> InternetArchiveBackend::configure(const CommandContext& ctx) {
  web_base_ = archive_https_url(site().host, kWebHost);
  endpoint_ = archive_https_url(core::server_get_extra_setting(site(), "endpoint"), kIas3Host);
  std::string access(core::trim_unicode_whitespace(credentials().user));
  std::string secret = credentials().password;
  SecretQuestion question;
  question.host = site().host;
  const CommandResult asked = co_await ask_secret(ctx, question, access, secret);
  if (asked != CommandResult::Ok) co_return asked;
  authorization_.reset();
  if (credentials().logon_type != core::LogonType::Anonymous && !access.empty() &&
      !secret.empty()) {
    authorization_ = fmt::format("LOW {}:{}", access, secret);
  }
  const std::string item_setting = setting("item");
  std::string_view item = item_setting;
  while (item.starts_with('/')) item.remove_prefix(1);
  while (item.ends_with('/')) item.remove_suffix(1);
  item_ = std::string(item);
  if (!item_.empty() && !archive_is_valid_item(item_)) {
    cloud_log_error(ctx, invalid_item_line(item_));
    co_return CommandResult::FailedFinal;
  }
  derive_ = core::server_get_extra_setting(site(), "item_derive") != "0";
  co_return CommandResult::Ok;
}

std::expected<HttpClientPtr, std::string> InternetArchiveBackend::build_client(
    const CommandContext& ctx) {
  auto builder = cloud_http_client_builder(*ctx.options, site());
  if (!builder) return std::unexpected(builder.error());
  return builder->redirect_policy(archive_redirect_policy(web_base_)).build();
}

std::optional<HttpRequest> InternetArchiveBackend::request(std::string method,
                                                           std::string url) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::nullopt;
  HttpRequest out = client->request(std::move(method), std::move(url));
  if (authorization_) out.sensitive_header("Authorization", *authorization_);
  return out;
}

std::string InternetArchiveBackend::object_url(std::string_view item, std::string_view key) const {
  return fmt::format("{}/{}/{}", endpoint_, archive_encode_path(item), archive_encode_path(key));
}

bool InternetArchiveBackend::require_keys(const CommandContext& ctx) const {
  if (authorization_) return true;
  cloud_log_error(ctx, std::string(kNeedsKeys));
  return false;
}

// The key check (with keys) and the item check (with an item).
Task<CommandResult> InternetArchiveBackend::sign_in(const CommandContext& ctx) {
  if (authorization_) {
    auto check = request("GET", endpoint_ + "/");
    if (!check) co_return CommandResult::NotConnected;
    auto reply = co_await cloud_send_request(ctx, std::move(*check));
    if (!reply) co_return reply.error();
    const std::uint16_t status = reply->status();
    if (status < 200 || status > 299) {
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (status == 401 || status == 403) {
        cloud_log_error(ctx, "The archive didn't accept the IAS3 keys");
        co_return CommandResult::FailedFinal;
      }
      co_return checked ? CommandResult::Failed : checked.error();
    }
  }
  if (!item_.empty()) {
    auto files = co_await fetch_item_files(ctx, item_);
    if (!files) {
      co_return files.error() == CommandResult::Failed ? CommandResult::FailedFinal : files.error();
    }
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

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
  const ItemPath where = archive_resolve_item(item_, *folder);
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
    listing.entries = archive_folder_entries(*files, where.prefix);
    drop_unusable_entries(ctx, listing.entries);
  }
  listing.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  set_listed_path(*folder);
  co_return listing;
}

Task<CommandResult> InternetArchiveBackend::download(const CommandContext& ctx,
                                                     const TransferRequest& request) {
  auto target = transfer_target(ctx, item_, request);
  if (!target) co_return CommandResult::Failed;
  const auto& [item, key] = *target;
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", item, key));
  auto get = this->request("GET", fmt::format("{}/download/{}/{}", web_base_,
                                              archive_encode_path(item), archive_encode_path(key)));
  if (!get) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  auto done = co_await httpindex_download_url(ctx, std::move(*get), cloud_download_for(request));
  co_return cloud_download_result(ctx, done);
}

Task<CommandResult> InternetArchiveBackend::upload(const CommandContext& ctx,
                                                   const TransferRequest& request) {
  auto target = transfer_target(ctx, item_, request);
  if (!target) co_return CommandResult::Failed;
  const auto& [item, key] = *target;
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  if (!require_keys(ctx)) co_return CommandResult::Failed;
  auto local = co_await cloud_upload_file_metadata(ctx, request.local_path);
  if (!local) co_return local.error();
  const std::string modified =
      archive_time_text(local->modified.value_or(core::FileTime(std::chrono::nanoseconds(0))));
  auto source = co_await cloud_open_upload_source(ctx, request.local_path, 0, local->size);
  if (!source) co_return source.error();
  auto put = this->request("PUT", object_url(item, key));
  if (!put) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  put->header("x-amz-auto-make-bucket", "1")
      .header("x-archive-auto-make-bucket", "1")
      .header("x-archive-keep-old-version", "0")
      .header("x-archive-cascade-delete", "1")
      .header("x-archive-queue-derive", derive_ ? "1" : "0")
      .header("x-archive-size-hint", std::to_string(local->size))
      .header("x-amz-filemeta-rclone-mtime", modified);
  put->body_stream(std::move(*source), local->size);
  auto reply = co_await cloud_send_checked(ctx, std::move(*put));
  if (!reply) co_return reply.error();
  send_log(ctx, LogKind::Status,
           "Transfer complete; the archive may take a few minutes to list the file");
  co_return CommandResult::Ok;
}

Task<CommandResult> InternetArchiveBackend::delete_file(const CommandContext& ctx,
                                                        std::string_view item,
                                                        std::string_view key) {
  auto remove = request("DELETE", object_url(item, key));
  if (!remove) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  remove->header("x-archive-cascade-delete", "1");
  auto reply = co_await cloud_send_checked(ctx, std::move(*remove));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> InternetArchiveBackend::run_mkdir(const CommandContext& ctx,
                                                      const core::ServerPath& path) {
  const std::string item =
      !item_.empty() ? item_ : (path.segments.empty() ? std::string() : path.segments.front());
  if (!archive_is_valid_item(item)) {
    cloud_log_error(ctx, "Item names may only use letters, digits, - _ and .");
    co_return CommandResult::Failed;
  }
  send_log(ctx, LogKind::Status,
           "The archive has no empty folders; this one appears once you upload a file into it");
  co_return CommandResult::Ok;
}

Task<CommandResult> InternetArchiveBackend::run_delete_files(
    const CommandContext& ctx, const core::ServerPath& directory,
    const std::vector<std::string>& names) {
  if (!require_keys(ctx)) co_return CommandResult::Failed;
  const ItemPath where = archive_resolve_item(item_, directory);
  if (!archive_is_valid_item(where.item)) {
    cloud_log_error(ctx, "Files live inside an item");
    co_return CommandResult::Failed;
  }
  const CommandResult result =
      co_await cloud_delete_each(ctx, names, [&](const std::string& name) -> Task<CommandResult> {
        if (!usable_name(ctx, name)) co_return CommandResult::Failed;
        co_return co_await delete_file(ctx, where.item, join_key_prefix(where.prefix, name));
      });
  co_return result;
}

Task<CommandResult> InternetArchiveBackend::run_rmdir(const CommandContext& ctx,
                                                      const core::ServerPath& parent,
                                                      std::string_view name) {
  const auto folder = cloud_named_folder(ctx, parent, name, kInvalidFolderPath);
  if (!folder) co_return folder.error();
  const ItemPath where = archive_resolve_item(item_, *folder);
  if (!archive_is_valid_item(where.item)) {
    cloud_log_error(ctx, std::string(kOutsideItem));
    co_return CommandResult::Failed;
  }
  if (where.prefix.empty()) {
    cloud_log_error(
        ctx, "Items can't be deleted here; ask the archive to remove it, or delete its files");
    co_return CommandResult::Unsupported;
  }
  auto files = co_await fetch_item_files(ctx, where.item);
  if (!files) co_return files.error();
  if (archive_folder_has_entries(*files, where.prefix)) {
    cloud_log_error(ctx, fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> InternetArchiveBackend::rename_item(const CommandContext& ctx,
                                                        const core::ServerPath& from_dir,
                                                        std::string_view from_name,
                                                        const core::ServerPath& to_dir,
                                                        std::string_view to_name) {
  if (!require_keys(ctx)) co_return CommandResult::Failed;
  const ItemPath from = archive_resolve_item(item_, from_dir);
  const ItemPath to = archive_resolve_item(item_, to_dir);
  if (!archive_is_valid_item(from.item) || !archive_is_valid_item(to.item) ||
      (from.prefix.empty() && from_name.empty())) {
    cloud_log_error(ctx, "Items can't be renamed");
    co_return CommandResult::Unsupported;
  }
  if (!usable_name(ctx, from_name) || !usable_name(ctx, to_name)) co_return CommandResult::Failed;
  const std::string from_key = join_key_prefix(from.prefix, from_name);
  const std::string to_key = join_key_prefix(to.prefix, to_name);
  if (from.item == to.item && from_key == to_key) co_return CommandResult::Ok;

  auto files = co_await fetch_item_files(ctx, from.item);
  if (!files) co_return files.error();
  if (archive_folder_has_entries(*files, from_key)) {
    cloud_log_error(ctx, "The archive can't rename folders");
    co_return CommandResult::Unsupported;
  }
  // The copy would replace a file of the target's name, and the source is deleted after it.
  json target_files = json::array();
  if (to.item == from.item) {
    target_files = std::move(*files);
  } else {
    // An item that does not exist yet is made by the copy.
    auto other = co_await fetch_item_files(ctx, to.item, true);
    if (!other) co_return other.error();
    target_files = std::move(*other);
  }
  if (archive_has_file(target_files, to_key) || archive_folder_has_entries(target_files, to_key)) {
    co_return cloud_refuse_taken(ctx, to_name);
  }

  send_log(ctx, LogKind::Status,
           fmt::format("Renaming {}/{} to {}/{}", from.item, from_key, to.item, to_key));
  auto copy = request("PUT", object_url(to.item, to_key));
  if (!copy) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  copy->header("x-amz-copy-source",
               fmt::format("/{}/{}", archive_encode_path(from.item), archive_encode_path(from_key)))
      .header("x-amz-metadata-directive", "COPY")
      .header("x-archive-auto-make-bucket", "1")
      .header("x-archive-keep-old-version", "0")
      .header("x-archive-queue-derive", "0");
  copy->body(std::string_view());
  auto copied = co_await cloud_send_checked(ctx, std::move(*copy));
  if (!copied) co_return copied.error();
  co_return co_await delete_file(ctx, from.item, from_key);
}

}  // namespace quillon::engine::cloud::internetarchive
