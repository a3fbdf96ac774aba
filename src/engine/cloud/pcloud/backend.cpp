// pCloud's addresses, sign-in and the method calls every operation shares.
#include "engine/cloud/pcloud/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/slash_path.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::pcloud {

namespace {

bool label_valid(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

bool is_pcloud_host(std::string_view text, std::string_view domain) {
  const std::string host = core::ascii_lower(text);
  const std::string suffix = "." + core::ascii_lower(domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view labels(host.data(), host.size() - suffix.size());
  for (;;) {
    const auto dot = labels.find('.');
    if (!label_valid(labels.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    labels.remove_prefix(dot + 1);
  }
}

std::string pcloud_api_base(std::string_view site_host, std::uint16_t port, std::string_view region,
                            const PCloudHosts& hosts) {
  std::string_view host = core::trim_unicode_whitespace(site_host);
  if (host.empty() || is_pcloud_host(host, hosts.domain)) {
    return "https://" + (region == "eu" ? hosts.eu_api : hosts.us_api);
  }
  return cloud_site_base_url(host, port);
}

std::string pcloud_path_text(const std::vector<std::string>& segments,
                             std::optional<std::string_view> name) {
  return cloud_slash_path(segments, name);
}

std::optional<std::int64_t> pcloud_result_code(const json& reply) {
  const json* result = json_member(reply, "result");
  if (!result || !result->is_number_integer()) return std::nullopt;
  if (result->is_number_unsigned() &&
      result->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const auto code = result->get<std::int64_t>();
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<std::int64_t> pcloud_check_reply(const CommandContext& ctx, const json& reply) {
  const auto result = pcloud_result_code(reply);
  if (!result) return std::nullopt;
  cloud_log_error(ctx, fmt::format("pCloud error {}: {}", *result,
                                   json_text_member(reply, "error").value_or("unknown error")));
  if (*result == 2008) cloud_log_error(ctx, "Your pCloud storage is full.");
  return result;
}

CommandResult pcloud_api_error_kind(std::int64_t result) {
  switch (result) {
    case 1000:
    case 2000:
    case 2008:
    case 2094:
    case 2095:
      return CommandResult::FailedFinal;
    default:
      break;
  }
  if (result >= 4000 && result <= 5999) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

std::optional<DirEntry> pcloud_parse_item(const json& item) {
  const auto name = json_text_member(item, "name");
  if (!name) return std::nullopt;
  DirEntry entry;
  entry.name = *name;
  const json* folder = json_member(item, "isfolder");
  entry.is_dir = folder && folder->is_boolean() && folder->get<bool>();
  if (!entry.is_dir) entry.size = cloud_json_size_member(item, "size");
  auto time_text = json_text_member(item, "modified");
  if (!time_text) time_text = json_text_member(item, "created");
  if (time_text) {
    if (auto time = parse_cloud_timestamp(*time_text)) {
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
      entry.mtime_precision = kTimePrecisionSecond;
    }
  }
  return entry;
}

void pcloud_append_items(std::vector<DirEntry>& entries, const json* contents) {
  if (!contents || !contents->is_array()) return;
  for (const auto& item : *contents) {
    if (auto entry = pcloud_parse_item(item)) entries.push_back(std::move(*entry));
  }
}

std::optional<std::string> pcloud_download_url(std::string_view api_base, std::string_view host,
                                               std::string_view path, std::string_view domain) {
  if (host.empty() || !path.starts_with('/')) return std::nullopt;
  // A host of the service is reached over https whatever the API's own scheme.
  if (is_pcloud_host(host, domain)) return fmt::format("https://{}{}", host, path);
  if (host != cloud_split_address(api_base).rest) return std::nullopt;
  const std::string_view scheme = cloud_names_plain_http(api_base) ? "http" : "https";
  return fmt::format("{}://{}{}", scheme, host, path);
}

std::vector<QueryPair> pcloud_upload_query(const std::vector<std::string>& folder,
                                           std::string_view name,
                                           std::optional<core::FileTime> modified) {
  std::vector<QueryPair> query = {
      {"path", pcloud_path_text(folder)}, {"filename", std::string(name)}, {"nopartial", "1"}};
  if (modified && modified->time_since_epoch().count() >= 0) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*modified);
    query.emplace_back("mtime", std::to_string(seconds.time_since_epoch().count()));
  }
  return query;
}

// --- Calls -------------------------------------------------------------------------------

CommandResult PCloudBackend::fail(const PCloudError& error) {
  return error.result ? pcloud_api_error_kind(*error.result) : error.kind;
}

Task<PCloudResult<json>> PCloudBackend::api_call(const CommandContext& ctx, std::string_view method,
                                                 std::string_view name,
                                                 const std::vector<QueryPair>& pairs) {
  const std::string url = fmt::format("{}/{}?{}", api_base_, name, join_query_pairs(pairs));
  auto reply = co_await send_authorized_checked(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->request(std::string(method), url);
      });
  if (!reply) co_return std::unexpected(PCloudError{std::nullopt, reply.error()});
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(PCloudError{std::nullopt, value.error()});
  if (const auto result = pcloud_check_reply(ctx, *value)) {
    co_return std::unexpected(PCloudError{*result, pcloud_api_error_kind(*result)});
  }
  co_return std::move(*value);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> PCloudBackend::configure(const CommandContext&) {
  const std::string host(core::trim_unicode_whitespace(site().host));
  regional_ = host.empty() || is_pcloud_host(host, hosts_.domain);
  api_base_ =
      pcloud_api_base(host, site().port, core::server_get_extra_setting(site(), "region"), hosts_);
  co_return CommandResult::Ok;
}

Task<CommandResult> PCloudBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  OAuthClient oauth;
  oauth.auth_url = "https://" + hosts_.web + "/oauth2/authorize";
  oauth.token_url = api_base_ + "/oauth2_token";
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  if (!token) {
    if (token.error() == CommandResult::FailedFinal && !oauth.client_id.empty()) {
      cloud_log_error(ctx,
                      "If your pCloud account is in the other region, change Region in the "
                      "site's settings and sign in again.");
    }
    co_return token.error();
  }

  const std::vector<QueryPair> none;
  auto account = co_await api_call(ctx, "GET", "userinfo", none);
  const auto refused = [](const PCloudError& error) {
    return error.result &&
           (*error.result == 1000 || *error.result == 2000 || *error.result == 2094);
  };
  if (!account && regional_ && refused(account.error())) {
    const bool in_europe = api_base_.find(hosts_.eu_api) != std::string::npos;
    const std::string other = in_europe ? hosts_.us_api : hosts_.eu_api;
    const std::string previous = std::exchange(api_base_, "https://" + other);
    send_log(ctx, LogKind::Status, fmt::format("Trying {}\u2026", other));
    account = co_await api_call(ctx, "GET", "userinfo", none);
    if (account) {
      send_log(ctx, LogKind::Status,
               fmt::format("Your account is served by {}. Set Region in the site's settings to "
                           "match.",
                           other));
    } else {
      api_base_ = previous;
    }
  }
  if (!account) {
    if (!account.error().result) co_return account.error().kind;
    cloud_log_error(ctx,
                    "pCloud didn't accept the sign-in. Sign out in the site's settings and "
                    "connect again.");
    co_return CommandResult::FailedFinal;
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*account, "email").value_or("?")));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::pcloud
