// Signing in: the Apple ID's SRP proof at the sign-in service, the account login at the setup
// service, the saved session tried first and saved again once it changed, and the drive
// addresses the account reply names.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/icloud/account.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/icloud/saved.hpp"
#include "engine/cloud/icloud/srp_proof.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

std::optional<crypto::Bytes> base64_bytes(std::string_view text) {
  crypto::Bytes out;
  if (!core::base64_decode_into(text, {}, out)) return std::nullopt;
  return out;
}

// The key derivation on the blocking pool: its cost is the server's choice.
Task<std::optional<std::expected<SecretBytes, std::string>>> derive_key(const CommandContext& ctx,
                                                                        const std::string& password,
                                                                        crypto::Bytes salt,
                                                                        std::uint32_t iterations,
                                                                        std::string protocol) {
  auto job = [password = SecretString(password), salt = std::move(salt), iterations,
              protocol = std::move(protocol)] {
    return icloud_password_key(password.view(), salt, iterations, protocol);
  };
  if (!ctx.blocking) co_return job();
  auto ran = run_blocking(*ctx.blocking, std::move(job));
  auto outcome = co_await run_cancellable(ctx, std::move(ran));
  if (!outcome || !*outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

// The request bodies and queries, made outside the coroutines: g++ 12 cannot keep a braced
// list's array in a coroutine frame.
// The browser's description, its members in this order.
std::string client_info() {
  return nlohmann::ordered_json{
      {"U", kBrowserUserAgent}, {"L", "en-US"}, {"Z", "GMT-05:00"}, {"V", "1.1"}, {"F", ""}}
      .dump();
}

std::string page_query(const std::string& frame, const std::string& client_id) {
  return join_query_pairs({
      {"frame_id", frame},
      {"language", "en_US"},
      {"skVersion", "7"},
      {"iframeId", frame},
      {"client_id", client_id},
      {"redirect_uri", std::string(kWebOrigin)},
      {"response_type", "code"},
      {"response_mode", "web_message"},
      {"state", frame},
      {"authVersion", "latest"},
  });
}

std::string federate_body(const std::string& apple_id) {
  return icloud_json_text(json{{"accountName", apple_id}, {"rememberMe", true}});
}

std::string init_body(const crypto::Bytes& public_value, const std::string& apple_id) {
  return icloud_json_text(json{{"a", core::base64_encode(public_value)},
                               {"accountName", apple_id},
                               {"protocols", json::array({"s2k", "s2k_fo"})}});
}

std::string complete_body(const std::string& apple_id, const std::string& c,
                          const SrpProofs& proofs, const std::string& trust_token) {
  const json trust = trust_token.empty() ? json::array() : json::array({trust_token});
  return icloud_json_text(json{{"accountName", apple_id},
                               {"c", c},
                               {"m1", core::base64_encode(proofs.m1)},
                               {"m2", core::base64_encode(proofs.m2)},
                               {"rememberMe", true},
                               {"trustTokens", trust}});
}

std::string account_login_body(const ICloudAuthState& auth) {
  return icloud_json_text(json{{"accountCountryCode", auth.account_country},
                               {"dsWebAuthToken", auth.session_token},
                               {"extended_login", true},
                               {"trustToken", auth.trust_token}});
}

}  // namespace

Task<CloudResult<HttpReply>> ICloudDriveBackend::send_sign_in_request(const CommandContext& ctx,
                                                                      HttpRequest request) {
  const std::string frame = auth_.frame_text();
  request.header("Accept", "application/json");
  request.header("Content-Type", "application/json");
  request.header("User-Agent", kBrowserUserAgent);
  request.header("Origin", kSignInOrigin);
  request.header("Referer", std::string(kSignInOrigin) + "/");
  request.header("X-Apple-Widget-Key", auth_.client_id);
  request.header("X-Apple-OAuth-Client-Id", auth_.client_id);
  request.header("X-Apple-OAuth-Client-Type", "firstPartyAuth");
  request.header("X-Apple-OAuth-Redirect-URI", kWebOrigin);
  request.header("X-Apple-OAuth-Require-Grant-Code", "true");
  request.header("X-Apple-OAuth-Response-Mode", "web_message");
  request.header("X-Apple-OAuth-Response-Type", "code");
  request.header("X-Apple-OAuth-State", frame);
  request.header("X-Apple-Frame-Id", frame);
  request.header("X-Requested-With", "XMLHttpRequest");
  request.header("X-Apple-Mandate-Security-Upgrade", "0");
  request.header("X-Apple-I-Require-UE", "true");
  request.header("X-Apple-I-FD-Client-Info", client_info());
  if (!auth_.auth_attributes.empty()) {
    request.sensitive_header("X-Apple-Auth-Attributes", auth_.auth_attributes);
  }
  if (!auth_.scnt.empty()) request.sensitive_header("scnt", auth_.scnt);
  if (!auth_.session_id.empty())
    request.sensitive_header("X-Apple-ID-Session-Id", auth_.session_id);
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (reply) icloud_capture_reply_headers(auth_, *reply);
  co_return std::move(reply);
}

Task<CloudResult<void>> ICloudDriveBackend::srp_sign_in(const CommandContext& ctx) {
  if (password_.empty()) {
    cloud_log_error(ctx, "No password set. Enter your Apple ID password in the site's settings.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  send_log(ctx, LogKind::Status, "Signing in to your Apple ID\u2026");
  auth_.two_factor_required = false;
  const std::string& base = addresses_.sign_in;

  // The sign-in page, for the session headers and cookies it hands out.
  HttpRequest page =
      client->get(base + "/authorize/signin?" + page_query(auth_.frame_text(), auth_.client_id));
  page.header("Accept", "*/*");
  page.header("User-Agent", kBrowserUserAgent);
  auto page_reply = co_await cloud_send_request(ctx, std::move(page));
  if (!page_reply) co_return std::unexpected(page_reply.error());
  icloud_capture_reply_headers(auth_, *page_reply);
  if (auto checked = co_await cloud_check_status(std::move(*page_reply), ctx); !checked) {
    co_return std::unexpected(checked.error());
  }

  HttpRequest federate = client->post(base + "/federate?isRememberMeEnabled=true");
  federate.body(federate_body(apple_id_));
  auto federated = co_await send_sign_in_request(ctx, std::move(federate));
  if (!federated) co_return std::unexpected(federated.error());
  if (auto checked = co_await cloud_check_status(std::move(*federated), ctx); !checked) {
    co_return std::unexpected(checked.error());
  }

  auto keys = icloud_srp_new_ephemeral();
  if (!keys) {
    cloud_log_error(ctx, "The system's random generator failed");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  HttpRequest init = client->post(base + "/signin/init");
  init.body(init_body(keys->public_value, apple_id_));
  auto started = co_await send_sign_in_request(ctx, std::move(init));
  if (!started) co_return std::unexpected(started.error());
  auto init_reply = co_await cloud_parse_checked_json(std::move(*started), ctx);
  if (!init_reply) co_return std::unexpected(init_reply.error());

  const SignInChallenge challenge = icloud_read_challenge(*init_reply);
  const auto refuse = [&](std::string text) -> CloudResult<void> {
    cloud_log_error(ctx, std::move(text));
    return std::unexpected(CommandResult::FailedFinal);
  };
  auto salt = base64_bytes(challenge.salt);
  if (!salt) co_return refuse("Apple sent an unreadable salt");
  auto b = base64_bytes(challenge.b);
  if (!b) co_return refuse("Apple sent an unreadable challenge");
  crypto::Bytes key_salt = *salt;
  auto key = co_await derive_key(ctx, password_, std::move(key_salt), challenge.iterations,
                                 challenge.protocol);
  if (!key) co_return std::unexpected(CommandResult::Cancelled);
  if (!*key) co_return refuse(std::move(key->error()));
  auto proofs = icloud_srp_proofs(*keys, apple_id_, **key, *salt, *b);
  if (!proofs) co_return refuse(std::move(proofs.error()));

  HttpRequest complete = client->post(base + "/signin/complete?isRememberMeEnabled=true");
  complete.body(complete_body(apple_id_, challenge.c, *proofs, auth_.trust_token)).mark_secret();
  auto completed = co_await send_sign_in_request(ctx, std::move(complete));
  if (!completed) co_return std::unexpected(completed.error());
  const std::uint16_t status = completed->status();
  if (icloud_success(status)) co_return CloudResult<void>{};
  if (status == 401 || status == 403) {
    co_return refuse(
        "Apple didn't accept the Apple ID or password. Check them in the site's settings.");
  }
  if (status == 409) {
    auth_.two_factor_required = true;
    co_return CloudResult<void>{};
  }
  if (status == 412) {
    *completed = HttpReply();
    HttpRequest repair = client->post(base + "/repair/complete");
    repair.body("{}");
    auto repaired = co_await send_sign_in_request(ctx, std::move(repair));
    if (!repaired) co_return std::unexpected(repaired.error());
    if (auto checked = co_await cloud_check_status(std::move(*repaired), ctx); !checked) {
      co_return std::unexpected(checked.error());
    }
    co_return CloudResult<void>{};
  }
  auto checked = co_await cloud_check_status(std::move(*completed), ctx);
  co_return std::unexpected(checked ? CommandResult::Failed : checked.error());
}

Task<CloudResult<json>> ICloudDriveBackend::account_login(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->post(addresses_.setup + "/accountLogin");
  icloud_web_headers(request, CookieJar{});
  request.body(account_login_body(auth_)).mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  icloud_capture_reply_headers(auth_, *reply);
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await cloud_parse_json_reply(std::move(*checked), ctx);
}

Task<CloudResult<void>> ICloudDriveBackend::request_trust(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  HttpRequest trust = client->get(addresses_.sign_in + "/2sv/trust");
  auto reply = co_await send_sign_in_request(ctx, std::move(trust));
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auth_.two_factor_required = false;
  co_return CloudResult<void>{};
}

CloudResult<void> ICloudDriveBackend::read_service_addresses(const CommandContext& ctx,
                                                             const json& account) {
  static const json kNone;
  const auto found = account.is_object() ? account.find("webservices") : account.end();
  const json& webservices = account.is_object() && found != account.end() ? *found : kNone;
  std::string drivews = icloud_service_url(webservices, "drivews");
  std::string docws = icloud_service_url(webservices, "docws");
  if (drivews.empty() || docws.empty()) {
    cloud_log_error(ctx,
                    "iCloud Drive isn't available for this Apple ID. Turn it on in the iCloud "
                    "settings of one of your devices.");
    return std::unexpected(CommandResult::FailedFinal);
  }
  if (!cloud_link_trusted_from(addresses_.allow_plain_http, drivews) ||
      !cloud_link_trusted_from(addresses_.allow_plain_http, docws)) {
    cloud_log_error(ctx,
                    "Apple returned an iCloud Drive address that isn't HTTPS, so Quillon won't "
                    "use it.");
    return std::unexpected(CommandResult::FailedFinal);
  }
  const json& drive = webservices["drivews"];
  const auto pcs = drive.find("pcsRequired");
  pcs_required_ = pcs != drive.end() && pcs->is_boolean() && pcs->get<bool>();
  drivews_ = std::move(drivews);
  docws_ = std::move(docws);
  return {};
}

void ICloudDriveBackend::save_session(const CommandContext& ctx) {
  const std::string record =
      icloud_saved_to_json(Saved{password_, auth_.trust_token, auth_.cookies});
  if (record == stored_password_) return;
  stored_password_ = record;
  send_engine_event(ctx, SignInRenewed{site(), credentials().user, record});
}

Task<CloudResult<void>> ICloudDriveBackend::ensure_session(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  std::optional<json> account;
  if (!auth_.cookies.empty()) {
    HttpRequest validate = client->post(addresses_.setup + "/validate");
    icloud_web_headers(validate, auth_.cookies);
    auto reply = co_await cloud_send_request(ctx, std::move(validate));
    if (!reply) co_return std::unexpected(reply.error());
    if (!icloud_success(reply->status())) {
      *reply = HttpReply();
      send_log(ctx, LogKind::Status,
               "The saved iCloud session has expired, signing in again\u2026");
      auth_.cookies.clear();
    } else {
      icloud_capture_reply_headers(auth_, *reply);
      auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
      if (!parsed) co_return std::unexpected(parsed.error());
      if (icloud_two_factor_required(auth_.two_factor_required, *parsed)) {
        auth_.cookies.clear();
      } else {
        account = std::move(*parsed);
      }
    }
  }
  if (!account) {
    auto signed_in = co_await srp_sign_in(ctx);
    if (!signed_in) co_return std::unexpected(signed_in.error());
    if (!auth_.two_factor_required) {
      auto login = co_await account_login(ctx);
      if (!login) co_return std::unexpected(login.error());
      auth_.two_factor_required = icloud_two_factor_required(auth_.two_factor_required, *login);
      if (!auth_.two_factor_required) account = std::move(*login);
    }
    if (auth_.two_factor_required) {
      auto verified = co_await verify_two_factor(ctx);
      if (!verified) co_return std::unexpected(verified.error());
      auto login = co_await account_login(ctx);
      if (!login) co_return std::unexpected(login.error());
      if (icloud_two_factor_required(auth_.two_factor_required, *login)) {
        cloud_log_error(ctx,
                        "Apple still wants a verification code. Connect again to get a new one.");
        co_return std::unexpected(CommandResult::FailedFinal);
      }
      account = std::move(*login);
    }
  }
  if (auto read = read_service_addresses(ctx, *account); !read) {
    co_return std::unexpected(read.error());
  }
  if (auto approved = co_await wait_for_adp_approval(ctx); !approved) {
    co_return std::unexpected(approved.error());
  }
  save_session(ctx);
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::icloud
