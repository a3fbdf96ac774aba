// The ShareFile backend's connection (the account address, the OAuth sign-in at it, the
// Personal Folders or chosen root), its items and listings, and the folder and file
// operations.
#include "engine/cloud/sharefile/backend.hpp"

#include <fmt/format.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/rename_steps.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::sharefile {

using core::LogKind;
using nlohmann::json;

const CloudService kShareFileService{
    .protocol = core::kProtocolShareFile,
    .make_backend = [] -> BackendPtr { return std::make_unique<ShareFileBackend>(); },
    .capabilities = {.server_move = true},
    .no_permissions = "ShareFile has no file permissions to change",
    .no_raw_commands = "ShareFile can't take raw commands.",
};

namespace {

constexpr std::string_view kRejected =
    "ShareFile didn't accept the sign-in. Check the account address, client ID and secret, or "
    "sign in again.";
constexpr std::uint64_t kMinChunk = 256 * 1024;
constexpr std::uint64_t kMaxChunk = 2ull << 30;

std::string select_query() { return join_query_pairs({{"$select", std::string(kSelectFields)}}); }

std::string item_path(std::string_view id) { return fmt::format("/Items({})", id); }

}  // namespace

std::string sharefile_account_url(std::string_view host, std::uint16_t port) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string out = text.find("://") != std::string_view::npos ? std::string(text)
                                                               : "https://" + std::string(text);
  if (port != 0 && port != 443) out += ":" + std::to_string(port);
  return out;
}

std::uint64_t sharefile_chunk_size(std::uint64_t bytes) {
  return std::bit_floor(std::clamp(bytes, kMinChunk, kMaxChunk));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> sharefile_chunk_layout(std::uint64_t size,
                                                                            std::uint64_t chunk) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t offset = 0; offset < size && chunk > 0; offset += chunk) {
    out.emplace_back(offset, std::min(chunk, size - offset));
  }
  return out;
}

std::string sharefile_chunk_address(std::string_view chunk_uri, std::uint64_t index,
                                    std::uint64_t offset, std::string_view hash,
                                    std::optional<std::pair<std::uint64_t, std::string>> finish) {
  std::string out =
      fmt::format("{}{}index={}&byteOffset={}&hash={}&fmt=json", chunk_uri,
                  chunk_uri.find('?') == std::string_view::npos ? "?" : "&", index, offset, hash);
  if (finish)
    out += fmt::format("&finish=true&fileSize={}&fileHash={}", finish->first, finish->second);
  return out;
}

std::optional<CloudListItem> sharefile_parse_item(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = json_text_member(value, "odata.type");
  if (!type) return std::nullopt;
  CloudListItem item;
  if (*type == "ShareFile.Api.Models.File") {
    item.is_dir = false;
  } else if (*type == "ShareFile.Api.Models.Folder") {
    item.is_dir = true;
  } else {
    return std::nullopt;
  }
  if (auto modified = json_text_member(value, "ClientModifiedDate")) {
    item.modified = parse_cloud_timestamp(*modified);
  }
  if (!item.modified) {
    if (auto created = json_text_member(value, "CreationDate")) {
      item.modified = parse_cloud_timestamp(*created);
    }
  }
  auto id = json_text_member(value, "Id");
  if (!id) return std::nullopt;
  item.id = std::move(*id);
  auto name = json_text_member(value, "Name");
  if (!name) name = json_text_member(value, "FileName");
  if (!name) return std::nullopt;
  item.name = decode_restricted_chars(*name, kShareFileRestricted);
  item.size = json_count_member(value, "FileSizeBytes");
  return item;
}

json sharefile_name_body(std::string_view name) {
  const std::string encoded = encode_restricted_chars(name, kShareFileRestricted);
  return json{{"FileName", encoded}, {"Name", encoded}};
}

Task<CommandResult> ShareFileBackend::configure(const CommandContext& ctx) {
  account_url_ = sharefile_account_url(site().host, site().port);
  if (account_url_.empty()) {
    cloud_log_error(ctx, "Enter your ShareFile account address, e.g. mycompany.sharefile.com.");
    co_return CommandResult::FailedFinal;
  }
  api_base_ = account_url_ + "/sf/v3";
  upload_cutoff_ = site_setting_mib(site(), "upload_cutoff", 128);
  chunk_size_ = sharefile_chunk_size(site_setting_mib(site(), "chunk_size", 64));
  root_id_ = setting("root_folder_id");
  cache_ = PathCache(NameCase::Insensitive, {root_id_, "", true});
  send_log(ctx, LogKind::Status, fmt::format("Opening a connection to {}\u2026", api_base_));
  co_return CommandResult::Ok;
}

OAuthClient ShareFileBackend::oauth_client() const {
  OAuthClient oauth;
  oauth.auth_url = account_url_ + "/oauth/authorize";
  oauth.token_url = account_url_ + "/oauth/token";
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  return oauth;
}

Task<CloudResult<void>> ShareFileBackend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Access token rejected, getting a new one\u2026");
  co_return co_await CloudBackend::renew_sign_in(ctx);
}

Task<CommandResult> ShareFileBackend::begin(const CommandContext& ctx) {
  if (!http_client()) co_return CommandResult::NotConnected;
  const OAuthClient oauth = oauth_client();
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  co_return token ? CommandResult::Ok : drop_client_when_busy(token.error());
}

Task<CommandResult> ShareFileBackend::sign_in(const CommandContext& ctx) {
  auto started = co_await begin(ctx);
  if (started == CommandResult::Ok && root_id_.empty()) {
    auto personal = co_await sharefile_call(ctx, "GET", "/Items?" + select_query());
    if (!personal) {
      started = personal.error();
    } else if (auto id = json_text_member(*personal, "Id")) {
      root_id_ = std::move(*id);
      cache_ = PathCache(NameCase::Insensitive, {root_id_, "", true});
    } else {
      cloud_log_error(ctx, "ShareFile didn't say where your Personal Folders are");
      started = CommandResult::Failed;
    }
  }
  if (started == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRejected));
  if (started != CommandResult::Ok) co_return started;
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

Task<CloudResult<json>> ShareFileBackend::sharefile_call(const CommandContext& ctx,
                                                         std::string method, std::string path,
                                                         const json* body,
                                                         std::optional<std::string> conflict) {
  JsonCall call{.method = std::move(method), .url = api_base_ + path};
  if (body) call.set_json(*body);
  if (conflict) {
    call.map_error = [&conflict](const CommandContext& ctx, std::uint16_t status, const json&,
                                 std::string_view) -> std::optional<CloudErrorKind> {
      if (status != 409) return std::nullopt;
      cloud_log_error(ctx, *conflict);
      return CloudErrorKind::Error;
    };
  }
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<std::vector<CloudListItem>>> ShareFileBackend::sharefile_list_children(
    const CommandContext& ctx, const std::vector<std::string>& folder, const std::string& id) {
  auto reply = co_await sharefile_call(ctx, "GET", item_path(id) + "/Children?" + select_query());
  if (!reply) co_return std::unexpected(reply.error());
  std::vector<CloudListItem> items;
  if (const json* values = json_member(*reply, "value"); values && values->is_array()) {
    for (const auto& value : *values) {
      if (auto item = sharefile_parse_item(value)) items.push_back(std::move(*item));
    }
  }
  drop_unusable_names(ctx, items,
                      [](const CloudListItem& i) -> std::string_view { return i.name; });
  refresh_cached_children(cache_, folder, cached_children(items));
  co_return items;
}

ListChildren ShareFileBackend::sharefile_lister(const CommandContext& ctx) {
  return [this, &ctx](const std::vector<std::string>& folder,
                      const CachedItem& item) -> Task<CloudResult<std::vector<CachedItem>>> {
    auto items = co_await sharefile_list_children(ctx, folder, item.id);
    if (!items) co_return std::unexpected(items.error());
    co_return cached_children(*items);
  };
}

Task<CloudResult<std::optional<CachedItem>>> ShareFileBackend::sharefile_find_item(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = sharefile_lister(ctx);
  co_return co_await resolve_listed_path(ctx, cache_, path, list);
}

Task<CloudResult<std::string>> ShareFileBackend::sharefile_folder_id(const CommandContext& ctx,
                                                                     const core::ServerPath& path) {
  const ListChildren list = sharefile_lister(ctx);
  co_return co_await listed_folder_id(ctx, cache_, path, list);
}

Task<CloudResult<std::string>> ShareFileBackend::sharefile_ensure_folder(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = sharefile_lister(ctx);
  const MakeFolder make = [&](const CachedItem& parent,
                              const std::string& name) -> Task<CloudResult<std::string>> {
    const json body = sharefile_name_body(name);
    const std::vector<QueryPair> query = {
        {"$select", std::string(kSelectFields)}, {"overwrite", "false"}, {"passthrough", "false"}};
    std::string where = item_path(parent.id) + "/Folder?" + join_query_pairs(query);
    auto made = co_await sharefile_call(ctx, "POST", std::move(where), &body);
    if (!made) co_return std::unexpected(made.error());
    auto id = cloud_new_item_id(ctx, json_text_member(*made, "Id"),
                                "The server created the folder but returned no ID");
    if (!id) co_return std::unexpected(id.error());
    co_return std::move(*id);
  };
  co_return co_await make_listed_folders(ctx, cache_, path, list, make);
}

Task<CloudResult<void>> ShareFileBackend::sharefile_patch_item(
    const CommandContext& ctx, const std::string& id, const json& body,
    std::optional<std::string> conflict) {
  const std::vector<QueryPair> query = {{"$select", std::string(kSelectFields)},
                                        {"overwrite", "false"}};
  std::string path = item_path(id) + "?" + join_query_pairs(query);
  auto patched = co_await sharefile_call(ctx, "PATCH", std::move(path), &body, std::move(conflict));
  if (!patched) co_return std::unexpected(patched.error());
  co_return CloudResult<void>{};
}

Task<ListResult> ShareFileBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                        std::string_view text, bool /*refresh*/, bool /*typed*/,
                                        bool /*show_hidden*/) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) {
    co_return std::unexpected(started);
  }
  auto folder = cloud_resolve_folder_path(ctx, path, text);
  if (!folder) co_return std::unexpected(folder.error());
  const std::string shown = core::server_path_display(*folder);
  send_log(ctx, LogKind::Status, fmt::format("Listing {}\u2026", shown));
  auto id = co_await sharefile_folder_id(ctx, *folder);
  if (!id) co_return std::unexpected(drop_client_when_busy(id.error()));
  auto items = co_await sharefile_list_children(ctx, folder->segments, *id);
  if (!items) co_return std::unexpected(drop_client_when_busy(items.error()));
  DirListing listing = dir_listing_new(*folder);
  listing.entries = cloud_items_to_entries(std::move(*items));
  send_log(ctx, LogKind::Status, fmt::format("Listed {}", shown));
  set_listed_path(*folder);
  co_return listing;
}

Task<CommandResult> ShareFileBackend::mkdir(const CommandContext& ctx,
                                            const core::ServerPath& path) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  send_log(ctx, LogKind::Status,
           fmt::format("Creating folder {}\u2026", core::server_path_display(path)));
  auto made = co_await sharefile_ensure_folder(ctx, path.segments);
  co_return made ? CommandResult::Ok : drop_client_when_busy(made.error());
}

Task<CommandResult> ShareFileBackend::rmdir(const CommandContext& ctx,
                                            const core::ServerPath& parent, std::string_view name) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  auto target = cloud_resolve_folder_path(ctx, parent, name);
  if (!target) co_return target.error();
  const std::string shown = core::server_path_display(*target);
  send_log(ctx, LogKind::Status, fmt::format("Removing folder {}", shown));
  auto item = co_await sharefile_find_item(ctx, target->segments);
  if (!item) co_return drop_client_when_busy(item.error());
  if (!*item || !(*item)->is_dir || target->segments.empty()) {
    co_return cloud_log_not_found(ctx, "Folder", shown);
  }
  auto children = co_await sharefile_list_children(ctx, target->segments, (*item)->id);
  if (!children) co_return drop_client_when_busy(children.error());
  if (!children->empty()) {
    cloud_log_error(ctx, "The folder isn't empty.");
    co_return CommandResult::Failed;
  }
  auto removed = co_await sharefile_call(
      ctx, "DELETE", item_path((*item)->id) + "?singleversion=false&forceSync=true");
  if (!removed) co_return drop_client_when_busy(removed.error());
  cache_.erase_subtree(target->segments);
  co_return CommandResult::Ok;
}

Task<CommandResult> ShareFileBackend::delete_files(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::vector<std::string>& names) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    const auto path = path_components_with_child(directory.segments, name);
    auto item = co_await sharefile_find_item(ctx, path);
    if (!item) co_return item.error();
    if (!*item || (*item)->is_dir) {
      co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name));
    }
    auto deleted = co_await sharefile_call(
        ctx, "DELETE", item_path((*item)->id) + "?singleversion=false&forceSync=true");
    if (!deleted) co_return deleted.error();
    cache_.erase_subtree(path);
    co_return CommandResult::Ok;
  };
  co_return drop_client_when_busy(co_await cloud_delete_in(ctx, directory, names, remove));
}

Task<CommandResult> ShareFileBackend::rename_item(const CommandContext& ctx,
                                                  const core::ServerPath& from_dir,
                                                  std::string_view from_name,
                                                  const core::ServerPath& to_dir,
                                                  std::string_view to_name) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  send_log(ctx, LogKind::Status, fmt::format("Renaming {} to {}", from_text, to_text));
  const auto source_path = path_components_with_child(from_dir.segments, from_name);
  auto source = co_await sharefile_find_item(ctx, source_path);
  if (!source) co_return drop_client_when_busy(source.error());
  if (!*source) co_return cloud_log_not_found(ctx, "File", from_text);
  const CachedItem item = **source;
  auto source_parent = co_await sharefile_folder_id(ctx, from_dir);
  if (!source_parent) co_return drop_client_when_busy(source_parent.error());
  auto target_parent = co_await sharefile_folder_id(ctx, to_dir);
  if (!target_parent) co_return drop_client_when_busy(target_parent.error());
  const bool name_changed = from_name != to_name;
  const bool parent_changed = *source_parent != *target_parent;
  const std::string taken = fmt::format("{} already exists.", to_text);

  RenameSteps steps{
      .from_dir = from_dir,
      .from_name = std::string(from_name),
      .to_dir = to_dir,
      .to_name = std::string(to_name),
      .parent_changed = parent_changed,
      .temporary = fmt::format("{}.{}", to_name, random_alnum_string(8)),
      .set_name = [&](std::string_view name, RenameStep step) -> Task<CloudResult<void>> {
        const json body = sharefile_name_body(name);
        if (step == RenameStep::Restore) {
          co_return co_await sharefile_patch_item(ctx, item.id, body);
        }
        co_return co_await sharefile_patch_item(ctx, item.id, body, taken);
      },
      .move = [&]() -> Task<CloudResult<void>> {
        const json body{{"Parent", {{"Id", *target_parent}}}};
        co_return co_await sharefile_patch_item(ctx, item.id, body, taken);
      }};
  auto renamed = co_await cloud_rename_in_steps(ctx, steps);
  if (!renamed) {
    if (name_changed && parent_changed) {
      cache_.erase_subtree(source_path);
      cache_.erase_subtree(to_dir.segments);
    }
    co_return drop_client_when_busy(renamed.error());
  }
  cache_.erase_subtree(source_path);
  if (auto kept = cache_.put(ctx, path_components_with_child(to_dir.segments, to_name),
                             {item.id, std::string(to_name), item.is_dir});
      !kept)
    co_return kept.error();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::sharefile
