// Google Cloud Storage sign-in: the service account's key file and the JWT it signs for an
// access token, the browser sign-in through the shared OAuth flow, and the token reused until
// ten seconds before it expires or until the service refuses it.
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/crypto/rsa.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::int64_t kLifetime = 3600;

std::mutex& hosts_mutex() {
  static std::mutex mutex;
  return mutex;
}
GcsHosts& hosts_value() {
  static GcsHosts hosts;
  return hosts;
}

// The string member, or the reason it can't be used; `required` members must be present.
std::expected<std::string, std::string> member_text(const json& object, const char* name,
                                                    bool required) {
  const auto found = object.find(name);
  if (found == object.end()) {
    if (required) return std::unexpected(fmt::format("the member \"{}\" is missing", name));
    return std::string();
  }
  if (!found->is_string()) {
    return std::unexpected(fmt::format("the member \"{}\" isn't a text", name));
  }
  return found->get<std::string>();
}

void wipe_json_string(json& object, const char* name) {
  if (!object.is_object()) return;
  const auto found = object.find(name);
  if (found != object.end() && found->is_string()) {
    auto& text = found->get_ref<std::string&>();
    secure_wipe(text.data(), text.size());
  }
}

}  // namespace

GcsHosts gcs_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_value();
}

void set_gcs_hosts(GcsHosts hosts) {
  std::lock_guard lock(hosts_mutex());
  hosts_value() = std::move(hosts);
}

std::expected<ServiceAccount, std::string> gcs_read_service_account(std::string_view text) {
  std::set<std::string> seen;
  std::string repeated;
  const json::parser_callback_t notice = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && repeated.empty()) {
      if (!seen.insert(parsed.get<std::string>()).second) repeated = parsed.get<std::string>();
    }
    return true;
  };
  json parsed = json::parse(text, notice, false);
  struct Wiper {
    json& value;
    ~Wiper() { wipe_json_string(value, "private_key"); }
  } wiper{parsed};
  if (parsed.is_discarded()) return std::unexpected("the text isn't one JSON object");
  if (!parsed.is_object()) return std::unexpected("the text isn't one JSON object");
  if (!repeated.empty()) {
    return std::unexpected(fmt::format("the member \"{}\" appears more than once", repeated));
  }
  ServiceAccount account;
  auto type = member_text(parsed, "type", false);
  auto email = member_text(parsed, "client_email", true);
  auto key = member_text(parsed, "private_key", true);
  auto key_id = member_text(parsed, "private_key_id", false);
  auto token_uri = member_text(parsed, "token_uri", false);
  for (const auto* read : {&type, &email, &key, &key_id, &token_uri}) {
    if (!*read) return std::unexpected(read->error());
  }
  account.type = std::move(*type);
  account.client_email = std::move(*email);
  account.private_key = SecretString(*key);
  secure_wipe(key->data(), key->size());
  account.private_key_id = std::move(*key_id);
  account.token_uri = std::move(*token_uri);
  return account;
}

std::string gcs_jwt_header(std::string_view key_id) {
  json header = json::object();
  header["alg"] = "RS256";
  if (!key_id.empty()) header["kid"] = key_id;
  header["typ"] = "JWT";
  return header.dump();
}

std::string gcs_jwt_claims(std::string_view audience, std::int64_t issued_at,
                           std::string_view issuer) {
  json claims = json::object();
  claims["aud"] = audience;
  claims["exp"] = issued_at + kLifetime;
  claims["iat"] = issued_at;
  claims["iss"] = issuer;
  claims["scope"] = kGcsScope;
  return claims.dump();
}

std::expected<std::string, std::string> gcs_service_account_assertion(const ServiceAccount& account,
                                                                      std::string_view token_url,
                                                                      std::int64_t issued_at) {
  const std::string_view pem = account.private_key.view();
  const auto form = pem.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos
                        ? crypto::RsaPemForm::Pkcs1
                        : crypto::RsaPemForm::Pkcs8;
  auto key = crypto::rsa_private_key_from_pem(pem, form);
  if (!key) return std::unexpected(fmt::format("invalid private key: {}", key.error()));
  return crypto::rs256_jws(gcs_jwt_header(account.private_key_id),
                           gcs_jwt_claims(token_url, issued_at, account.client_email), *key);
}

void GcsBackend::authorize(HttpRequest& request) const {
  if (token_ && !token_->access_token.empty()) request.bearer_auth(token_->access_token);
}

Task<CloudResult<Token>> GcsBackend::service_account_token(const CommandContext& ctx) {
  const ServiceAccount& account = *service_account_;
  const std::string token_url =
      account.token_uri.empty() ? gcs_hosts().token_url : account.token_uri;
  const auto issued_at =
      std::chrono::duration_cast<std::chrono::seconds>(cloud_now().time_since_epoch()).count();
  auto assertion = gcs_service_account_assertion(account, token_url, issued_at);
  if (!assertion) {
    cloud_log_error(ctx, fmt::format("Could not sign the service account's token request: {}",
                                     assertion.error()));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Requesting an access token for {}\u2026", account.client_email));
  const HttpClientPtr& client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  const std::string body = fmt::format("grant_type={}&assertion={}",
                                       core::percent_encode_component(kJwtBearerGrant), *assertion);
  HttpRequest post = client->post(token_url);
  post.body(std::string_view(body), "application/x-www-form-urlencoded").mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(post));
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) {
    if (checked.error() == CommandResult::TimedOut) co_return std::unexpected(checked.error());
    cloud_log_error(ctx,
                    "The service account was refused. Check that the key is valid and hasn't "
                    "been deleted.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto parsed = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!parsed) co_return std::unexpected(parsed.error());
  const auto access = parsed->is_object() ? parsed->find("access_token") : parsed->end();
  if (!parsed->is_object() || access == parsed->end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    cloud_log_error(ctx, "The token response contained no access token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  std::int64_t lifetime = kLifetime;
  if (const auto expires = parsed->find("expires_in"); expires != parsed->end()) {
    if (expires->is_number_integer()) {
      lifetime = expires->get<std::int64_t>();
    } else if (expires->is_number_unsigned() &&
               expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      lifetime = static_cast<std::int64_t>(expires->get<std::uint64_t>());
    }
  }
  auto expiry = oauth_expiry_text(cloud_now(), lifetime);
  if (!expiry) {
    cloud_log_error(ctx, "The token response named a lifetime that can't be used.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return Token{access->get<std::string>(), "Bearer", "", std::move(*expiry)};
}

Task<CloudResult<void>> GcsBackend::authorization(const CommandContext& ctx) {
  if (token_ && oauth_token_is_valid(*token_) && (service_account_ || oauth_started_)) {
    co_return CloudResult<void>{};
  }
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  if (service_account_) {
    auto token = co_await service_account_token(ctx);
    if (!token) co_return std::unexpected(token.error());
    token_ = std::move(*token);
    co_return CloudResult<void>{};
  }
  if (!oauth_) co_return std::unexpected(CommandResult::NotConnected);
  // The shared sign-in keeps a valid saved token without a request, refreshes an expired one
  // or signs in through the browser; a new token is saved into the site.
  auto token = co_await oauth_token(ctx, *oauth_, sign_in_settings_);
  if (!token) co_return std::unexpected(token.error());
  oauth_started_ = true;
  token_ = std::move(*token);
  co_return CloudResult<void>{};
}

Task<CloudResult<void>> GcsBackend::renew_sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Access token expired, getting a new one\u2026");
  if (token_) token_->expiry = "1970-01-01T00:00:00Z";
  if (oauth_ && oauth_started_) {
    // The shared sign-in refreshes the token it handed out last, or signs in again.
    auto renewed = co_await renew_oauth_sign_in(ctx);
    if (!renewed) co_return std::unexpected(renewed.error());
    token_ = token();
    co_return CloudResult<void>{};
  }
  co_return co_await authorization(ctx);
}

}  // namespace quillon::engine::cloud::gcs
