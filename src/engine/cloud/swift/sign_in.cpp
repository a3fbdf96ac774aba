// Signing in: the auth URL and version, the three sign-in requests and what their replies give
// (a token and the storage URL under which the account's containers live).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud::swift {

namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string swift_auth_url(const core::Server& site) {
  const std::string_view host = trim_trailing_slashes(core::trim_unicode_whitespace(site.host));
  return cloud_site_base_url(host, site.port);
}

std::optional<int> swift_auth_version(std::string_view setting, std::string_view auth_url) {
  const std::string_view forced = core::trim_unicode_whitespace(setting);
  if (forced == "1" || forced == "2" || forced == "3") return forced[0] - '0';
  for (const int version : {3, 2, 1}) {
    if (auth_url.find(fmt::format("v{}", version)) != std::string_view::npos) return version;
  }
  return std::nullopt;
}

nlohmann::json swift_v2_auth_body(std::string_view user, std::string_view password,
                                  std::string_view tenant, std::string_view tenant_id,
                                  bool api_key) {
  nlohmann::json auth = nlohmann::json::object();
  if (api_key) {
    auth["RAX-KSKEY:apiKeyCredentials"] = {{"username", user}, {"apiKey", password}};
  } else {
    auth["passwordCredentials"] = {{"username", user}, {"password", password}};
  }
  if (!tenant.empty()) auth["tenantName"] = tenant;
  if (!tenant_id.empty()) auth["tenantId"] = tenant_id;
  return {{"auth", std::move(auth)}};
}

nlohmann::json swift_v3_auth_body(std::string_view user, std::string_view password,
                                  std::string_view domain, std::string_view tenant,
                                  std::string_view tenant_id, std::string_view tenant_domain) {
  const std::string user_domain = domain.empty() ? "Default" : std::string(domain);
  nlohmann::json auth = {
      {"identity",
       {{"methods", {"password"}},
        {"password",
         {{"user",
           {{"name", user}, {"password", password}, {"domain", {{"name", user_domain}}}}}}}}}};
  if (!tenant_id.empty()) {
    auth["scope"] = {{"project", {{"id", tenant_id}}}};
  } else if (!tenant.empty()) {
    const std::string project_domain =
        tenant_domain.empty() ? user_domain : std::string(tenant_domain);
    auth["scope"] = {{"project", {{"name", tenant}, {"domain", {{"name", project_domain}}}}}};
  }
  return {{"auth", std::move(auth)}};
}

std::optional<std::string> swift_reply_header(const HttpReply& reply, std::string_view name) {
  const auto value = reply.header(name);
  if (!value || value->empty() || !cloud_header_token(*value)) return std::nullopt;
  return std::string(*value);
}

bool swift_storage_url_allowed(std::string_view storage_url, std::string_view auth_url) {
  if (!detail::parse_http_url(storage_url)) return false;
  const auto storage = url_origin(storage_url);
  if (!storage) return false;
  if (storage->scheme == "https") return true;
  if (storage->scheme != "http") return false;
  if (!plain_http_refusal(storage_url)) return true;  // plain http to this computer
  // The auth URL's own plain http counts only for an address the HTTP layer sends.
  const auto auth = detail::parse_http_url(auth_url);
  return auth && auth->scheme == "http";
}

Task<CloudResult<HttpReply>> SwiftBackend::check_sign_in_reply(const CommandContext& ctx,
                                                               HttpReply reply) {
  const std::uint16_t status = reply.status();
  auto checked = co_await cloud_check_status(std::move(reply), ctx);
  if (!checked && status >= 400 && status <= 499) {
    cloud_log_error(ctx,
                    "Sign-in failed. Check the user name, password or API key, project and auth "
                    "URL.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return checked;
}

Task<CloudResult<void>> SwiftBackend::swift_sign_in(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  const core::Server& server = site();
  const std::string auth_url = swift_auth_url(server);
  const auto version =
      swift_auth_version(core::server_get_extra_setting(server, "auth_version"), auth_url);
  if (!version) {
    cloud_log_error(ctx, fmt::format("Can't tell the auth version from {}; set \"Auth version\" "
                                     "in the site's advanced settings.",
                                     auth_url));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const std::string region = core::server_get_extra_setting(server, "region");
  const std::string tenant = core::server_get_extra_setting(server, "tenant");
  const std::string tenant_id = core::server_get_extra_setting(server, "tenant_id");
  std::string endpoint_type = core::ascii_lower(setting("endpoint_type"));
  if (endpoint_type.empty()) endpoint_type = "public";
  send_log(ctx, LogKind::Status,
           fmt::format("Signing in at {} (auth v{})…", cloud_loggable_url(auth_url), *version));

  std::optional<std::string> token;
  std::optional<std::string> storage_url;
  const std::string tokens_url = std::string(trim_trailing_slashes(auth_url));
  if (*version == 1) {
    HttpRequest get = client->get(auth_url);
    get.sensitive_header("X-Auth-User", user_).sensitive_header("X-Auth-Key", password_.view());
    auto sent = co_await cloud_send_request(ctx, std::move(get));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await check_sign_in_reply(ctx, std::move(*sent));
    if (!reply) co_return std::unexpected(reply.error());
    token = swift_reply_header(*reply, "x-auth-token");
    if (!token) token = swift_reply_header(*reply, "x-storage-token");
    storage_url = swift_reply_header(*reply, "x-storage-url");
  } else if (*version == 2) {
    const auto post = [&](bool api_key) {
      return client->post(tokens_url + "/tokens")
          .body(swift_v2_auth_body(user_, password_.view(), tenant, tenant_id, api_key).dump(),
                "application/json")
          .mark_secret();
    };
    HttpRequest by_password = post(false);
    auto sent = co_await cloud_send_request(ctx, std::move(by_password));
    if (!sent) co_return std::unexpected(sent.error());
    if (sent->status() == 400 || sent->status() == 401) {
      send_log(ctx, LogKind::Status, "Password rejected, trying it as a Rackspace API key");
      *sent = HttpReply();
      HttpRequest by_key = post(true);
      sent = co_await cloud_send_request(ctx, std::move(by_key));
      if (!sent) co_return std::unexpected(sent.error());
    }
    auto reply = co_await check_sign_in_reply(ctx, std::move(*sent));
    if (!reply) co_return std::unexpected(reply.error());
    auto body = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!body) co_return std::unexpected(body.error());
    const nlohmann::json* access = json_member(*body, "access");
    if (access != nullptr) {
      if (const nlohmann::json* held = json_member(*access, "token")) {
        token = json_text_member(*held, "id");
      }
      if (const nlohmann::json* catalog = json_member(*access, "serviceCatalog")) {
        storage_url = swift_find_storage_url(*catalog, region, endpoint_type, false);
      }
    }
  } else {
    HttpRequest post = client->post(tokens_url + "/auth/tokens");
    post.body(swift_v3_auth_body(user_, password_.view(),
                                 core::server_get_extra_setting(server, "domain"), tenant,
                                 tenant_id, core::server_get_extra_setting(server, "tenant_domain"))
                  .dump(),
              "application/json")
        .mark_secret();
    auto sent = co_await cloud_send_request(ctx, std::move(post));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await check_sign_in_reply(ctx, std::move(*sent));
    if (!reply) co_return std::unexpected(reply.error());
    token = swift_reply_header(*reply, "x-subject-token");
    auto body = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!body) co_return std::unexpected(body.error());
    if (const nlohmann::json* held = json_member(*body, "token")) {
      if (const nlohmann::json* catalog = json_member(*held, "catalog")) {
        storage_url = swift_find_storage_url(*catalog, region, endpoint_type, true);
      }
    }
  }

  // The site's own storage URL is the user's choice; one a reply names must keep the token off
  // plain HTTP unless the sign-in itself went that way.
  if (const std::string typed = setting("storage_url"); !typed.empty()) {
    storage_url = typed;
  } else if (storage_url && !swift_storage_url_allowed(*storage_url, auth_url)) {
    cloud_log_error(ctx,
                    fmt::format("The server named the storage URL {}, which isn't HTTPS, for a "
                                "sign-in over HTTPS; the token isn't sent there. Set the "
                                "storage URL in the site's advanced settings if that address "
                                "is right.",
                                cloud_loggable_url(*storage_url)));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  if (!token || !storage_url || storage_url->empty()) {
    cloud_log_error(ctx,
                    "Signed in, but the server returned no token or object storage URL. Check the "
                    "project or tenant, region and endpoint type, or set the storage URL.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auth_token_ = std::move(*token);
  storage_url_ = std::string(trim_trailing_slashes(*storage_url));
  co_return CloudResult<void>{};
}

// Signs in and logs the storage URL.
Task<CommandResult> SwiftBackend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await swift_sign_in(ctx);
  if (!signed_in) {
    auth_token_.clear();
    storage_url_.clear();
    co_return signed_in.error();
  }
  single_container_ =
      swift_single_container_host(swift_auth_url(site()), kSingleContainerHostSuffixes);
  send_log(ctx, LogKind::Status,
           fmt::format("Connected, storage URL {}", cloud_loggable_url(storage_url_)));
  co_return CommandResult::Ok;
}

void SwiftBackend::authorize(HttpRequest& request) const {
  request.sensitive_header("X-Auth-Token", auth_token_);
}

// "Token rejected, signing in again…", then a new sign-in.
Task<CloudResult<void>> SwiftBackend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Token rejected, signing in again…");
  co_return co_await swift_sign_in(ctx);
}

}  // namespace quillon::engine::cloud::swift
