#include "engine/cloud/sia/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::sia {

namespace {

constexpr std::uint16_t kDefaultPort = 9980;
constexpr unsigned kPageSize = 1000;

// Dotted decimal with four parts of at most 255, the first 127.
bool is_loopback_ipv4(std::string_view host) {
  unsigned parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool sia_is_local_address(std::string_view address) {
  address = core::trim_unicode_whitespace(address);
  address = address.substr(0, address.find('/'));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);
  }
  if (address.starts_with('[')) {
    return address == "[::1]" || address.starts_with("[::1]:");
  }
  const std::string_view host = address.substr(0, address.find(':'));
  return core::ascii_iequals(host, "localhost") || is_loopback_ipv4(host);
}

std::string sia_join_path(const std::vector<std::string>& segments,
                          std::optional<std::string_view> name) {
  std::string key = "/";
  for (const auto& segment : segments) key += segment + "/";
  if (name) {
    key += *name;
    key += '/';
  }
  return key;
}

std::string sia_file_key(const std::vector<std::string>& segments, std::string_view name) {
  return sia_join_path(segments) + std::string(name);
}

std::string sia_object_url(std::string_view bucket, std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  return fmt::format("worker/object/{}?bucket={}", core::percent_encode_component(key),
                     core::percent_encode_component(bucket));
}

std::optional<DirEntry> sia_object_to_entry(const json& object, std::string_view prefix) {
  if (!object.is_object()) return std::nullopt;
  const auto key = object.find("key");
  if (key == object.end() || !key->is_string()) return std::nullopt;
  const std::string& text = key->get_ref<const std::string&>();
  if (!text.starts_with(prefix) || text.size() <= prefix.size()) return std::nullopt;
  std::string_view name = std::string_view(text).substr(prefix.size());
  DirEntry entry;
  if (name.ends_with('/')) {
    entry.is_dir = true;
    name.remove_suffix(1);
  }
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  entry.name = std::string(name);
  if (entry.is_dir) return entry;
  if (const auto size = object.find("size");
      size != object.end() && (size->is_number_unsigned() ||
                               (size->is_number_integer() && size->get<std::int64_t>() >= 0))) {
    entry.size = size->get<std::uint64_t>();
  }
  if (const auto modified = object.find("modTime");
      modified != object.end() && modified->is_string()) {
    entry.mtime = parse_cloud_timestamp(modified->get_ref<const std::string&>());
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

std::optional<HttpRequest> SiaBackend::request(std::string_view method,
                                               std::string_view path) const {
  const HttpClientPtr& client = http_client();
  if (!client || !base_url_) return std::nullopt;
  HttpRequest out = client->request(std::string(method), fmt::format("{}api/{}", *base_url_, path));
  out.basic_auth("", api_password_);
  return out;
}

// The node's address (plain HTTP only to this computer), the API password and the bucket.
Task<CommandResult> SiaBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  api_password_.clear();
  bucket_.clear();
  base_url_.reset();
  // Only this computer is spoken to in plain HTTP unless the address asks for it: the API
  // password must not cross the network unencrypted.
  const bool local = sia_is_local_address(server.host);
  core::Server with_port = server;
  if (with_port.port == 0) with_port.port = kDefaultPort;
  auto base = parse_http_base_url(with_port, local ? "http" : "https");
  if (!base) {
    cloud_log_error(ctx, base.error());
    co_return CommandResult::FailedFinal;
  }
  cloud_log_opening(ctx, cloud_loggable_url(*base));
  if (credentials().password.empty()) {
    cloud_log_error(ctx, "Enter the renterd API password.");
    co_return CommandResult::FailedFinal;
  }
  base_url_ = std::move(*base);
  api_password_ = credentials().password;
  bucket_ = setting("bucket");
  if (bucket_.empty()) bucket_ = "default";
  co_return CommandResult::Ok;
}

std::expected<HttpClientPtr, std::string> SiaBackend::build_client(const CommandContext& ctx) {
  return build_index_http_client(*ctx.options, site());
}

// Reads the node's state and checks that the bucket exists.
Task<CommandResult> SiaBackend::sign_in(const CommandContext& ctx) {
  auto state_request = request("GET", "bus/state");
  auto state = co_await cloud_send_request(ctx, std::move(*state_request));
  if (!state) co_return state.error();
  if (state->status() == 401) {
    cloud_log_error(ctx, "renterd refused the API password. Check it and try again.");
    co_return CommandResult::FailedFinal;
  }
  auto checked = co_await cloud_check_status(std::move(*state), ctx);
  if (!checked) co_return checked.error();
  auto reply = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!reply) co_return reply.error();
  if (reply->is_object()) {
    if (const auto version = reply->find("version");
        version != reply->end() && version->is_string()) {
      send_log(ctx, LogKind::Status,
               fmt::format("Connected to renterd {}", version->get_ref<const std::string&>()));
    }
  }
  auto bucket_request = request("GET", "bus/bucket/" + core::percent_encode_component(bucket_));
  auto bucket = co_await cloud_send_request(ctx, std::move(*bucket_request));
  if (!bucket) co_return bucket.error();
  if (bucket->status() == 404) {
    cloud_log_error(ctx, fmt::format("renterd has no bucket called {}. Create it first or pick "
                                     "another in the site settings.",
                                     bucket_));
    co_return CommandResult::FailedFinal;
  }
  auto found = co_await cloud_check_status(std::move(*bucket), ctx);
  co_return found ? CommandResult::Ok : found.error();
}

Task<CloudResult<std::vector<json>>> SiaBackend::list_objects(const CommandContext& ctx,
                                                              const std::string& key,
                                                              unsigned limit, bool paging) {
  std::string_view folder = key;
  while (folder.starts_with('/')) folder.remove_prefix(1);
  std::function<Task<CloudResult<Page<json>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& marker) -> Task<CloudResult<Page<json>>> {
    auto get =
        request("GET", fmt::format("bus/objects/{}?bucket={}&delimiter=%2F&limit={}&marker={}",
                                   core::percent_encode_component(folder),
                                   core::percent_encode_component(bucket_), limit,
                                   core::percent_encode_component(marker.value_or(""))));
    if (!get) co_return std::unexpected(CommandResult::NotConnected);
    auto reply = co_await cloud_send_checked(ctx, std::move(*get));
    if (!reply) co_return std::unexpected(reply.error());
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!value) co_return std::unexpected(value.error());
    Page<json> page;
    if (!value->is_object()) co_return page;
    if (const auto found = value->find("objects"); found != value->end() && found->is_array()) {
      for (auto& object : *found) page.items.push_back(std::move(object));
    }
    const auto more = value->find("hasMore");
    const auto next = value->find("nextMarker");
    const bool has_more = more != value->end() && more->is_boolean() && more->get<bool>();
    if (paging && has_more) {
      if (next == value->end() || !next->is_string() ||
          next->get_ref<const std::string&>().empty()) {
        co_return std::unexpected(cloud_listing_without_marker(ctx));
      }
      page.next = next->get<std::string>();
    }
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<json>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(pages.error());
  co_return std::move(*pages);
}

Task<CloudResult<std::vector<DirEntry>>> SiaBackend::list_folder(const CommandContext& ctx,
                                                                 const core::ServerPath& folder) {
  const std::string key = sia_join_path(folder.segments);
  auto objects = co_await list_objects(ctx, key, kPageSize, true);
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<DirEntry> entries;
  for (const auto& object : *objects) {
    if (auto entry = sia_object_to_entry(object, key)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

Task<CloudResult<std::string>> SiaBackend::make_folder(const CommandContext& ctx,
                                                       const std::vector<std::string>& path,
                                                       const CachedItem&) {
  const std::vector<std::string> levels(path.begin(), path.end() - 1);
  auto put = request("PUT", sia_object_url(bucket_, sia_join_path(levels, path.back())));
  if (!put) co_return std::unexpected(CommandResult::NotConnected);
  put->body(std::string_view());
  auto reply = co_await cloud_send_checked(ctx, std::move(*put));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::string();
}

// A file is its object (404: "{key} not found"); a folder goes with its prefix.
Task<CloudResult<void>> SiaBackend::remove_path(const CommandContext& ctx,
                                                const std::vector<std::string>& path,
                                                PathKind kind) {
  const std::vector<std::string> above(path.begin(), path.end() - 1);
  if (kind == PathKind::Folder) {
    auto post = request("POST", "bus/objects/remove");
    if (!post) co_return std::unexpected(CommandResult::NotConnected);
    post->body(json{{"bucket", bucket_}, {"prefix", sia_join_path(path)}}.dump(),
               "application/json");
    auto reply = co_await cloud_send_checked(ctx, std::move(*post));
    if (!reply) co_return std::unexpected(reply.error());
    co_return CloudResult<void>{};
  }
  const std::string key = sia_file_key(above, path.back());
  auto del = request("DELETE", sia_object_url(bucket_, key));
  if (!del) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_request(ctx, std::move(*del));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) {
    cloud_log_error(ctx, fmt::format("{} not found", key));
    co_return std::unexpected(CommandResult::Failed);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return CloudResult<void>{};
}

// Whether anything but the folder's own marker lies below its key.
Task<CloudResult<bool>> SiaBackend::path_holds_entries(const CommandContext& ctx,
                                                       const core::ServerPath& folder) {
  const std::string key = sia_join_path(folder.segments);
  auto objects = co_await list_objects(ctx, key, 2, false);
  if (!objects) co_return std::unexpected(objects.error());
  co_return std::ranges::any_of(*objects, [&](const json& object) {
    const auto found = object.is_object() ? object.find("key") : object.end();
    return !object.is_object() || found == object.end() || *found != key;
  });
}

Task<CloudResult<HttpReply>> SiaBackend::send_rename(const CommandContext& ctx,
                                                     const std::string& from, const std::string& to,
                                                     std::string_view mode) {
  auto post = request("POST", "bus/objects/rename");
  if (!post) co_return std::unexpected(CommandResult::NotConnected);
  // "force" stays false: renterd then refuses to replace an object that has the new key.
  const json body = {{"bucket", bucket_},
                     {"force", false},
                     {"from", from},
                     {"mode", std::string(mode)},
                     {"to", to}};
  post->body(body.dump(), "application/json");
  co_return co_await cloud_send_request(ctx, std::move(*post));
}

Task<CommandResult> SiaBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                     std::string_view from_name, const core::ServerPath& to_dir,
                                     std::string_view to_name) {
  const std::string to = core::server_path_format_file(to_dir, to_name);
  auto reply = co_await send_rename(ctx, sia_file_key(from_dir.segments, from_name),
                                    sia_file_key(to_dir.segments, to_name), "single");
  if (!reply) co_return reply.error();
  if (reply->status() == 404) {
    *reply = HttpReply();
    reply = co_await send_rename(ctx, sia_join_path(from_dir.segments, from_name),
                                 sia_join_path(to_dir.segments, to_name), "multi");
    if (!reply) co_return reply.error();
  }
  // renterd refuses to replace an object of the new key.
  if (reply->status() == 409) {
    co_return cloud_refuse_taken(ctx, to);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

Task<CommandResult> SiaBackend::prepare_download(const CommandContext&,
                                                 const TransferRequest& request,
                                                 CloudDownload& download) {
  auto get = this->request("GET", sia_object_url(bucket_, sia_file_key(request.remote_dir.segments,
                                                                       request.remote_name)));
  if (!get) co_return CommandResult::NotConnected;
  httpindex_plan_download(std::move(*get), download);
  co_return CommandResult::Ok;
}

Task<CommandResult> SiaBackend::send_file(const CommandContext& ctx, const TransferRequest& request,
                                          const LocalFileMetadata& local) {
  auto source = co_await cloud_open_upload_source(ctx, local.path.string(), 0, local.size);
  if (!source) co_return source.error();
  auto put = this->request("PUT", sia_object_url(bucket_, sia_file_key(request.remote_dir.segments,
                                                                       request.remote_name)));
  if (!put) co_return CommandResult::NotConnected;
  put->body_stream(std::move(*source), local.size);
  auto reply = co_await cloud_send_checked(ctx, std::move(*put));
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::sia
