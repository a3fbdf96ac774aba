// Yandex Disk's endpoints, sign-in, requests and the wait for operations that finish later.
#include "engine/cloud/yandex/backend.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::yandex {

// --- Pure pieces -------------------------------------------------------------------------

YandexEndpoints yandex_endpoints(std::string_view site_host, std::uint16_t port,
                                 const YandexHosts& hosts) {
  std::string_view host = core::trim_unicode_whitespace(site_host);
  // The site's port plays no part in this branch. With a host of its own, a site gets both the API
  // and the token address from one origin.
  if (host.empty() || core::ascii_iequals(host, hosts.api)) {
    return {"https://" + hosts.api + "/v1/disk", "https://" + hosts.oauth + "/token"};
  }
  const std::string origin = cloud_site_base_url(host, port);
  return {origin + "/v1/disk", origin + "/token"};
}

std::string yandex_api_url(std::string_view base, std::string_view path,
                           const std::vector<QueryPair>& pairs) {
  return fmt::format("{}{}?{}", base, path, join_query_pairs(pairs));
}

// With the root "disk:", segments "a" and "b" and the name "c" give "disk:/a/b/c"; no segments and
// no name give "disk:/". Nothing is escaped here: that is left to the query building in
// yandex_api_url.
std::string yandex_disk_path(std::string_view root, const std::vector<std::string>& segments,
                             std::optional<std::string_view> name) {
  std::string out(root);
  out += '/';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (name) {
    if (!segments.empty()) out += '/';
    out += *name;
  }
  return out;
}

std::optional<std::string> yandex_origin_url(std::string_view text) {
  const auto url = detail::parse_http_url(text);
  if (!url || url->host.empty()) return std::nullopt;
  // Dropping the default port gives equal origins the same text, which wait_operation relies on
  // when it compares two of them as strings. An https address with port 443 loses the port; one
  // with 8443 keeps it.
  const std::uint16_t standard = url->scheme == "https" ? 443 : 80;
  if (url->port == standard) return fmt::format("{}://{}", url->scheme, url->host);
  return fmt::format("{}://{}:{}", url->scheme, url->host, url->port);
}

bool yandex_link_trusted(std::string_view api_base, std::string_view link) {
  return cloud_link_trusted(api_base, link);
}

std::optional<DirEntry> yandex_read_resource(const json& item) {
  const auto name = json_text_member(item, "name");
  const auto type = json_text_member(item, "type");
  // An entry of an unknown type is dropped rather than guessed at, since is_dir has to be one or
  // the other.
  if (!name || !type || (*type != "dir" && *type != "file")) return std::nullopt;
  DirEntry entry;
  entry.name = *name;
  entry.is_dir = *type == "dir";
  if (!entry.is_dir) entry.size = cloud_json_size_member(item, "size");
  // The time an upload stored wins over the service's own, chosen before it is read.
  std::optional<std::string> time;
  // The stored time is taken whenever it is text. If it then fails to parse, "modified" is not
  // tried and the entry stays without a time.
  if (const json* custom = json_member(item, "custom_properties")) {
    time = json_text_member(*custom, "rclone_modified");
  }
  if (!time) time = json_text_member(item, "modified");
  if (time) {
    if (auto parsed = parse_cloud_timestamp(*time)) {
      // Cut to whole seconds to agree with the precision set beside it: 12:00:05.9 is listed as
      // 12:00:05.
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*parsed);
      entry.mtime_precision = kTimePrecisionSecond;
    }
  }
  return entry;
}

std::string yandex_time_text(core::FileTime time) {
  // Rounding down, not toward zero, keeps the fraction from going negative before 1970: a quarter
  // of a second before the epoch becomes 23:59:59 and a fraction of .75.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", seconds, nanos);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> YandexBackend::configure(const CommandContext&) {
  // Reads hosts_, so set_hosts must come before this. sign_in and the request methods build their
  // addresses from endpoints_, and disk_path starts from path_root_, so both must be set before
  // any of those run.
  endpoints_ = yandex_endpoints(site().host, site().port, hosts_);
  path_root_ = core::server_get_extra_setting(site(), "app_folder") == "1" ? "app:" : "disk:";
  co_return CommandResult::Ok;
}

// Gets a token, then tries it on the account request, so a token the service refuses shows up here
// and not in the first listing or transfer. The browser address comes from hosts_, even for a site
// with its own host; the token address comes from endpoints_.
Task<CommandResult> YandexBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(endpoints_.api_base).authority());
  OAuthClient oauth;
  oauth.auth_url = "https://" + hosts_.oauth + "/authorize";
  oauth.token_url = endpoints_.token_url;
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  if (!token) co_return token.error();

  auto account = co_await send_checked(ctx, "GET",
                                       endpoints_.api_base + "?fields=user,total_space,used_space");
  if (!account) {
    // The hint to sign in again goes only with FailedFinal; other failures are passed on without
    // it.
    if (account.error() == CommandResult::FailedFinal) {
      cloud_log_error(ctx,
                      "Yandex Disk didn't accept the sign-in. Sign out in the site's settings and "
                      "connect again.");
    }
    co_return account.error();
  }
  auto value = co_await cloud_parse_json_reply(std::move(*account), ctx);
  // The name serves the log line alone, so a reply that can't be read leaves "?" and the sign-in
  // still succeeds. The login is preferred, then the display name.
  std::string name = "?";
  if (value) {
    if (const json* user = json_member(*value, "user")) {
      name = json_text_member(*user, "login")
                 .value_or(json_text_member(*user, "display_name").value_or("?"));
    }
  } else if (value.error() == CommandResult::Cancelled) {
    // A cancel is the one parse failure that must end the sign-in, or the user's stop would be
    // reported as success.
    co_return CommandResult::Cancelled;
  }
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", name));
  co_return CommandResult::Ok;
}

void YandexBackend::authorize(HttpRequest& request) const {
  request.set_header("Authorization", "OAuth " + token().access_token);
}

// --- Requests ----------------------------------------------------------------------------

Task<CloudResult<std::pair<std::string, json>>> YandexBackend::transfer_link(
    const CommandContext& ctx, std::string_view path, const std::vector<QueryPair>& pairs) {
  // The status is not checked at this point: read_transfer_link does that while it parses the
  // reply.
  auto reply = co_await send(ctx, "GET", yandex_api_url(endpoints_.api_base, path, pairs));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await read_transfer_link(ctx, std::move(*reply));
}

Task<CloudResult<std::pair<std::string, json>>> YandexBackend::read_transfer_link(
    const CommandContext& ctx, HttpReply reply) {
  auto value = co_await cloud_parse_checked_json(std::move(reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  // A missing "href" becomes an empty link and meets the same trust check as a present one, so it
  // ends in the same error.
  std::string link = json_text_member(*value, "href").value_or("");
  if (!yandex_link_trusted(endpoints_.api_base, link)) {
    cloud_log_error(ctx, "Yandex Disk returned a transfer link Quillon doesn't trust.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::make_pair(std::move(link), std::move(*value));
}

Task<CloudResult<void>> YandexBackend::finish_operation(const CommandContext& ctx,
                                                        HttpReply reply) {
  // The status has to be read before the reply is moved into the parser. Anything but 202 means
  // there is no operation to wait for.
  if (reply.status() != 202) co_return CloudResult<void>{};
  auto value = co_await cloud_parse_json_reply(std::move(reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  const auto link = json_text_member(*value, "href");
  if (!link) co_return CloudResult<void>{};
  co_return co_await wait_operation(ctx, *link);
}

Task<CloudResult<void>> YandexBackend::wait_operation(const CommandContext& ctx,
                                                      const std::string& link) {
  // The token goes only to the interface's own origin.
  const auto origin = yandex_origin_url(link);
  // The first test is needed because two empty optionals compare equal: a link and a base that
  // both fail to parse would otherwise pass as the same origin.
  if (!origin || origin != yandex_origin_url(endpoints_.api_base)) {
    cloud_log_error(ctx, "Yandex Disk returned an operation link Quillon doesn't trust.");
    co_return std::unexpected(CommandResult::Failed);
  }
  // Polls 0 to 599 each send a request and then wait a second, so the loop gives up after some ten
  // minutes plus the time the requests take. The limit is tested before sending, so no request
  // number 601 goes out.
  for (int polls = 0;; ++polls) {
    if (polls == kOperationPolls) {
      cloud_log_error(ctx, "Yandex Disk is still working on the operation; check again later.");
      co_return std::unexpected(CommandResult::Failed);
    }
    auto reply = co_await send_checked(ctx, "GET", link);
    if (!reply) co_return std::unexpected(reply.error());
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    // One failed or unreadable status reply ends the wait with its error; polls are not retried.
    if (!value) co_return std::unexpected(value.error());
    const auto status = json_text_member(*value, "status");
    if (status == "success") co_return CloudResult<void>{};
    // Both spellings count as failure. Another status, or none at all, falls through to the wait
    // and is polled again.
    if (status == "failed" || status == "failure") {
      cloud_log_error(ctx, "Yandex Disk couldn't finish the operation.");
      co_return std::unexpected(CommandResult::Failed);
    }
    // A false result from the wait is passed on as a cancel, which lets the user stop between
    // polls.
    if (!co_await cloud_wait(ctx, std::chrono::seconds(1))) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
}

// Files and folders take the same request, so the kind is ignored. The delete may only have been
// accepted when the reply arrives, so finish_operation holds back success until the operation is
// done.
Task<CloudResult<void>> YandexBackend::remove_path(const CommandContext& ctx,
                                                   const std::vector<std::string>& path, PathKind) {
  // "permanently" is sent in both cases, and anything but "1" in the setting, an unset one
  // included, gives "false".
  const std::vector<QueryPair> query = {
      {"path", disk_path(path)},
      {"permanently",
       core::server_get_extra_setting(site(), "hard_delete") == "1" ? "true" : "false"}};
  auto reply = co_await send_checked(ctx, "DELETE",
                                     yandex_api_url(endpoints_.api_base, "/resources", query));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await finish_operation(ctx, std::move(*reply));
}

}  // namespace quillon::engine::cloud::yandex
