/*
 * Runs Storj on top of the S3 backend by trading the user's access grant for S3 keys. configure
 * obtains the grant, register_grant posts it to the auth service and stores the keys and gateway
 * from the reply, and configure_s3 then sets up S3 with them. The registration stays in memory, so
 * a later connect with the same grant skips the request unless the keys were refused for good.
 */
#include "engine/cloud/storj/storj.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/signing.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::storj {

namespace {

// The outcome of one registration. The SHA-256 of the grant lets configure tell whether a grant is
// the registered one without keeping its text here.
struct StorjRegistration {
  std::string grant_digest;
  std::string access_key_id;
  std::string secret_key;
  std::string gateway;
};

// A missing member and one that isn't a string both read as empty, so callers need to test only
// for emptiness; get would throw on another type.
std::string json_text(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return std::string(core::trim_unicode_whitespace(found->get<std::string>()));
}

class StorjBackend final : public s3::S3Backend {
 public:
  StorjBackend() : S3Backend(cloud_service(core::kProtocolStorj)) {}

 protected:
  // Registers the grant (once per grant) and sets up S3 against the gateway it gave.
  Task<CommandResult> configure(const CommandContext& ctx) override;
  // A gateway that refuses the keys for good sends the next connect back to registration.
  Task<CommandResult> sign_in(const CommandContext& ctx) override {
    const CommandResult result = co_await S3Backend::sign_in(ctx);
    if (result == CommandResult::FailedFinal) registration_.reset();
    co_return result;
  }

 private:
  Task<CommandResult> register_grant(const CommandContext& ctx, const core::Server& server,
                                     const std::string& grant, std::string digest);

  // Set by a successful register_grant and emptied when the S3 set-up or sign-in ends in
  // FailedFinal. Other failures keep it, so a retry can reuse the keys.
  std::optional<StorjRegistration> registration_;
};

Task<CommandResult> StorjBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  std::string grant(core::trim_unicode_whitespace(credentials().password));
  std::string no_user;
  const SecretQuestion question{
      .host = server.host, .message = "Paste your Storj access grant.", .ask_user_name = false};
  const CommandResult asked = co_await ask_secret(ctx, question, no_user, grant);
  if (asked != CommandResult::Ok) co_return asked;
  // Trimmed again because ask_secret may have put newly entered text here. The digest is taken
  // after this, so stray white space round the same grant doesn't cause another registration.
  grant = std::string(core::trim_unicode_whitespace(grant));
  if (grant.empty()) {
    cloud_log_error(ctx, "Paste your Storj access grant into the site's access grant field.");
    co_return CommandResult::FailedFinal;
  }
  std::string digest = sha256_hex(grant);
  // Past this block registration_ holds a value: either it matched already, or register_grant
  // returned Ok, which it does only after setting it.
  if (!registration_ || registration_->grant_digest != digest) {
    const CommandResult registered = co_await register_grant(ctx, server, grant, std::move(digest));
    if (registered != CommandResult::Ok) co_return registered;
  }

  // S3 gets a changed copy of the site: the gateway takes the place of the auth service's host,
  // while settings not overwritten here carry over.
  core::Server gateway_site = server;
  gateway_site.protocol = core::kProtocolS3;
  gateway_site.host = registration_->gateway;
  gateway_site.port = 443;
  core::server_set_extra_setting(gateway_site, "provider", "Storj");
  core::server_set_extra_setting(gateway_site, "region", "us-east-1");
  core::Credentials keys;
  keys.logon_type = core::LogonType::Password;
  keys.user = registration_->access_key_id;
  keys.password = registration_->secret_key;
  const CommandResult result = co_await configure_s3(ctx, gateway_site, keys);
  // Without this, the next connect with the same grant would match the digest and reuse the
  // refused keys.
  if (result == CommandResult::FailedFinal) registration_.reset();
  co_return result;
}

Task<CommandResult> StorjBackend::register_grant(const CommandContext& ctx,
                                                 const core::Server& server,
                                                 const std::string& grant, std::string digest) {
  std::string base(core::trim_unicode_whitespace(server.host));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The site's host field names the auth service, not the gateway; left empty, it means the
  // default service.
  if (base.empty()) base = kStorjAuthHost;
  const std::string url = cloud_site_base_url(base, 0) + "/v1/access";
  // The grant must not follow a redirect to another origin.
  auto client = s3::s3_build_http_client(*ctx.options, server);
  if (!client) {
    cloud_log_error(ctx, fmt::format("Could not set up the HTTP client: {}", client.error()));
    co_return CommandResult::FailedFinal;
  }
  send_log(ctx, LogKind::Status, "Registering the access grant with Storj\u2026");
  auto request =
      (*client)->post(url).body(storj_registration_body(grant), "application/json").mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request));
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status < 200 || status > 299) {
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    // If the body can't be read, the text stays empty and the status alone is reported.
    const std::string text = body ? std::move(*body) : std::string();
    std::string detail;
    const auto parsed = cloud_json_or_null(text);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      detail = parsed["error"].get<std::string>();
    } else {
      // A body without a JSON "error" string is shown as text, cut to 300 characters. The count is
      // of decoded characters, so none is split: two-byte letters fill 600 bytes.
      detail = core::utf8_repair(text);
      std::size_t chars = 0;
      std::size_t cut = 0;
      while (cut < detail.size() && chars < 300) {
        // Advancing by at least one byte keeps the loop moving whatever length the decoder gives.
        cut += std::max<std::size_t>(1, core::decode_utf8_at(detail, cut).length);
        ++chars;
      }
      detail.resize(std::min(cut, detail.size()));
    }
    const auto reason = http_status_reason(status);
    cloud_log_error(ctx, fmt::format("Storj didn't accept the access grant ({} {}): {}", status,
                                     reason ? *reason : "", core::trim_unicode_whitespace(detail)));
    // 403 gives FailedFinal, 503 gives TimedOut, and a status in neither range, such as 304, gives
    // Failed.
    if (status >= 400 && status <= 499) co_return CommandResult::FailedFinal;
    if (status >= 500 && status <= 599) co_return CommandResult::TimedOut;
    co_return CommandResult::Failed;
  }
  auto json = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!json) co_return json.error();
  // Filled in a local and stored only after every check below, so a bad reply leaves the previous
  // registration_ untouched. A reply that isn't an object leaves the keys empty and fails the
  // first check.
  StorjRegistration registration;
  registration.grant_digest = std::move(digest);
  if (json->is_object()) {
    registration.access_key_id = json_text(*json, "access_key_id");
    registration.secret_key = json_text(*json, "secret_key");
    registration.gateway = json_text(*json, "endpoint");
  }
  if (registration.access_key_id.empty() || registration.secret_key.empty()) {
    cloud_log_error(ctx, "The Storj auth service didn't return S3 credentials");
    co_return CommandResult::Failed;
  }
  if (registration.gateway.empty()) registration.gateway = kStorjDefaultGateway;
  if (!boost::urls::parse_uri(registration.gateway)) {
    cloud_log_error(ctx,
                    fmt::format("The Storj auth service returned an invalid gateway address {}",
                                registration.gateway));
    co_return CommandResult::Failed;
  }
  if (!storj_address_allowed(registration.gateway)) {
    cloud_log_error(ctx, fmt::format("The Storj auth service returned a gateway address that isn't "
                                     "HTTPS: {}",
                                     registration.gateway));
    co_return CommandResult::Failed;
  }
  registration_ = std::move(registration);
  co_return CommandResult::Ok;
}

}  // namespace

BackendPtr storj_backend() { return std::make_unique<StorjBackend>(); }

bool storj_address_allowed(std::string_view url) {
  if (!detail::parse_http_url(url)) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (parsed->scheme() == "https") return true;
  if (parsed->scheme() != "http") return false;
  std::string host(parsed->encoded_host());
  if (host == "localhost") return true;
  // make_address takes an IPv6 address without the brackets a URL needs, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  // Host names other than localhost end here: they aren't looked up, even if they would resolve to
  // a loopback address.
  if (error) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// The grant has to be valid UTF-8, because dump throws on a string that isn't.
std::string storj_registration_body(std::string_view grant) {
  nlohmann::ordered_json body;
  body["access_grant"] = std::string(grant);
  body["public"] = false;
  return body.dump();
}

}  // namespace quillon::engine::cloud::storj
