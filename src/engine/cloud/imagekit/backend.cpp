#include "engine/cloud/imagekit/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::imagekit {

namespace {

std::string folder_text(const core::ServerPath& path) {
  std::string out;
  for (const auto& segment : path.segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// A failed reply in the service's words; 401 and 403 are a refused key.
Task<CommandResult> report_error(const CommandContext& ctx, HttpReply reply) {
  const bool refused = reply.status() == 403;
  const CommandResult result = co_await cloud_report_json_error(ctx, std::move(reply));
  co_return refused ? CommandResult::FailedFinal : result;
}

Task<CommandResult> not_connected(const CommandContext& ctx) {
  cloud_log_error(ctx, "Not connected.");
  co_return CommandResult::NotConnected;
}

}  // namespace

OffsetPage<json> imagekit_read_page(const json& page) {
  OffsetPage<json> out;
  if (!page.is_array()) return out;
  out.items.assign(page.begin(), page.end());
  out.count = page.size();
  // A page of less than a full page is the last; one sent before (a server that ignores the
  // skip) fails the listing.
  out.more = out.count >= kPageSize;
  for (const json& item : page) {
    out.fingerprint += json_text_member(item, "fileId").value_or("") + "|" +
                       json_text_member(item, "name").value_or("") + "/";
  }
  return out;
}

std::optional<DirEntry> imagekit_object_entry(const json& object, bool is_dir) {
  auto name = json_text_member(object, "name");
  if (!name) return std::nullopt;
  DirEntry entry;
  entry.name = std::move(*name);
  entry.is_dir = is_dir;
  if (!is_dir) entry.size = cloud_json_size_member(object, "size");
  asset_entry_time(entry, object, "updatedAt");
  return entry;
}

std::string imagekit_original_url(std::string_view url) {
  return fmt::format("{}{}tr=orig-true", url, url.find('?') == std::string_view::npos ? '?' : '&');
}

std::string imagekit_sign_url(std::string_view url, std::string_view endpoint,
                              std::string_view private_key, std::int64_t expiry) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  const std::string prefix = fmt::format("{}/", endpoint);
  const std::string_view signed_path = url.starts_with(prefix) ? url.substr(prefix.size()) : url;
  const std::string signature = crypto::hex_lower(crypto::hmac(
      crypto::DigestAlgorithm::Sha1, private_key, fmt::format("{}{}", signed_path, expiry)));
  return fmt::format("{}{}ik-t={}&ik-s={}", url,
                     url.find('?') == std::string_view::npos ? '?' : '&', expiry, signature);
}

Task<CommandResult> ImageKitBackend::configure(const CommandContext& ctx) {
  std::string_view host = core::trim_unicode_whitespace(site().host);
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty()) host = kApiHost;
  api_base_ = cloud_site_base_url(host, 0);
  upload_base_ = host == kApiHost ? fmt::format("https://{}/api", kUploadHost)
                                  : fmt::format("{}/api", api_base_);
  const std::string endpoint_setting = core::server_get_extra_setting(site(), "endpoint");
  std::string_view endpoint = core::trim_unicode_whitespace(endpoint_setting);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (!cloud_link_trusted_from(false, endpoint)) {
    cloud_log_error(ctx,
                    "Enter your URL endpoint (https://ik.imagekit.io/\u2026) in the site's "
                    "settings.");
    co_return CommandResult::FailedFinal;
  }
  endpoint_ = cloud_site_base_url(endpoint, 0);
  private_key_ = credentials().password;
  std::string no_user;
  SecretQuestion question;
  question.host = site().host;
  question.message = "Enter your ImageKit private key.";
  question.ask_user_name = false;
  const CommandResult asked = co_await ask_secret(ctx, question, no_user, private_key_);
  if (asked != CommandResult::Ok) co_return asked;
  if (private_key_.empty()) {
    cloud_log_error(ctx, "Enter your ImageKit private key as the password.");
    co_return CommandResult::FailedFinal;
  }
  const std::string only = core::server_get_extra_setting(site(), "only_signed");
  only_signed_ = only == "true" || only == "1";
  upload_tags_ = setting("upload_tags");
  co_return CommandResult::Ok;
}

std::optional<HttpRequest> ImageKitBackend::api_request(std::string method, std::string url) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::nullopt;
  HttpRequest out = client->request(std::move(method), std::move(url));
  out.basic_auth(private_key_, "");
  return out;
}

// Lists the root's folders, which proves the key.
Task<CommandResult> ImageKitBackend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Connecting to ImageKit\u2026");
  auto folders = co_await list_all(ctx, "/", "folder");
  if (!folders) co_return folders.error();
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<json>>> ImageKitBackend::list_all(const CommandContext& ctx,
                                                               std::string folder,
                                                               std::string type) {
  const std::string search = fmt::format("type = \"{}\"", type);
  std::function<Task<CloudResult<OffsetPage<json>>>(std::uint64_t)> fetch =
      [&](std::uint64_t skip) -> Task<CloudResult<OffsetPage<json>>> {
    const std::string url = fmt::format("{}/v2/files?path={}&searchQuery={}&skip={}&limit={}",
                                        api_base_, core::percent_encode_component(folder),
                                        core::percent_encode_component(search), skip, kPageSize);
    auto get = api_request("GET", url);
    if (!get) {
      cloud_log_error(ctx, "Not connected.");
      co_return std::unexpected(CommandResult::NotConnected);
    }
    auto reply = co_await cloud_send_request(ctx, std::move(*get));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status() < 200 || reply->status() > 299) {
      co_return std::unexpected(co_await report_error(ctx, std::move(*reply)));
    }
    auto page = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!page) co_return std::unexpected(page.error());
    co_return imagekit_read_page(*page);
  };
  co_return co_await cloud_fetch_offset_pages<json>(ctx, fetch);
}

Task<CommandResult> ImageKitBackend::send_json(const CommandContext& ctx, std::string method,
                                               std::string path, json body) {
  auto call = api_request(std::move(method), api_base_ + path);
  if (!call) co_return co_await not_connected(ctx);
  call->body(body.dump(), "application/json");
  auto reply = co_await cloud_send_request(ctx, std::move(*call));
  if (!reply) co_return reply.error();
  if (reply->status() >= 200 && reply->status() <= 299) co_return CommandResult::Ok;
  co_return co_await report_error(ctx, std::move(*reply));
}

Task<CommandResult> ImageKitBackend::send_asset(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const LocalFileMetadata& local) {
  std::vector<QueryPair> fields = {
      {"fileName", request.remote_name},
      {"folder", folder_text(request.remote_dir)},
      {"useUniqueFileName", "false"},
      {"isPrivateFile", only_signed_ ? "true" : "false"},
      {"tags", upload_tags_},
  };
  std::erase_if(fields, [](const QueryPair& field) { return field.second.empty(); });
  const MultipartBody form =
      build_multipart(fields, MultipartFile{"file", request.remote_name}, MultipartNames::Strip);
  auto body = co_await cloud_open_upload_file(form.head, Bytes(form.tail.begin(), form.tail.end()),
                                              ctx, local.path, 0, local.size);
  if (!body) co_return body.error();
  auto post = api_request("POST", upload_base_ + "/v2/files/upload");
  if (!post) co_return co_await not_connected(ctx);
  post->header("Content-Type", form.content_type);
  post->body_stream(std::move(*body), form.head.size() + local.size + form.tail.size());
  auto reply = co_await cloud_send_request(ctx, std::move(*post));
  if (!reply) co_return reply.error();
  if (reply->status() < 200 || reply->status() > 299) {
    co_return co_await report_error(ctx, std::move(*reply));
  }
  co_return CommandResult::Ok;
}

std::optional<std::string> ImageKitBackend::delivery_address(const CommandContext& ctx,
                                                             const json& asset) const {
  auto url = json_text_member(asset, "url");
  if (!url) {
    cloud_log_error(ctx, "The file has no delivery address");
    return std::nullopt;
  }
  std::string address = imagekit_original_url(*url);
  const json* is_private = json_member(asset, "isPrivateFile");
  if (only_signed_ || (is_private && is_private->is_boolean() && is_private->get<bool>())) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(cloud_now().time_since_epoch());
    // The signature is part of the address's query, which no log line shows.
    address = imagekit_sign_url(address, endpoint_, private_key_, now.count() + 3600);
  }
  return address;
}

std::optional<std::uint64_t> ImageKitBackend::asset_size(const json& asset) const {
  return cloud_json_size_member(asset, "size");
}

Task<CloudResult<std::vector<DirEntry>>> ImageKitBackend::list_folder_entries(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto folders = co_await list_all(ctx, folder_text(folder), "folder");
  if (!folders) co_return std::unexpected(folders.error());
  std::vector<DirEntry> entries;
  for (const json& object : *folders) {
    if (auto entry = imagekit_object_entry(object, true)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

std::optional<DirEntry> ImageKitBackend::asset_entry(const json& asset) const {
  return imagekit_object_entry(asset, false);
}

// The library's requests: folders and files of the media library's API, downloads from the
// file's original address, signed where the file or the site asks for it.
Task<CloudResult<std::vector<json>>> ImageKitBackend::list_assets(const CommandContext& ctx,
                                                                  const core::ServerPath& folder) {
  co_return co_await list_all(ctx, folder_text(folder), "file");
}

std::string ImageKitBackend::asset_name(const json& asset) const {
  return json_text_member(asset, "name").value_or(std::string());
}

Task<CloudResult<bool>> ImageKitBackend::holds_folders(const CommandContext& ctx,
                                                       const core::ServerPath& folder) {
  auto folders = co_await list_all(ctx, folder_text(folder), "folder");
  if (!folders) co_return std::unexpected(folders.error());
  co_return !folders->empty();
}

Task<CloudResult<std::string>> ImageKitBackend::make_folder(const CommandContext& ctx,
                                                            const std::vector<std::string>& path,
                                                            const CachedItem&) {
  core::ServerPath parent = core::server_path_root(core::ServerType::Unix);
  parent.segments.assign(path.begin(), path.end() - 1);
  json body = {{"folderName", path.back()}, {"parentFolderPath", folder_text(parent)}};
  const CommandResult made =
      co_await send_json(ctx, std::string("POST"), std::string("/v2/folder"), std::move(body));
  if (made != CommandResult::Ok) co_return std::unexpected(made);
  co_return std::string();
}

Task<CommandResult> ImageKitBackend::remove_empty_folder(const CommandContext& ctx,
                                                         const core::ServerPath& folder) {
  json body = {{"folderPath", folder_text(folder)}};
  co_return co_await send_json(ctx, std::string("DELETE"), std::string("/v2/folder"),
                               std::move(body));
}

Task<CommandResult> ImageKitBackend::delete_asset(const CommandContext& ctx, const json& asset,
                                                  const std::string& name) {
  auto id = json_text_member(asset, "fileId");
  if (!id) {
    cloud_log_error(ctx, fmt::format("ImageKit gave no id for {}", name));
    co_return CommandResult::Failed;
  }
  auto remove = api_request(
      "DELETE", fmt::format("{}/v2/files/{}", api_base_, core::percent_encode_component(*id)));
  if (!remove) co_return co_await not_connected(ctx);
  auto reply = co_await cloud_send_request(ctx, std::move(*remove));
  if (!reply) co_return reply.error();
  if (reply->status() >= 200 && reply->status() <= 299) co_return CommandResult::Ok;
  co_return co_await report_error(ctx, std::move(*reply));
}

// A move to the new folder, then a rename, each refused where it would replace a file.
Task<CommandResult> ImageKitBackend::rename_item(const CommandContext& ctx,
                                                 const core::ServerPath& from_dir,
                                                 std::string_view from_name,
                                                 const core::ServerPath& to_dir,
                                                 std::string_view to_name) {
  const std::string from_folder = folder_text(from_dir);
  const std::string to_folder = folder_text(to_dir);
  if (from_folder == to_folder && from_name == to_name) co_return CommandResult::Ok;
  auto file = co_await asset_to_rename(ctx, from_dir, from_name,
                                       "ImageKit can only rename files here, not folders");
  if (!file) co_return file.error();
  // A move keeps the name and a rename replaces: neither may land on a file that exists.
  const bool moves = from_folder != to_folder;
  const bool renames = from_name != to_name;
  std::vector<std::string> must_be_free = {std::string(to_name)};
  if (moves && renames) must_be_free.emplace_back(from_name);
  const CommandResult free = co_await names_are_free(ctx, to_dir, must_be_free);
  if (free != CommandResult::Ok) co_return free;
  std::string stored = json_text_member(*file, "filePath").value_or(std::string());
  send_log(ctx, LogKind::Status, fmt::format("Renaming {} to {}", from_name, to_name));
  if (moves) {
    std::string_view trimmed = to_folder;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string destination = fmt::format("{}/", trimmed);
    json body = {{"sourceFilePath", stored}, {"destinationPath", destination}};
    const CommandResult moved = co_await send_json(ctx, std::string("POST"),
                                                   std::string("/v1/files/move"), std::move(body));
    if (moved != CommandResult::Ok) co_return moved;
    stored = destination + std::string(from_name);
  }
  if (!renames) co_return CommandResult::Ok;
  json body = {{"filePath", stored}, {"newFileName", to_name}, {"purgeCache", false}};
  co_return co_await send_json(ctx, std::string("PUT"), std::string("/v1/files/rename"),
                               std::move(body));
}

}  // namespace quillon::engine::cloud::imagekit
