#include "engine/cloud/cloudinary/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/cloudinary/names.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::cloudinary {

namespace {

bool valid_cloud_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string folder_text(const core::ServerPath& path) {
  std::string out;
  for (const auto& segment : path.segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Each piece between "/" percent-encoded.
std::string encoded_pieces(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (start > 0) out += '/';
    out += core::percent_encode_component(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string encoded_folder_path(const core::ServerPath& path) {
  std::string out;
  for (const auto& segment : path.segments) {
    if (!out.empty()) out += '/';
    out += core::percent_encode_component(segment);
  }
  return out;
}

std::string text_or(const json& resource, const char* name, std::string fallback) {
  return json_text_member(resource, name).value_or(std::move(fallback));
}

// An upload reply outside 2xx: its "error"."message", else the start of its body.
Task<CommandResult> report_upload_failure(const CommandContext& ctx, HttpReply reply) {
  const std::uint16_t status = reply.status();
  auto body = co_await cloud_read_body(std::move(reply), ctx);
  const std::string text = body ? *body : std::string();
  std::string detail = text.substr(0, 300);
  if (auto parsed = cloud_parse_json_text(text)) {
    const json* error = json_member(*parsed, "error");
    if (auto message = error ? json_text_member(*error, "message") : std::nullopt) {
      detail = *message;
    }
  }
  cloud_log_error(ctx, fmt::format("The server returned {} {}: {}", status,
                                   http_status_reason(status).value_or("<unknown status code>"),
                                   core::trim_unicode_whitespace(detail)));
  if (status == 401 || status == 403) co_return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) co_return CommandResult::TimedOut;
  co_return CommandResult::Failed;
}

}  // namespace

Page<json> cloudinary_read_listing(const json& reply, const char* member) {
  Page<json> page;
  if (const json* items = json_member(reply, member); items && items->is_array()) {
    page.items.assign(items->begin(), items->end());
  }
  if (auto next = json_text_member(reply, "next_cursor"); next && !next->empty()) {
    page.next = std::move(*next);
  }
  return page;
}

DirEntry cloudinary_asset_entry(const json& resource) {
  DirEntry entry;
  entry.name = cloudinary_resource_name(resource);
  entry.size = cloud_json_size_member(resource, "bytes");
  asset_entry_time(entry, resource, "created_at");
  return entry;
}

Task<CommandResult> CloudinaryBackend::configure(const CommandContext& ctx) {
  const std::string cloud_name(
      core::trim_unicode_whitespace(core::server_get_extra_setting(site(), "cloud_name")));
  if (!valid_cloud_name(cloud_name)) {
    cloud_log_error(ctx,
                    "Enter your cloud name (shown on the Cloudinary dashboard) in the site's "
                    "settings.");
    co_return CommandResult::FailedFinal;
  }
  const std::string prefix = setting("upload_prefix");
  std::string_view host = prefix.empty() ? core::trim_unicode_whitespace(site().host) : prefix;
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty()) host = kDefaultApiHost;
  const std::string api = cloud_site_base_url(host, 0);
  base_ = fmt::format("{}/v1_1/{}", api, cloud_name);
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().user));
  api_secret_ = credentials().password;
  SecretQuestion question;
  question.host = site().host;
  const CommandResult asked = co_await ask_secret(ctx, question, api_key_, api_secret_);
  if (asked != CommandResult::Ok) co_return asked;
  if (api_key_.empty() || api_secret_.empty()) {
    cloud_log_error(ctx, "Enter the API key as user and the API secret as password.");
    co_return CommandResult::FailedFinal;
  }
  upload_preset_ = setting("upload_preset");
  co_return CommandResult::Ok;
}

std::optional<HttpRequest> CloudinaryBackend::api_request(std::string method,
                                                          std::string_view path) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::nullopt;
  HttpRequest out = client->request(std::move(method), base_ + std::string(path));
  out.basic_auth(api_key_, api_secret_);
  return out;
}

// The ping.
Task<CommandResult> CloudinaryBackend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Connecting to Cloudinary\u2026");
  auto ping = api_request("GET", "/ping");
  if (!ping) co_return CommandResult::NotConnected;
  auto reply = co_await cloud_send_checked(ctx, std::move(*ping));
  if (!reply) co_return reply.error();
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

std::vector<QueryPair> CloudinaryBackend::sign(std::vector<QueryPair> params) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(cloud_now().time_since_epoch());
  return cloudinary_sign_params(std::move(params), api_key_, api_secret_, now.count());
}

Task<CloudResult<std::vector<json>>> CloudinaryBackend::fetch_all(const CommandContext& ctx,
                                                                  std::string path,
                                                                  std::vector<QueryPair> query,
                                                                  std::string member) {
  auto pages = co_await cloud_fetch_pages<json>(
      ctx, [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<json>>> {
        std::vector<QueryPair> pairs = query;
        pairs.emplace_back("max_results", "500");
        if (cursor) pairs.emplace_back("next_cursor", *cursor);
        auto get = api_request("GET", fmt::format("{}?{}", path, join_query_pairs(pairs)));
        if (!get) {
          cloud_log_error(ctx, "Not connected.");
          co_return std::unexpected(CommandResult::NotConnected);
        }
        auto reply = co_await cloud_send_checked(ctx, std::move(*get));
        if (!reply) co_return std::unexpected(reply.error());
        auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
        if (!parsed) co_return std::unexpected(parsed.error());
        co_return cloudinary_read_listing(*parsed, member.c_str());
      });
  if (!pages) co_return std::unexpected(pages.error());
  co_return std::move(*pages);
}

Task<CloudResult<std::vector<std::string>>> CloudinaryBackend::list_subfolders(
    const CommandContext& ctx, const std::string& folder) {
  const std::string path = folder.empty() ? "/folders" : "/folders/" + encoded_pieces(folder);
  auto items = co_await fetch_all(ctx, path, {}, "folders");
  if (!items) co_return std::unexpected(items.error());
  std::vector<std::string> names;
  for (const json& item : *items) {
    if (auto name = json_text_member(item, "name")) names.push_back(std::move(*name));
  }
  co_return names;
}

Task<CloudResult<std::vector<json>>> CloudinaryBackend::list_resources(const CommandContext& ctx,
                                                                       const std::string& folder) {
  std::vector<QueryPair> query = {{"asset_folder", folder}};
  co_return co_await fetch_all(ctx, "/resources/by_asset_folder", std::move(query), "resources");
}

std::optional<std::string> CloudinaryBackend::delivery_address(const CommandContext& ctx,
                                                               const json& asset) const {
  auto url = json_text_member(asset, "secure_url");
  if (url) {
    const auto parsed = boost::urls::parse_absolute_uri(*url);
    if (parsed && parsed->scheme() == "https") return url;
  }
  cloud_log_error(ctx, "The asset has no secure delivery address");
  return std::nullopt;
}

std::optional<std::uint64_t> CloudinaryBackend::asset_size(const json& asset) const {
  return cloud_json_size_member(asset, "bytes");
}

// A folder name the interface gives twice is listed once.
Task<CloudResult<std::vector<DirEntry>>> CloudinaryBackend::list_folder_entries(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto names = co_await list_subfolders(ctx, folder_text(folder));
  if (!names) co_return std::unexpected(names.error());
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> seen;
  for (auto& name : *names) {
    if (!seen.insert(name).second) continue;
    entries.push_back(cloud_folder_entry(std::move(name), std::nullopt));
  }
  co_return entries;
}

std::optional<DirEntry> CloudinaryBackend::asset_entry(const json& resource) const {
  return cloudinary_asset_entry(resource);
}

Task<CommandResult> CloudinaryBackend::send_asset(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::string folder = folder_text(request.remote_dir);
  // A failed lookup uploads as a new asset, whose public id is the same for the same name.
  std::optional<json> existing;
  if (!listing_shows_name_free(request)) {
    if (auto found = co_await lookup(ctx, request.remote_dir, request.remote_name)) {
      existing = std::move(*found);
    }
  }
  const std::string resource_type =
      existing ? text_or(*existing, "resource_type", "auto") : std::string("auto");
  const std::string public_id =
      existing
          ? text_or(*existing, "public_id", cloudinary_new_public_id(folder, request.remote_name))
          : cloudinary_new_public_id(folder, request.remote_name);
  const std::vector<QueryPair> fields = sign({
      {"asset_folder", folder},
      {"display_name", cloudinary_display_name(request.remote_name)},
      {"public_id", public_id},
      {"overwrite", "true"},
      {"invalidate", existing ? "true" : ""},
      {"upload_preset", upload_preset_},
  });
  const std::string address =
      fmt::format("{}/{}/upload", base_, core::percent_encode_component(resource_type));
  const MultipartBody form =
      build_multipart(fields, MultipartFile{"file", request.remote_name}, MultipartNames::Strip);
  // The boundary's random digits name the upload across its chunks.
  const std::string upload_id =
      form.content_type.substr(form.content_type.find("boundary=quillon") + 16);
  const Bytes tail(form.tail.begin(), form.tail.end());
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = size <= kChunkSize ? size : std::min(kChunkSize, size - offset);
    auto body = co_await cloud_open_upload_file(form.head, tail, ctx, local.path, offset, length);
    if (!body) co_return body.error();
    const HttpClientPtr& client = http_client();
    if (!client) {
      cloud_log_error(ctx, "Not connected.");
      co_return CommandResult::NotConnected;
    }
    HttpRequest post = client->post(address);
    // The form carries the request's signature.
    post.header("Content-Type", form.content_type).mark_secret();
    if (size > kChunkSize) {
      post.header("X-Unique-Upload-Id", upload_id)
          .header("Content-Range",
                  fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
    post.body_stream(std::move(*body), form.head.size() + length + form.tail.size());
    auto reply = co_await cloud_send_request(ctx, std::move(post));
    if (!reply) co_return reply.error();
    if (reply->status() < 200 || reply->status() > 299) {
      co_return co_await report_upload_failure(ctx, std::move(*reply));
    }
    offset += length;
  }
  co_return CommandResult::Ok;
}

// The library's requests: asset folders of the administration interface, resources destroyed
// through the signed upload interface, downloads from the resource's https delivery address.
Task<CloudResult<std::vector<json>>> CloudinaryBackend::list_assets(
    const CommandContext& ctx, const core::ServerPath& folder) {
  co_return co_await list_resources(ctx, folder_text(folder));
}

std::string CloudinaryBackend::asset_name(const json& asset) const {
  return cloudinary_resource_name(asset);
}

Task<CloudResult<bool>> CloudinaryBackend::holds_folders(const CommandContext& ctx,
                                                         const core::ServerPath& folder) {
  auto folders = co_await list_subfolders(ctx, folder_text(folder));
  if (!folders) co_return std::unexpected(folders.error());
  co_return !folders->empty();
}

Task<CloudResult<std::string>> CloudinaryBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem&) {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = path;
  const CommandResult made =
      co_await send_admin(ctx, std::string("POST"), "/folders/" + encoded_folder_path(folder), {});
  if (made != CommandResult::Ok) co_return std::unexpected(made);
  co_return std::string();
}

Task<CommandResult> CloudinaryBackend::remove_empty_folder(const CommandContext& ctx,
                                                           const core::ServerPath& folder) {
  co_return co_await send_admin(ctx, std::string("DELETE"),
                                "/folders/" + encoded_folder_path(folder), {});
}

Task<CommandResult> CloudinaryBackend::delete_asset(const CommandContext& ctx, const json& asset,
                                                    const std::string& name) {
  const std::string type = text_or(asset, "resource_type", "image");
  const std::vector<QueryPair> fields = sign({
      {"public_id", text_or(asset, "public_id", "")},
      {"type", text_or(asset, "type", "upload")},
      {"invalidate", "true"},
  });
  auto client = connected_client(ctx);
  if (!client) co_return client.error();
  HttpRequest post =
      (*client)->post(fmt::format("{}/{}/destroy", base_, core::percent_encode_component(type)));
  post.body(join_query_pairs(fields), "application/x-www-form-urlencoded").mark_secret();
  auto reply = co_await cloud_send_checked(ctx, std::move(post));
  if (!reply) co_return reply.error();
  auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!parsed) co_return parsed.error();
  const auto outcome = json_text_member(*parsed, "result");
  if (outcome == "ok") co_return CommandResult::Ok;
  cloud_log_error(
      ctx, fmt::format("Cloudinary didn't delete {}: {}", name, outcome.value_or("unknown reply")));
  co_return CommandResult::Failed;
}

// A new display name and asset folder for the resource, which keeps its public id.
Task<CommandResult> CloudinaryBackend::rename_item(const CommandContext& ctx,
                                                   const core::ServerPath& from_dir,
                                                   std::string_view from_name,
                                                   const core::ServerPath& to_dir,
                                                   std::string_view to_name) {
  auto resource = co_await asset_to_rename(ctx, from_dir, from_name,
                                           "Cloudinary can only rename files, not folders");
  if (!resource) co_return resource.error();
  const std::vector<std::string> target = {std::string(to_name)};
  const CommandResult free = co_await names_are_free(ctx, to_dir, target);
  if (free != CommandResult::Ok) co_return free;
  const std::string type = text_or(*resource, "resource_type", "image");
  const std::string delivery = text_or(*resource, "type", "upload");
  const std::string public_id = text_or(*resource, "public_id", "");
  send_log(ctx, LogKind::Status, fmt::format("Renaming {} to {}", from_name, to_name));
  std::string address =
      fmt::format("/resources/{}/{}/{}", core::percent_encode_component(type),
                  core::percent_encode_component(delivery), encoded_pieces(public_id));
  const std::vector<QueryPair> form = {{"display_name", cloudinary_display_name(to_name)},
                                       {"asset_folder", folder_text(to_dir)}};
  co_return co_await send_admin(ctx, std::string("POST"), std::move(address),
                                join_query_pairs(form));
}

Task<CommandResult> CloudinaryBackend::send_admin(const CommandContext& ctx, std::string method,
                                                  std::string path,
                                                  std::optional<std::string> form) {
  auto call = api_request(std::move(method), path);
  if (!call) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  if (form) call->body(*form, "application/x-www-form-urlencoded");
  auto reply = co_await cloud_send_checked(ctx, std::move(*call));
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::cloudinary
