#include "engine/cloud/googledrive/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/googledrive/settings.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/retry.hpp"

namespace quillon::engine::cloud::googledrive {

GoogleDriveBackend::GoogleDriveBackend(DriveEndpoints endpoints)
    : CloudBackend(cloud_service(core::kProtocolGoogleDrive)), endpoints_(std::move(endpoints)) {
  use_path_cache(folder_ids_);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> GoogleDriveBackend::configure(const CommandContext& ctx) {
  base_url_ = drive_base_url(site().host, site().port, endpoints_.api_host);
  const auto parsed = detail::parse_http_url(base_url_);
  cloud_log_opening(ctx, parsed ? parsed->host : base_url_);
  use_trash_ = drive_setting_flag(setting("use_trash"));
  team_drive_ = setting("team_drive");
  export_extensions_ = drive_export_extensions(setting("export_formats"));
  export_formats_.clear();
  root_id_ = drive_root_id(drive_setting_flag(setting("shared_with_me")), setting("root_folder_id"),
                           team_drive_);
  folder_ids_ = new_path_cache(CachedItem{root_id_, "", true});
  signed_in_ = false;
  co_return CommandResult::Ok;
}

Task<CommandResult> GoogleDriveBackend::sign_in(const CommandContext& ctx) {
  auto url =
      drive_api_url(ctx, "about", {{"fields", "user(displayName,emailAddress),exportFormats"}});
  if (!url) co_return CommandResult::FailedFinal;
  auto about = co_await drive_send_json(ctx, "GET", std::move(*url));
  if (!about) {
    if (about.error() == CommandResult::Failed) co_return CommandResult::FailedFinal;
    co_return about.error();
  }
  if (const json* formats = json_member(*about, "exportFormats"); formats && formats->is_object()) {
    for (const auto& [type, targets] : formats->items()) {
      std::vector<std::string> list;
      if (targets.is_array()) {
        for (const auto& target : targets) {
          if (target.is_string()) list.push_back(target.get<std::string>());
        }
      }
      export_formats_[type] = std::move(list);
    }
  }
  std::string account = "unknown user";
  if (const json* user = json_member(*about, "user")) {
    if (auto email = json_text_member(*user, "emailAddress")) {
      account = *email;
    } else if (auto name = json_text_member(*user, "displayName")) {
      account = *name;
    }
  }
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", account));
  if (!team_drive_.empty() && root_id_ == team_drive_) {
    send_log(ctx, LogKind::Status, fmt::format("Using shared drive {}", team_drive_));
  }
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

CloudResult<std::string> GoogleDriveBackend::drive_api_url(
    const CommandContext& ctx, std::string_view resource,
    const std::vector<QueryPair>& query) const {
  std::string url = fmt::format("{}/drive/v3/{}", base_url_, resource);
  if (!detail::parse_http_url(url)) {
    cloud_log_error(ctx, fmt::format("The address {} can't be used.", cloud_loggable_url(url)));
    return std::unexpected(CommandResult::Failed);
  }
  if (!query.empty()) url += "?" + form_urlencode(query);
  return url;
}

Task<CloudResult<void>> GoogleDriveBackend::drive_ensure_signed_in(const CommandContext& ctx,
                                                                   bool force) {
  if (!force && signed_in_ && oauth_token_is_valid(token())) co_return CloudResult<void>{};
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  if (force && signed_in_) co_return co_await renew_oauth_sign_in(ctx);
  auto token = co_await oauth_token(ctx, drive_oauth_client(site(), endpoints_), sign_in_settings_);
  if (!token) co_return std::unexpected(token.error());
  signed_in_ = true;
  co_return CloudResult<void>{};
}

CommandResult GoogleDriveBackend::drive_error_status(const CommandContext& ctx,
                                                     std::uint16_t status,
                                                     std::string_view body) const {
  const DriveErrorReply error = drive_error_reply(body);
  cloud_log_error(ctx, fmt::format("The server returned {}: {}", status,
                                   core::trim_unicode_whitespace(error.message)));
  if (status == 401) {
    cloud_log_error(ctx, "Access denied. Clear the site's saved password to sign in again.");
    return CommandResult::FailedFinal;
  }
  if (status == 403) {
    return drive_is_rate_limit_reason(error.reason) ? CommandResult::TimedOut
                                                    : CommandResult::FailedFinal;
  }
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

Task<CommandResult> GoogleDriveBackend::report_reply(const CommandContext& ctx,
                                                     HttpReply reply) const {
  const std::uint16_t status = reply.status();
  auto body = co_await cloud_read_body(std::move(reply), ctx);
  if (!body && body.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
  co_return drive_error_status(ctx, status, body ? *body : std::string());
}

Task<CloudResult<HttpReply>> GoogleDriveBackend::drive_send_reply(const CommandContext& ctx,
                                                                  const RequestBuilder& build) {
  // Each attempt starts from a usable token; a refusal of it is renewed once per request.
  const RequestBuilder signed_in =
      [this, &ctx, &build](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    if (auto ready = co_await drive_ensure_signed_in(ctx, false); !ready) {
      co_return std::unexpected(ready.error());
    }
    co_return co_await build(client);
  };
  bool renewed = false;
  const ReplyClassifier classify = [&renewed](const HttpReply& reply) -> ReplyVerdict {
    if (reply.status() == 401) {
      if (renewed) return {};
      renewed = true;
      return {ReplyClass::Expired, std::nullopt};
    }
    if (is_retried_status(reply.status())) return {ReplyClass::RateLimited, std::nullopt};
    return {};
  };
  for (unsigned waits = 0;;) {
    auto reply = co_await send_authorized(ctx, signed_in, classify);
    if (!reply || reply->status() != 403) co_return reply;
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    if (!body && body.error() == CommandResult::Cancelled) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
    const std::string text = body ? std::move(*body) : std::string();
    if (!drive_is_rate_limit_reason(drive_error_reply(text).reason) || waits >= kRateLimitWaits) {
      co_return std::unexpected(drive_error_status(ctx, 403, text));
    }
    const auto wait = drive_rate_limit_wait(waits++, random_u64());
    send_log(ctx, LogKind::Status,
             fmt::format("Rate limit reached, retrying in {} seconds\u2026",
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    if (!co_await cloud_wait(ctx, wait)) co_return std::unexpected(CommandResult::Cancelled);
  }
}

Task<CloudResult<HttpReply>> GoogleDriveBackend::drive_send(const CommandContext& ctx,
                                                            const RequestBuilder& build) {
  auto reply = co_await drive_send_reply(ctx, build);
  if (!reply) co_return reply;
  if (reply->status() >= 200 && reply->status() <= 299) co_return reply;
  co_return std::unexpected(co_await report_reply(ctx, std::move(*reply)));
}

RequestBuilder GoogleDriveBackend::plain_request(
    std::string method, std::string url, std::optional<std::string> body, std::string content_type,
    std::vector<std::pair<std::string, std::string>> headers) const {
  return [method = std::move(method), url = std::move(url), body = std::move(body),
          content_type = std::move(content_type), headers = std::move(headers)](
             const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest request = client->request(method, url);
    for (const auto& [name, value] : headers) request.header(name, value);
    if (body) request.body(std::string_view(*body), content_type);
    co_return std::move(request);
  };
}

Task<CloudResult<json>> GoogleDriveBackend::drive_send_json(const CommandContext& ctx,
                                                            std::string method, std::string url,
                                                            std::optional<std::string> body) {
  auto reply =
      co_await drive_send(ctx, plain_request(std::move(method), std::move(url), std::move(body)));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

bool GoogleDriveBackend::session_url_usable(std::string_view url) const {
  const auto session = detail::parse_http_url(url);
  const auto api = detail::parse_http_url(base_url_);
  return session && api && session->same_origin(*api);
}

}  // namespace quillon::engine::cloud::googledrive
