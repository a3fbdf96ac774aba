// The Drime backend's connection (the API base, the access token and the workspace), its
// request layer and error replies, and the listing of folders through the path cache.
#include "engine/cloud/drime/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/json_call.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::drime {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinPart = 5 * kMiB;
constexpr std::uint64_t kMaxParts = 10000;
constexpr std::uint64_t kDefaultPage = 1000;

}  // namespace

std::string drime_base_url(std::string_view host, std::uint16_t port) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty() || core::ascii_iequals(text, kDrimeHost)) {
    return fmt::format("https://{}/", kDrimeHost);
  }
  std::string_view scheme = "https";
  std::uint16_t usual = 443;
  if (text.starts_with("http://")) {
    scheme = "http";
    usual = 80;
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  const std::string_view authority = text.substr(0, text.find('/'));
  // An address that names its port (or an IPv6 address, which holds colons) keeps it alone.
  if (port != 0 && port != usual && authority.find(':') == std::string_view::npos) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return fmt::format("{}://{}:{}/", scheme, text, port);
    return fmt::format("{}://{}:{}{}/", scheme, authority, port, text.substr(slash));
  }
  return fmt::format("{}://{}/", scheme, text);
}

std::uint64_t drime_page_size(std::string_view setting) {
  std::string_view text = core::trim_unicode_whitespace(setting);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 4294967295ull) {
    return kDefaultPage;
  }
  return value;
}

std::string drime_id_text(const json& entry) {
  const json* id = json_member(entry, "id");
  if (!id) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return {};
}

std::optional<CloudListItem> drime_read_item(const json& entry) {
  auto name = json_text_member(entry, "name");
  if (!name) return std::nullopt;
  CloudListItem item;
  item.name = std::move(*name);
  item.id = drime_id_text(entry);
  item.is_dir = json_text_member(entry, "type") == "folder";
  if (!item.is_dir) item.size = json_count_member(entry, "file_size");
  if (auto updated = json_text_member(entry, "updated_at")) {
    item.modified = parse_cloud_timestamp(*updated);
  }
  return item;
}

std::uint64_t drime_part_size(std::uint64_t setting, std::uint64_t file_size) {
  const std::uint64_t fitting = file_size / kMaxParts + (file_size % kMaxParts != 0 ? 1 : 0);
  return std::max({setting, fitting, kMinPart});
}

std::string drime_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

Task<CommandResult> DrimeBackend::configure(const CommandContext& ctx) {
  access_token_ = std::string(core::trim_unicode_whitespace(credentials().password));
  base_url_ = drime_base_url(site().host, site().port);
  workspace_ = setting("workspace_id");
  if (access_token_.empty()) {
    cloud_log_error(ctx, "Enter your Drime access token as the password.");
    co_return CommandResult::FailedFinal;
  }
  std::string_view shown = base_url_;
  while (shown.ends_with('/')) shown.remove_suffix(1);
  send_log(ctx, LogKind::Status, fmt::format("Opening a connection to {}\u2026", shown));
  co_return CommandResult::Ok;
}

void DrimeBackend::authorize(HttpRequest& request) const { request.bearer_auth(access_token_); }

Task<CommandResult> DrimeBackend::sign_in(const CommandContext& ctx) {
  auto usage = co_await drime_send(ctx, "GET", "/user/space-usage");
  if (!usage) co_return usage.error();
  const auto used = json_count_member(*usage, "used");
  const auto available = json_count_member(*usage, "available");
  if (used && available) {
    send_log(ctx, LogKind::Status,
             fmt::format("Signed in. {} MiB used of {} MiB", *used / kMiB, *available / kMiB));
  } else {
    send_log(ctx, LogKind::Status, "Signed in");
  }
  co_return CommandResult::Ok;
}

Task<CloudResult<json>> DrimeBackend::drime_send(
    const CommandContext& ctx, std::string method, std::string path,
    std::vector<std::pair<std::string, std::string>> query, const json* body,
    std::vector<std::pair<std::string, std::string>> headers) {
  JsonCall call{.method = std::move(method), .url = base_url_ + "api/v1" + path};
  call.query = std::move(query);
  if (!workspace_.empty()) call.query.emplace_back("workspaceId", workspace_);
  call.headers = std::move(headers);
  call.headers.emplace_back("Accept", "application/json");
  if (body) call.set_json(*body);
  call.map_error = [](const CommandContext& ctx, std::uint16_t status, const json& reply,
                      std::string_view text) -> std::optional<CloudErrorKind> {
    if (status >= 200 && status <= 299) return std::nullopt;
    std::string detail =
        json_text_member(reply, "message").value_or(std::string(cloud_reply_excerpt(text)));
    cloud_log_error(ctx, fmt::format("Drime returned {} {}: {}", status,
                                     http_status_reason(status).value_or("<unknown status code>"),
                                     core::trim_unicode_whitespace(detail)));
    if (status == 401) {
      cloud_log_error(ctx,
                      "Drime didn't accept the access token. Create a new one and enter it as the "
                      "password.");
    }
    if (status == 401 || status == 403) return CloudErrorKind::CriticalError;
    if (status == 429 || (status >= 500 && status <= 599)) return CloudErrorKind::Disconnected;
    return CloudErrorKind::Error;
  };
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<json>> DrimeBackend::drime_post_json(const CommandContext& ctx, std::string path,
                                                      const json& body) {
  co_return co_await drime_send(ctx, "POST", std::move(path), {}, &body);
}

CloudResult<HttpRequest> DrimeBackend::drime_request(std::string method, std::string path) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CloudErrorKind::NotConnected);
  std::string url = base_url_ + "api/v1" + path;
  if (!workspace_.empty()) url += "?" + join_query_pairs({{"workspaceId", workspace_}});
  HttpRequest request = client->request(std::move(method), std::move(url));
  authorize(request);
  request.header("Accept", "application/json");
  return request;
}

Task<CloudResult<std::vector<json>>> DrimeBackend::list_folder(const CommandContext& ctx,
                                                               std::string id) {
  const std::uint64_t per_page = drime_page_size(setting("list_chunk"));
  std::vector<json> items;
  const auto fetch = [&](std::uint64_t page) -> Task<CloudResult<NumberedPage>> {
    std::vector<std::pair<std::string, std::string>> query = {{"perPage", std::to_string(per_page)},
                                                              {"page", std::to_string(page)}};
    if (!id.empty()) query.emplace_back("folderId", id);
    auto reply = co_await drime_send(ctx, "GET", "/drive/file-entries", std::move(query));
    if (!reply) co_return std::unexpected(reply.error());
    if (json_count_member(*reply, "current_page") != page) {
      cloud_log_error(ctx, "This folder has more entries than Drime will list.");
      co_return std::unexpected(CloudErrorKind::Error);
    }
    // Page numbers never repeat: a server that sends a page again is told by its entries.
    NumberedPage taken;
    taken.fingerprint.emplace();
    if (const json* data = json_member(*reply, "data"); data && data->is_array()) {
      taken.items = data->size();
      for (const json& entry : *data) {
        const json* entry_id = json_member(entry, "id");
        *taken.fingerprint += (entry_id ? entry_id->dump() : std::string()) + ":" +
                              json_text_member(entry, "name").value_or("") + "/";
      }
      items.insert(items.end(), data->begin(), data->end());
    }
    const auto last = json_count_member(*reply, "last_page");
    taken.more = last && *last > page;
    co_return taken;
  };
  auto walked = co_await cloud_walk_numbered_pages(ctx, fetch);
  if (!walked) co_return std::unexpected(walked.error());
  co_return items;
}

Task<CloudResult<std::vector<CloudListItem>>> DrimeBackend::list_items(const CommandContext& ctx,
                                                                       std::string id) {
  auto listed = co_await list_folder(ctx, std::move(id));
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<CloudListItem> items;
  for (const auto& entry : *listed) {
    if (auto item = drime_read_item(entry)) items.push_back(std::move(*item));
  }
  co_return items;
}

// The entries of a folder, files too.
Task<CloudResult<std::vector<CachedItem>>> DrimeBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = with_usable_names(ctx, co_await list_items(ctx, item.id));
  if (!items) co_return std::unexpected(items.error());
  co_return cached_children(*items);
}

Task<CloudResult<std::optional<json>>> DrimeBackend::find_entry(const CommandContext& ctx,
                                                                const core::ServerPath& folder,
                                                                std::string_view name) {
  auto id = co_await folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto listed = co_await list_folder(ctx, *id);
  if (!listed) co_return std::unexpected(listed.error());
  for (auto& entry : *listed) {
    if (json_text_member(entry, "name") == name) co_return std::move(entry);
  }
  co_return std::optional<json>();
}

Task<CloudResult<std::vector<CloudListItem>>> DrimeBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await list_items(ctx, id);
  // The listing's own check logs the unusable names once.
  if (items) remember_listing(folder.segments, *items);
  co_return items;
}

}  // namespace quillon::engine::cloud::drime
