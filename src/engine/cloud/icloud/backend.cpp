// The backend record, connect and disconnect, and the request layer of the drive and document
// web services.
#include "engine/cloud/icloud/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/icloud/saved.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/retry.hpp"

namespace quillon::engine::cloud::icloud {

ICloudDriveBackend::ICloudDriveBackend() : CloudBackend(cloud_service(core::kProtocolICloud)) {
  use_path_cache(items_);
}

ServiceAddresses icloud_service_addresses(std::string_view host, std::uint16_t port) {
  const std::string_view text = core::trim_unicode_whitespace(host);
  if (text.empty() || core::ascii_iequals(text, kWebOriginHost)) {
    return {fmt::format("https://{}{}", kSignInHost, kSignInPath),
            fmt::format("https://{}{}", kSetupHost, kSetupPath), false};
  }
  const std::string base = cloud_site_base_url(text, port);
  return {base + std::string(kSignInPath), base + std::string(kSetupPath),
          cloud_names_plain_http(base)};
}

std::string icloud_connection_host(std::string_view setup_address) {
  const AddressParts parts = cloud_split_address(setup_address);
  if (!parts.has_scheme) return std::string(kWebOriginHost);
  return std::string(parts.authority());
}

std::string icloud_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void icloud_web_headers(HttpRequest& request, const CookieJar& cookies) {
  request.header("Content-Type", "application/json");
  request.header("Origin", kWebOrigin);
  request.header("Referer", fmt::format("{}/", kWebOrigin));
  request.header("User-Agent", kBrowserUserAgent);
  const std::string cookie = cookies.header_for(request.url());
  if (!cookie.empty()) request.header("Cookie", cookie);
}

HttpRequest icloud_post_json(const ICloudWebContext& context, std::string url, const json& body) {
  HttpRequest request = context.client->post(std::move(url));
  icloud_web_headers(request, context.cookies);
  request.body(icloud_json_text(body));
  return request;
}

// --- Connect ---------------------------------------------------------------------------------

Task<CommandResult> ICloudDriveBackend::configure(const CommandContext& ctx) {
  const std::string& given = credentials().password;
  const bool same_connection = given_site_ && *given_site_ == site() && given_password_ == given;
  if (!same_connection) stored_password_ = given;
  given_site_ = site();
  given_password_ = given;

  apple_id_ = core::utf8_to_lower(core::trim_unicode_whitespace(credentials().user));
  if (apple_id_.empty()) {
    cloud_log_error(ctx, "No Apple ID set. Enter it in the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  addresses_ = icloud_service_addresses(site().host, site().port);

  auto saved = icloud_saved_from_json(stored_password_, addresses_.setup + "/validate");
  auth_ = ICloudAuthState{};
  if (saved) {
    password_ = std::move(saved->password);
    auth_.trust_token = std::move(saved->trust_token);
    auth_.cookies = std::move(saved->cookies);
  } else {
    password_ = stored_password_;
  }
  auth_.client_id = setting("client_id");
  if (auth_.client_id.empty()) auth_.client_id = std::string(kDefaultClientId);
  auth_.frame_id = icloud_random_uuid();
  drivews_.clear();
  docws_.clear();
  pcs_required_ = false;

  cloud_log_opening(ctx, icloud_connection_host(addresses_.setup));
  co_return CommandResult::Ok;
}

std::expected<HttpClientPtr, std::string> ICloudDriveBackend::build_client(
    const CommandContext& ctx) {
  auto builder = cloud_http_client_builder(*ctx.options, site());
  if (!builder) return std::unexpected(builder.error());
  HttpClientSettings settings = builder->settings();
  settings.user_agent = std::string(kBrowserUserAgent);
  settings.redirect = icloud_redirect_policy();
  return HttpClientBuilder(std::move(settings)).build();
}

Task<CommandResult> ICloudDriveBackend::sign_in(const CommandContext& ctx) {
  auto session = co_await ensure_session(ctx);
  if (!session) co_return session.error();
  send_log(ctx, LogKind::Status, fmt::format("Signed in to iCloud Drive as {}", apple_id_));
  co_return CommandResult::Ok;
}

// --- Drive requests --------------------------------------------------------------------------

CloudResult<ICloudWebContext> ICloudDriveBackend::web_context() const {
  if (!http_client()) return std::unexpected(CommandResult::NotConnected);
  return ICloudWebContext{auth_.cookies, drivews_, docws_, http_client()};
}

Task<CloudResult<void>> ICloudDriveBackend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "The iCloud session has expired, signing in again\u2026");
  auth_.cookies.clear();
  co_return co_await ensure_session(ctx);
}

Task<CloudResult<json>> ICloudDriveBackend::drive_request(const CommandContext& ctx,
                                                          const RequestMaker& make) {
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  const RequestBuilder build = [this,
                                &make](const HttpClientPtr&) -> Task<CloudResult<HttpRequest>> {
    auto context = web_context();
    if (!context) co_return std::unexpected(context.error());
    co_return make(*context);
  };
  const ReplyClassifier classify = [this](const HttpReply& reply) -> ReplyVerdict {
    icloud_capture_reply_headers(auth_, reply);
    const std::uint16_t status = reply.status();
    if (status == 401 || status == 421 || status == 423) return {ReplyClass::Expired};
    if (is_retried_status(status)) return {ReplyClass::RateLimited};
    return {};
  };
  auto reply = co_await send_authorized_checked(ctx, build, classify);
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

}  // namespace quillon::engine::cloud::icloud
