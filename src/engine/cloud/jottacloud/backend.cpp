// Jottacloud's addresses, sign-in and the requests every operation shares.
#include "engine/cloud/jottacloud/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_record.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/xml_text.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::jottacloud {

namespace {

constexpr std::string_view kScopesDefault[] = {"openid", "jotta-default", "offline_access"};
constexpr std::string_view kScopesShort[] = {"openid", "offline_access"};

// Only Jottacloud's own sign-in server is built in; a partner's is named in the site.
constexpr JottacloudService kServices[] = {
    {"jottacloud", "Jottacloud", "id.jottacloud.com", "jottacloud", "desktop", kScopesDefault},
    {"elgiganten_dk", "Elgiganten Cloud (Denmark)", "", "elgiganten", "desktop", kScopesDefault},
    {"elgiganten_se", "Elgiganten Cloud (Sweden)", "", "elgiganten", "desktop", kScopesDefault},
    {"elkjop", "Elkj\u00f8p Cloud (Norway)", "", "elkjop", "desktop", kScopesShort},
    {"elko", "ELKO Cloud (Iceland)", "", "elko", "desktop", kScopesShort},
    {"gigantti", "Gigantti Cloud (Finland)", "", "gigantti", "desktop", kScopesDefault},
    {"letsgo", "Let's Go Cloud (Germany)", "", "letsgo", "desktop-win", kScopesShort},
    {"mediamarkt", "MediaMarkt Cloud", "", "mediamarkt", "desktop", kScopesDefault},
    {"onlime", "Onlime (Denmark)", "", "onlime_wl", "desktop", kScopesDefault},
    {"phonero", "Phonero Sky", "", "phonero", "desktop-win", kScopesShort},
    {"tele2", "Tele2 Cloud (Sweden)", "", "comhem", "desktop", kScopesDefault},
    {"telia_no", "Telia Sky (Norway)", "", "get", "desktop", kScopesDefault},
    {"telia_se", "Telia Cloud (Sweden)", "", "telia_se", "desktop", kScopesDefault},
};

constexpr std::string_view kNotSecure = "The sign-in address isn't secure";

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

std::string member_text(const json& value, const char* name) {
  return json_text_member(value, name).value_or(std::string());
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

const JottacloudService* jottacloud_find_service(std::string_view key) {
  for (const auto& service : kServices) {
    if (service.key == key) return &service;
  }
  return nullptr;
}

std::vector<std::string> encode_restricted_segments(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) out.push_back(encode_restricted_chars(segment, kRestricted));
  return out;
}

std::string append_slash_segments(std::optional<std::string_view> prefix,
                                  const std::vector<std::string>& segments) {
  std::string out(prefix.value_or(std::string_view()));
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string jottacloud_saved_to_json(const JottacloudSaved& saved) {
  return fmt::format(
      R"({{"access_token":{},"token_type":{},"refresh_token":{},"expiry":{},"token_url":{},"login":{}}})",
      json_text(saved.access_token), json_text(saved.token_type), json_text(saved.refresh_token),
      json_text(saved.expiry), json_text(saved.token_url), json_text(saved.login));
}

std::optional<JottacloudSaved> jottacloud_saved_from_json(std::string_view text) {
  static constexpr std::string_view kNames[] = {"access_token", "token_type", "refresh_token",
                                                "expiry",       "token_url",  "login"};
  auto record = json_text_record(text, kNames);
  if (!record || !(*record)[0]) return std::nullopt;
  auto& r = *record;
  return JottacloudSaved{std::move(*r[0]),
                         r[1].value_or(std::string()),
                         r[2].value_or(std::string()),
                         r[3].value_or(std::string()),
                         r[4].value_or(std::string()),
                         r[5].value_or(std::string())};
}

std::optional<LoginToken> jottacloud_read_login_token(std::string_view setting) {
  std::string_view text = core::trim_unicode_whitespace(setting);
  while (text.ends_with('=')) text.remove_suffix(1);
  const core::Base64Decoding how{core::Base64Alphabet::UrlSafe, core::Base64Padding::Forbidden};
  auto decoded = core::base64_decode(text, how);
  if (!decoded) return std::nullopt;
  const json value = json::parse(*decoded, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  LoginToken token{member_text(value, "username"), member_text(value, "well_known_link"),
                   member_text(value, "auth_token")};
  if (token.username.empty() || token.well_known_link.empty() || token.auth_token.empty()) {
    return std::nullopt;
  }
  return token;
}

std::string jottacloud_login_fingerprint(std::string_view text) {
  return crypto::digest_hex(crypto::DigestAlgorithm::Md5, core::trim_unicode_whitespace(text))
      .substr(0, 16);
}

std::optional<core::FileTime> jottacloud_parse_time(std::string_view text) {
  // "2020-01-02-T03:04:05Z": RFC 3339 but for the "-" before the "T" (and offsets as "+0100").
  std::string value = trimmed(text);
  if (value.size() < 12 || value[10] != '-' || value[11] != 'T') return std::nullopt;
  value.erase(10, 1);
  return parse_iso8601_time(value);
}

namespace {

pugi::xml_node first_element(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && name == child.name()) return child;
  }
  return {};
}

std::optional<std::uint64_t> read_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<DirEntry> jottacloud_parse_listing(const pugi::xml_node& root) {
  std::vector<DirEntry> entries;
  for (const bool folders : {true, false}) {
    const pugi::xml_node group = first_element(root, folders ? "folders" : "files");
    for (pugi::xml_node item = group.first_child(); item; item = item.next_sibling()) {
      if (item.type() != pugi::node_element) continue;
      const pugi::xml_attribute name = item.attribute("name");
      if (!name || std::string_view(item.attribute("deleted").value()) == "true") continue;
      DirEntry entry;
      entry.name = decode_restricted_chars(name.value(), kRestricted);
      entry.is_dir = folders;
      if (!folders) {
        const pugi::xml_node revision = first_element(item, "currentRevision");
        if (!revision || !revision.first_child()) continue;
        const pugi::xml_node state = first_element(revision, "state");
        if (!state || std::string_view(state.text().get()) != "COMPLETED") continue;
        entry.size = read_size(xml_child_text(revision, "size"));
        if (auto time = jottacloud_parse_time(xml_child_text(revision, "modified"))) {
          entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
          entry.mtime_precision = kTimePrecisionSecond;
        }
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

bool jottacloud_upload_token_allowed(std::string_view api_base, std::string_view upload_url,
                                     std::string_view domain) {
  const auto api = detail::parse_http_url(api_base);
  const auto upload = detail::parse_http_url(upload_url);
  if (!api || !upload) return false;
  const std::string host = core::ascii_lower(upload->host);
  const std::string wanted = core::ascii_lower(domain);
  if (host == core::ascii_lower(api->host)) return true;
  if (wanted.empty()) return false;
  return host == wanted || host.ends_with("." + wanted);
}

std::string jottacloud_allocation_body(std::uint64_t size, std::string_view time,
                                       std::string_view md5, std::string_view path) {
  // An object's members are written in ascending order of their keys.
  json body = json::object();
  body["bytes"] = size;
  body["created"] = std::string(time);
  body["md5"] = std::string(md5);
  body["modified"] = std::string(time);
  body["path"] = std::string(path);
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- Addresses ---------------------------------------------------------------------------

std::string JottacloudBackend::fs_url(const std::vector<std::string>& segments) const {
  std::string out = fs_base_;
  for (const auto* part : {&user_name_, &device_, &mount_}) {
    out += '/';
    out += core::percent_encode_component(*part);
  }
  for (const auto& segment : encode_restricted_segments(segments)) {
    out += '/';
    out += core::percent_encode_component(segment);
  }
  return out;
}

std::string JottacloudBackend::mount_path() const {
  return fmt::format("/{}/{}/{}", user_name_, device_, mount_);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> JottacloudBackend::configure(const CommandContext& ctx) {
  site_base_ = cloud_service_base_url(site(), hosts_.file_host);
  fs_base_ = site_base_ ? *site_base_ + "/jfs" : "https://" + hosts_.file_host + "/jfs";
  api_base_ = site_base_ ? *site_base_ : "https://" + hosts_.api_host;
  device_ = site_setting_or_default(site(), "device", "Jotta");
  mount_ = site_setting_or_default(site(), "mountpoint", "Archive");
  // The saved sign-in renewed in this backend outlives a reconnect to the same site.
  if (!password_site_ || !(*password_site_ == site())) {
    password_ = credentials().password;
    password_site_ = site();
  }
  service_ = jottacloud_find_service(setting("service"));
  partner_.reset();
  if (service_ && !site_base_ && service_->sign_in_host.empty() &&
      setting("sign_in_host").empty()) {
    cloud_log_error(ctx, fmt::format("The sign-in server of {} isn't known. Enter its host name "
                                     "under Sign-in server in the site's advanced settings.",
                                     service_->label));
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> JottacloudBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, fs_base_);
  if (service_) {
    std::string base = site_base_.value_or(std::string());
    if (base.empty()) {
      const std::string named = setting("sign_in_host");
      base = "https://" + (named.empty() ? std::string(service_->sign_in_host) : named);
    }
    const std::string address =
        fmt::format("{}/auth/realms/{}/.well-known/openid-configuration", base, service_->realm);
    auto config = co_await fetch_sign_in_config(ctx, address);
    if (!config) co_return config.error();
    OAuthClient partner;
    partner.auth_url = member_text(*config, "authorization_endpoint");
    partner.token_url = member_text(*config, "token_endpoint");
    partner.scopes.assign(service_->scopes.begin(), service_->scopes.end());
    partner.client_id = std::string(service_->client_id);
    partner_ = std::move(partner);
  }
  const CommandResult token = co_await ensure_token(ctx, false);
  if (token != CommandResult::Ok) co_return token;

  const std::string account_url = api_base_ + "/account/v1/customer";
  auto reply = co_await send_authorized_checked(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->get(account_url);
      });
  if (!reply) co_return reply.error();
  auto account = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!account) co_return account.error();
  const std::string user = member_text(*account, "username");
  if (user.empty() || user.find('/') != std::string::npos) {
    cloud_log_error(ctx, "The service didn't say which account this is");
    co_return CommandResult::FailedFinal;
  }
  user_name_ = user;
  const auto email = json_text_member(*account, "email");
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", email.value_or(user_name_)));
  co_return CommandResult::Ok;
}

// --- Sign-in -----------------------------------------------------------------------------

Task<CloudResult<json>> JottacloudBackend::fetch_sign_in_config(const CommandContext& ctx,
                                                                const std::string& address) {
  if (!url_is_secure_or_same_origin(address, api_base_)) {
    cloud_log_error(ctx, std::string(kNotSecure));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_checked(ctx, client->get(address));
  if (!reply) co_return std::unexpected(reply.error());
  auto config = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!config) co_return std::unexpected(config.error());
  for (const char* member : {"token_endpoint", "authorization_endpoint"}) {
    const auto named = json_text_member(*config, member);
    if (named && !url_is_secure_or_same_origin(*named, api_base_)) {
      cloud_log_error(ctx, std::string(kNotSecure));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
  }
  co_return std::move(*config);
}

Task<CloudResult<JottacloudSaved>> JottacloudBackend::request_token(
    const CommandContext& ctx, const std::string& token_url, const std::vector<QueryPair>& form) {
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  auto request =
      client->post(token_url)
          .body(std::string_view(join_query_pairs(form)), "application/x-www-form-urlencoded")
          .mark_secret();
  auto reply = co_await cloud_send_checked(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  JottacloudSaved saved;
  saved.access_token = member_text(*value, "access_token");
  saved.token_type = member_text(*value, "token_type");
  saved.refresh_token = member_text(*value, "refresh_token");
  saved.token_url = token_url;
  if (const json* lifetime = json_member(*value, "expires_in");
      lifetime && lifetime->is_number_integer()) {
    const bool fits = !lifetime->is_number_unsigned() ||
                      lifetime->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    if (fits) {
      saved.expiry =
          oauth_expiry_text(cloud_now(), lifetime->get<std::int64_t>()).value_or(std::string());
    }
  }
  if (saved.access_token.empty()) {
    cloud_log_error(ctx, "The token response contained no access token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return saved;
}

void JottacloudBackend::store_sign_in(const CommandContext& ctx, const JottacloudSaved& saved) {
  password_ = jottacloud_saved_to_json(saved);
  access_token_ = saved.access_token;
  send_engine_event(ctx, SignInRenewed{site(), credentials().user, password_});
}

Task<CommandResult> JottacloudBackend::ensure_token(const CommandContext& ctx, bool force) {
  if (!partner_) co_return co_await login_token_sign_in(ctx, force);
  if (force) {
    auto renewed = co_await renew_oauth_sign_in(ctx);
    if (!renewed) co_return renewed.error();
  } else {
    auto signed_in = co_await oauth_token(ctx, *partner_);
    if (!signed_in) co_return signed_in.error();
  }
  access_token_ = token().access_token;
  co_return CommandResult::Ok;
}

Task<CommandResult> JottacloudBackend::login_token_sign_in(const CommandContext& ctx, bool force) {
  const std::string login = setting("login_token");
  std::optional<JottacloudSaved> saved = jottacloud_saved_from_json(password_);
  if (saved && saved->token_url.empty()) saved.reset();
  // A login token pasted since the record was made replaces it.
  if (saved && !login.empty() && jottacloud_login_fingerprint(login) != saved->login) {
    saved.reset();
  }

  if (saved) {
    const auto expiry = parse_rfc3339(saved->expiry);
    if (!force && expiry &&
        *expiry > std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now()) +
                      std::chrono::seconds(10)) {
      access_token_ = saved->access_token;
      co_return CommandResult::Ok;
    }
    send_log(ctx, LogKind::Status, "Refreshing the access token\u2026");
    const std::vector<QueryPair> form = {{"grant_type", "refresh_token"},
                                         {"refresh_token", saved->refresh_token},
                                         {"client_id", std::string(kLoginClientId)}};
    auto refreshed = co_await request_token(ctx, saved->token_url, form);
    if (!refreshed) {
      if (refreshed.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
      cloud_log_error(ctx,
                      "The saved sign-in has expired. Generate a new personal login token and "
                      "paste it into the site's settings.");
      co_return CommandResult::FailedFinal;
    }
    if (refreshed->refresh_token.empty()) refreshed->refresh_token = saved->refresh_token;
    refreshed->login = saved->login;
    store_sign_in(ctx, *refreshed);
    co_return CommandResult::Ok;
  }

  if (login.empty()) {
    cloud_log_error(ctx,
                    "No personal login token set. Generate one in the security settings of your "
                    "account and paste it into the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  const auto token = jottacloud_read_login_token(login);
  if (!token) {
    cloud_log_error(ctx,
                    "The personal login token couldn't be read. Copy it again from the security "
                    "settings of your account.");
    co_return CommandResult::FailedFinal;
  }
  send_log(ctx, LogKind::Status, "Signing in with the personal login token\u2026");
  auto config = co_await fetch_sign_in_config(ctx, token->well_known_link);
  if (!config) co_return config.error();
  const auto token_url = json_text_member(*config, "token_endpoint");
  if (!token_url) {
    cloud_log_error(ctx, "The service's sign-in settings have no token address");
    co_return CommandResult::FailedFinal;
  }
  const std::vector<QueryPair> form = {{"client_id", std::string(kLoginClientId)},
                                       {"grant_type", "password"},
                                       {"password", token->auth_token},
                                       {"scope", std::string(kLoginScope)},
                                       {"username", token->username}};
  auto granted = co_await request_token(ctx, *token_url, form);
  if (!granted) {
    if (granted.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
    cloud_log_error(ctx,
                    "The personal login token wasn't accepted. It works only once: generate a new "
                    "one and paste it into the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  granted->login = jottacloud_login_fingerprint(login);
  store_sign_in(ctx, *granted);
  co_return CommandResult::Ok;
}

void JottacloudBackend::authorize(HttpRequest& request) const {
  request.bearer_auth(partner_ ? token().access_token : access_token_);
}

Task<CloudResult<void>> JottacloudBackend::renew_sign_in(const CommandContext& ctx) {
  oauth_announce_renewal(ctx);
  const CommandResult renewed = co_await ensure_token(ctx, true);
  if (renewed != CommandResult::Ok) co_return std::unexpected(renewed);
  co_return CloudResult<void>{};
}

// --- File-system requests ----------------------------------------------------------------

Task<CloudResult<std::optional<std::string>>> JottacloudBackend::fs_request(
    const CommandContext& ctx, std::string_view method, const std::vector<std::string>& segments,
    const std::vector<QueryPair>& query, bool trailing_slash) {
  std::string url = fs_url(segments);
  if (trailing_slash) url += '/';
  if (!query.empty()) url += "?" + join_query_pairs(query);
  auto reply = co_await send_authorized(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return client->request(std::string(method), url);
      });
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() == 404) co_return std::nullopt;
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto body = co_await cloud_read_body(std::move(*checked), ctx);
  if (!body) co_return std::unexpected(body.error());
  co_return std::move(*body);
}

Task<CloudResult<std::optional<CloudXml>>> JottacloudBackend::fetch_xml(
    const CommandContext& ctx, const std::vector<std::string>& segments) {
  const std::vector<QueryPair> no_query;
  auto body = co_await fs_request(ctx, "GET", segments, no_query, false);
  if (!body) co_return std::unexpected(body.error());
  if (!*body) co_return std::nullopt;
  auto parsed = cloud_parse_xml_reply(**body);
  if (!parsed) {
    cloud_log_error(ctx, parsed.error());
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*parsed);
}

}  // namespace quillon::engine::cloud::jottacloud
