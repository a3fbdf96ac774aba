#include "engine/cloud/cloudinary/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/cloudinary/names.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/resumable_download.hpp"

namespace quillon::engine::cloud::cloudinary {

using core::LogKind;
using nlohmann::json;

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

const CloudService kCloudinaryService{
    .protocol = core::kProtocolCloudinary,
    .make_backend = [] -> BackendPtr { return std::make_unique<CloudinaryBackend>(); },
    .capabilities = {.server_move = true},
    .no_permissions = "Cloudinary has no file permissions to change",
    .no_raw_commands = "This server type can't do that",
};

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
  const std::string api = host.find("://") != std::string_view::npos
                              ? std::string(host)
                              : fmt::format("https://{}", host);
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
          co_return std::unexpected(CloudErrorKind::NotConnected);
        }
        auto reply = co_await cloud_send_checked(ctx, std::move(*get));
        if (!reply) co_return std::unexpected(reply.error());
        auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
        if (!parsed) co_return std::unexpected(parsed.error());
        Page<json> page;
        if (const json* items = json_member(*parsed, member.c_str()); items && items->is_array()) {
          page.items.assign(items->begin(), items->end());
        }
        if (auto next = json_text_member(*parsed, "next_cursor"); next && !next->empty()) {
          page.next = std::move(*next);
        }
        co_return page;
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

Task<CloudResult<std::optional<json>>> CloudinaryBackend::lookup(const CommandContext& ctx,
                                                                 const core::ServerPath& folder,
                                                                 std::string_view name) {
  auto resources = co_await list_resources(ctx, folder_text(folder));
  if (!resources) co_return std::unexpected(resources.error());
  for (json& resource : *resources) {
    if (cloudinary_resource_name(resource) == name) co_return std::move(resource);
  }
  co_return std::nullopt;
}

Task<CloudResult<json>> CloudinaryBackend::find_resource(const CommandContext& ctx,
                                                         const core::ServerPath& folder,
                                                         std::string_view name) {
  auto found = co_await lookup(ctx, folder, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    cloud_log_error(ctx, fmt::format("{} wasn't found", name));
    co_return std::unexpected(CloudErrorKind::Error);
  }
  co_return std::move(**found);
}

Task<ListResult> CloudinaryBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                         std::string_view text, bool, bool, bool) {
  auto folder = cloud_resolve_listing_folder(ctx, path, text);
  if (!folder) co_return std::unexpected(folder.error());
  send_log(ctx, LogKind::Status,
           fmt::format("Listing {}\u2026", core::server_path_display(*folder)));
  DirListing listing = dir_listing_new(*folder);
  const std::string where = folder_text(*folder);
  auto folders = co_await list_subfolders(ctx, where);
  if (!folders) co_return std::unexpected(drop_client_when_busy(folders.error()));
  std::unordered_set<std::string> seen;
  for (auto& name : *folders) {
    if (!seen.insert(name).second) continue;
    listing.entries.push_back(cloud_folder_entry(std::move(name), std::nullopt));
  }
  auto resources = co_await list_resources(ctx, where);
  if (!resources) co_return std::unexpected(drop_client_when_busy(resources.error()));
  for (const json& resource : *resources) {
    DirEntry entry;
    entry.name = cloudinary_resource_name(resource);
    entry.size = json_count_member(resource, "bytes");
    if (auto created = json_text_member(resource, "created_at")) {
      if (auto time = parse_cloud_timestamp(*created)) {
        entry.mtime = std::chrono::time_point_cast<std::chrono::seconds>(*time);
        entry.mtime_precision = kTimePrecisionSecond;
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  listing.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  drop_unusable_entries(ctx, listing.entries);
  set_listed_path(*folder);
  co_return listing;
}

Task<CommandResult> CloudinaryBackend::download(const CommandContext& ctx,
                                                const TransferRequest& request) {
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}", request.remote_name));
  auto resource = co_await find_resource(ctx, request.remote_dir, request.remote_name);
  if (!resource) co_return drop_client_when_busy(resource.error());
  const auto url = json_text_member(*resource, "secure_url");
  bool secure = false;
  if (url) {
    const auto parsed = boost::urls::parse_absolute_uri(*url);
    secure = parsed && parsed->scheme() == "https";
  }
  if (!secure) {
    cloud_log_error(ctx, "The asset has no secure delivery address");
    co_return CommandResult::Failed;
  }
  const HttpClientPtr& client = http_client();
  if (!client) {
    cloud_log_error(ctx, "Not connected.");
    co_return CommandResult::NotConnected;
  }
  CloudDownload plan = cloud_download_for(request);
  if (!plan.size) plan.size = json_count_member(*resource, "bytes");
  auto done = co_await httpindex_download_url(ctx, client->get(*url), std::move(plan));
  co_return drop_client_when_busy(cloud_download_result(ctx, done));
}

Task<CommandResult> CloudinaryBackend::upload(const CommandContext& ctx,
                                              const TransferRequest& request) {
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  auto local = co_await cloud_upload_file_metadata(ctx, request.local_path);
  if (!local) co_return local.error();
  const std::uint64_t size = local->size;
  if (size == 0) {
    cloud_log_error(ctx, "Cloudinary can't store empty files");
    co_return CommandResult::Failed;
  }
  const std::string folder = folder_text(request.remote_dir);
  // A failed lookup uploads as a new asset, whose public id is the same for the same name.
  std::optional<json> existing;
  if (auto found = co_await lookup(ctx, request.remote_dir, request.remote_name)) {
    existing = std::move(*found);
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
    auto body =
        co_await cloud_open_upload_file(form.head, tail, ctx, request.local_path, offset, length);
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
    if (!reply) co_return drop_client_when_busy(reply.error());
    if (reply->status() < 200 || reply->status() > 299) {
      co_return drop_client_when_busy(co_await report_upload_failure(ctx, std::move(*reply)));
    }
    offset += length;
  }
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<CommandResult> CloudinaryBackend::mkdir(const CommandContext& ctx,
                                             const core::ServerPath& path) {
  if (path.segments.empty()) co_return CommandResult::Ok;
  co_return co_await send_admin(ctx, std::string("POST"), "/folders/" + encoded_folder_path(path),
                                {});
}

Task<CommandResult> CloudinaryBackend::rmdir(const CommandContext& ctx,
                                             const core::ServerPath& parent,
                                             std::string_view name) {
  auto folder = core::server_path_change(parent, name);
  if (!folder) {
    cloud_log_error(ctx, fmt::format("Invalid folder path: {}", name));
    co_return CommandResult::Failed;
  }
  if (folder->segments.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed");
    co_return CommandResult::Failed;
  }
  const std::string where = folder_text(*folder);
  auto folders = co_await list_subfolders(ctx, where);
  auto resources = co_await list_resources(ctx, where);
  if (!folders) co_return drop_client_when_busy(folders.error());
  if (!resources) co_return drop_client_when_busy(resources.error());
  if (!folders->empty() || !resources->empty()) {
    cloud_log_error(ctx, fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
    co_return CommandResult::Failed;
  }
  co_return co_await send_admin(ctx, std::string("DELETE"),
                                "/folders/" + encoded_folder_path(*folder), {});
}

Task<CommandResult> CloudinaryBackend::delete_files(const CommandContext& ctx,
                                                    const core::ServerPath& directory,
                                                    const std::vector<std::string>& names) {
  // The folder is listed once for all the names.
  std::optional<std::vector<json>> listed;
  const CommandResult result =
      co_await cloud_delete_each(ctx, names, [&](const std::string& name) -> Task<CommandResult> {
        if (!listed) {
          auto resources = co_await list_resources(ctx, folder_text(directory));
          if (!resources) co_return resources.error();
          listed = std::move(*resources);
        }
        const auto resource = std::find_if(listed->begin(), listed->end(), [&](const json& r) {
          return cloudinary_resource_name(r) == name;
        });
        if (resource == listed->end()) {
          cloud_log_error(ctx, fmt::format("{} wasn't found", name));
          co_return CommandResult::Failed;
        }
        const std::string type = text_or(*resource, "resource_type", "image");
        const std::vector<QueryPair> fields = sign({
            {"public_id", text_or(*resource, "public_id", "")},
            {"type", text_or(*resource, "type", "upload")},
            {"invalidate", "true"},
        });
        const HttpClientPtr& client = http_client();
        if (!client) {
          cloud_log_error(ctx, "Not connected.");
          co_return CommandResult::NotConnected;
        }
        HttpRequest post =
            client->post(fmt::format("{}/{}/destroy", base_, core::percent_encode_component(type)));
        post.body(join_query_pairs(fields), "application/x-www-form-urlencoded").mark_secret();
        auto reply = co_await cloud_send_checked(ctx, std::move(post));
        if (!reply) co_return reply.error();
        auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
        if (!parsed) co_return parsed.error();
        const auto outcome = json_text_member(*parsed, "result");
        if (outcome == "ok") co_return CommandResult::Ok;
        cloud_log_error(ctx, fmt::format("Cloudinary didn't delete {}: {}", name,
                                         outcome.value_or("unknown reply")));
        co_return CommandResult::Failed;
      });
  co_return drop_client_when_busy(result);
}

Task<CommandResult> CloudinaryBackend::rename_item(const CommandContext& ctx,
                                                   const core::ServerPath& from_dir,
                                                   std::string_view from_name,
                                                   const core::ServerPath& to_dir,
                                                   std::string_view to_name) {
  auto resource = co_await find_resource(ctx, from_dir, from_name);
  if (!resource) {
    if (resource.error() != CloudErrorKind::Error)
      co_return drop_client_when_busy(resource.error());
    cloud_log_error(ctx, "Cloudinary can only rename files, not folders");
    co_return CommandResult::Unsupported;
  }
  // The service would give a second asset the same shown name: refused instead.
  auto taken = co_await lookup(ctx, to_dir, to_name);
  if (!taken) co_return drop_client_when_busy(taken.error());
  if (*taken) {
    cloud_log_error(ctx, fmt::format("{} already exists.", to_name));
    co_return CommandResult::Failed;
  }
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
  co_return reply ? CommandResult::Ok : drop_client_when_busy(reply.error());
}

}  // namespace quillon::engine::cloud::cloudinary
