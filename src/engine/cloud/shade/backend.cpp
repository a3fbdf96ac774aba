// The Shade backend's connection (the base URLs, the sign-in token and its renewal), its
// file-system requests, the listing and the folder and file operations.
#include "engine/cloud/shade/backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::shade {

using core::percent_encode_component;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinPart = 5 * kMiB;
constexpr std::uint64_t kMaxPart = 5 * 1024 * kMiB;
constexpr std::uint64_t kMaxParts = 10000;
// A token is renewed this long before it ends.
constexpr std::int64_t kRenewAhead = 120;
// The life given to a token that names no end.
constexpr std::int64_t kAssumedLife = 180;

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(cloud_now()).time_since_epoch().count();
}

// A JSON number as whole seconds: a fraction cut toward zero, the 64-bit limits kept.
std::optional<std::int64_t> whole_number(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  if (std::isnan(number)) return std::nullopt;
  return cloud_cut_to_int64(number);
}

}  // namespace

ShadeBaseUrls shade_base_urls(std::string_view host, std::uint16_t port, const ShadeHosts& hosts) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (!cloud_names_scheme(text) && (text.empty() || core::ascii_iequals(text, hosts.fs))) {
    return {"https://" + hosts.fs, "https://" + hosts.api};
  }
  const std::string url = cloud_site_base_url(text, port);
  return {url, url};
}

std::optional<std::int64_t> shade_token_expiry(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const core::Base64Decoding how{core::Base64Alphabet::UrlSafe, core::Base64Padding::Forbidden};
  const auto bytes = core::base64_decode(payload, how);
  if (!bytes) return std::nullopt;
  const json claims = cloud_json_or_null(*bytes);
  const json* exp = json_member(claims, "exp");
  if (!exp) return std::nullopt;
  return whole_number(*exp);
}

std::uint64_t shade_part_size(std::uint64_t setting, std::uint64_t file_size) {
  const std::uint64_t held = std::clamp(setting, kMinPart, kMaxPart);
  const std::uint64_t fitting = file_size / kMaxParts + (file_size % kMaxParts != 0 ? 1 : 0);
  return std::max(held, fitting);
}

std::string shade_path_text(const std::vector<std::string>& segments,
                            std::optional<std::string_view> name) {
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (name) {
    if (!out.empty()) out += '/';
    out += *name;
  }
  return out;
}

namespace {

// The members of a listing element the reader takes, in this order.
enum ShadeField : std::size_t { kDraft, kPath, kType, kSize, kMtime };
constexpr std::string_view kEntryFields[] = {"draft", "path", "type", "size", "mtime"};

std::optional<CloudListItem> shade_read_item(std::span<const JsonScalar> f,
                                             std::string_view folder) {
  if (f[kDraft].is_true()) return std::nullopt;
  auto path = f[kPath].as_text();
  if (!path) return std::nullopt;
  // The name is what the path holds below the listed folder: a name with a slash in it stays
  // whole, for the listing's name check to drop, rather than standing for its last part.
  std::string_view name = *path;
  while (name.ends_with('/')) name.remove_suffix(1);
  while (name.starts_with('/')) name.remove_prefix(1);
  while (folder.starts_with('/')) folder.remove_prefix(1);
  if (folder.empty()) {
  } else if (name.starts_with(folder) && name.substr(folder.size()).starts_with('/')) {
    name = name.substr(folder.size() + 1);
  } else if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  CloudListItem item;
  item.name = std::string(name);
  const auto type = f[kType].as_text();
  if (type == "tree") {
    item.is_dir = true;
  } else if (type == "file") {
    item.size = cloud_json_size(f[kSize]);
  } else {
    return std::nullopt;
  }
  if (const auto mtime = f[kMtime].as_int64()) item.modified = cloud_time_from_epoch_millis(*mtime);
  return item;
}

}  // namespace

std::expected<ShadeListing, std::string> shade_read_listing(std::string& text,
                                                            std::string_view folder) {
  auto read = cloud_read_json_records(text, "", kEntryFields);
  if (!read) return std::unexpected(std::move(read.error()));
  ShadeListing listing;
  listing.array = read->array();
  listing.elements = read->size();
  cloud_take_records(*read, listing.items, [folder](auto f) { return shade_read_item(f, folder); });
  return listing;
}

std::vector<std::pair<std::string, std::string>> shade_part_headers(const json& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) continue;
    if (core::ascii_iequals(name, "Content-Length") || core::ascii_iequals(name, "Host") ||
        core::ascii_iequals(name, "Transfer-Encoding")) {
      continue;
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

Task<CommandResult> ShadeBackend::configure(const CommandContext& ctx) {
  drive_id_ = setting("drive_id");
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().password));
  if (drive_id_.empty() || api_key_.empty()) {
    cloud_log_error(ctx,
                    "Enter the drive ID and paste your Shade API key into the password field.");
    co_return CommandResult::FailedFinal;
  }
  urls_ = shade_base_urls(site().host, site().port, hosts_);
  token_.clear();
  cloud_log_opening(ctx, cloud_split_address(urls_.fs).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> ShadeBackend::sign_in(const CommandContext& ctx) {
  auto token = co_await ensure_token(ctx, true);
  if (!token) co_return token.error();
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

void ShadeBackend::authorize(HttpRequest& request) const {
  if (!token_.empty()) request.bearer_auth(token_);
}

Task<CloudResult<void>> ShadeBackend::renew_sign_in(const CommandContext& ctx) {
  co_return co_await ensure_token(ctx, true);
}

Task<CloudResult<void>> ShadeBackend::ensure_token(const CommandContext& ctx, bool force) {
  if (!force && !token_.empty() && now_seconds() < token_expiry_ - kRenewAhead) {
    co_return CloudResult<void>{};
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->get(fmt::format("{}/workspaces/drives/{}/shade-fs-token", urls_.api,
                                                percent_encode_component(drive_id_)));
  // The key goes alone, without a scheme word.
  request.sensitive_header("Authorization", api_key_);
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  if (status == 401 || status == 403 || status == 404) {
    (void)co_await cloud_read_body(std::move(*reply), ctx);
    cloud_log_error(
        ctx, "Shade didn't accept the API key for this drive. Check the drive ID and the API key.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto body = co_await cloud_read_body(std::move(*checked), ctx);
  if (!body) co_return std::unexpected(body.error());
  std::string token(core::trim_unicode_whitespace(*body));
  const auto expiry = shade_token_expiry(token);
  if (!expiry) {
    cloud_log_error(ctx, "Shade sent a sign-in token that can't be read.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  token_ = std::move(token);
  token_expiry_ = *expiry < 1 ? now_seconds() + kAssumedLife : *expiry;
  co_return CloudResult<void>{};
}

std::string ShadeBackend::fs_url(std::string_view api_path) const {
  return fmt::format("{}/{}/{}", urls_.fs, percent_encode_component(drive_id_), api_path);
}

Task<CloudResult<HttpReply>> ShadeBackend::shade_request(const CommandContext& ctx,
                                                         std::string method, std::string api_path,
                                                         const json* body) {
  const std::string url = fs_url(api_path);
  const std::optional<std::string> text = body ? std::optional(body->dump()) : std::nullopt;
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto token = co_await ensure_token(ctx, false);
    if (!token) co_return std::unexpected(token.error());
    HttpRequest request = client->request(method, url);
    if (text) request.body(*text, "application/json");
    co_return std::move(request);
  };
  co_return co_await send_authorized(ctx, build);
}

Task<CloudResult<HttpReply>> ShadeBackend::shade_request_checked(const CommandContext& ctx,
                                                                 std::string method,
                                                                 std::string api_path,
                                                                 const json* body) {
  auto reply = co_await shade_request(ctx, std::move(method), std::move(api_path), body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

Task<CloudResult<ShadeListing>> ShadeBackend::list_folder(const CommandContext& ctx,
                                                          std::string path) {
  auto reply =
      co_await shade_request(ctx, "GET", "fs/listdir?path=" + percent_encode_component(path));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) {
    (void)co_await cloud_read_body(std::move(*reply), ctx);
    cloud_log_error(ctx, "This folder doesn't exist.");
    co_return std::unexpected(CommandResult::Failed);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto text = co_await cloud_read_body(std::move(*checked), ctx);
  if (!text) co_return std::unexpected(text.error());
  auto listing = cloud_json_read_result(ctx, shade_read_listing(*text, path));
  if (!listing) co_return std::unexpected(listing.error());
  if (!listing->array) {
    cloud_log_error(ctx, "Shade sent a folder listing that can't be read.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*listing);
}

Task<CloudResult<std::vector<DirEntry>>> ShadeBackend::list_folder(const CommandContext& ctx,
                                                                   const core::ServerPath& folder) {
  auto listing = co_await list_folder(ctx, shade_path_text(folder.segments));
  if (!listing) co_return std::unexpected(listing.error());
  co_return cloud_items_to_entries(std::move(listing->items));
}

// A name taken (409 or 422) is no failure when a folder has it; a file fails with "A file
// named {name} already exists".
Task<CloudResult<std::string>> ShadeBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem&) {
  const std::string text = shade_path_text(path);
  auto reply =
      co_await shade_request(ctx, "POST", "fs/mkdir?path=" + percent_encode_component(text));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() != 409 && reply->status() != 422) {
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return std::unexpected(checked.error());
    co_return std::string();
  }
  *reply = HttpReply();
  const std::string parent_text =
      shade_path_text(std::vector<std::string>(path.begin(), path.end() - 1));
  auto listing = co_await list_folder(ctx, parent_text);
  if (!listing) co_return std::unexpected(listing.error());
  for (const auto& item : listing->items) {
    if (item.is_dir && item.name == path.back()) co_return std::string();
  }
  cloud_log_error(ctx, fmt::format("A file named {} already exists", path.back()));
  co_return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<void>> ShadeBackend::remove_path(const CommandContext& ctx,
                                                  const std::vector<std::string>& path, PathKind) {
  auto reply = co_await shade_request_checked(
      ctx, "POST", "fs/delete?path=" + percent_encode_component(shade_path_text(path)));
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<bool>> ShadeBackend::path_holds_entries(const CommandContext& ctx,
                                                         const core::ServerPath& folder) {
  auto listing = co_await list_folder(ctx, shade_path_text(folder.segments));
  if (!listing) co_return std::unexpected(listing.error());
  co_return listing->elements != 0;
}

Task<CommandResult> ShadeBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  const std::string from = percent_encode_component(shade_path_text(from_dir.segments, from_name));
  const std::string to = percent_encode_component(shade_path_text(to_dir.segments, to_name));
  auto moved = co_await shade_request_checked(
      ctx, "POST", fmt::format("fs/move?path={}&from={}&to={}", to, from, to));
  co_return moved ? CommandResult::Ok : moved.error();
}

}  // namespace quillon::engine::cloud::shade
