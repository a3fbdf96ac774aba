// The Dropbox backend's connection: the endpoints of the site, the OAuth sign-in and its
// renewal after a rejected token, the account check, and the sending of every request with the
// service's reading of failed replies.
#include "engine/cloud/dropbox/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::dropbox {

namespace {

// Logged by sign_in when the account check ends in a conflict or a final failure.
constexpr std::string_view kRejected =
    "Dropbox didn't accept the sign-in. Check the app key and sign in again.";

// The text member, or "?" when it is missing or no text.
std::string shown(const json& object, const char* name) {
  return json_text_member(object, name).value_or("?");
}

}  // namespace

// Clears what an earlier connection left before it reads the site's settings. With signed_in_
// false, sign_in_renewal offers no renewal until a sign-in has succeeded.
Task<CommandResult> DropboxBackend::configure(const CommandContext& ctx) {
  signed_in_ = false;
  token_ = Token{};
  credentials_ = credentials();
  // A bare access token typed as the password becomes token JSON here, so the sign-in has one form
  // to read.
  credentials_.password = dropbox_normalise_password(credentials_.password);
  endpoints_ = dropbox_endpoints(site().host, site().port, hosts_);
  const std::string root = setting("root_namespace");
  path_root_.reset();
  // Without a root namespace path_root_ stays unset and authorize sends no such header. A root of
  // "123" gives {".tag":"namespace_id","namespace_id":"123"}. Bytes that are not valid UTF-8 are
  // replaced, as dump would otherwise throw.
  if (!root.empty()) {
    path_root_ = json{{".tag", "namespace_id"}, {"namespace_id", root}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }
  cloud_log_opening(ctx, cloud_split_address(endpoints_.api_url).rest);
  co_return CommandResult::Ok;
}

// Gets a token for both the first sign-in and a renewal. It works from credentials_, so a caller
// that wants the held token given up has to change it there first.
Task<CloudResult<void>> DropboxBackend::dropbox_sign_in(const CommandContext& ctx) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  OAuthClient oauth;
  oauth.auth_url = hosts_.authorize;
  oauth.token_url = endpoints_.token_url;
  oauth.scopes = {"files.metadata.write", "files.content.write", "files.content.read",
                  "account_info.read"};
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  // Asks Dropbox for a refresh token too, so that a later renewal can do without the browser.
  oauth.extra_params = {{"token_access_type", "offline"}};
  auto token = co_await oauth_sign_in(ctx, client, oauth, site(), credentials_, sign_in_settings_);
  if (!token) co_return std::unexpected(token.error());
  // The token and its JSON in the held credentials change together, since authorize reads the one
  // and the next sign-in the other. signed_in_ is set last, and only on success.
  token_ = std::move(*token);
  credentials_.password = oauth_token_to_json(token_);
  signed_in_ = true;
  co_return CloudResult<void>{};
}

// Having a token does not prove that the service accepts it, so one account call follows. Its
// reply also supplies the name and address for the log.
Task<CommandResult> DropboxBackend::sign_in(const CommandContext& ctx) {
  auto signed_in = co_await dropbox_sign_in(ctx);
  if (!signed_in) co_return signed_in.error();
  // A null argument is serialised as the body "null", which is what Dropbox expects for a call
  // that takes no arguments.
  const json none;
  auto account = co_await dropbox_api_call(ctx, "users/get_current_account", none);
  if (!account) {
    const DropboxError& error = account.error();
    // The conflict is tested first because std::get throws when the variant holds the other type.
    // Failures other than these two, such as a lost connection, keep their own code and do not
    // blame the app key.
    if (std::holds_alternative<DropboxConflict>(error) ||
        std::get<CommandResult>(error) == CommandResult::FailedFinal) {
      cloud_log_error(ctx, std::string(kRejected));
      co_return CommandResult::FailedFinal;
    }
    co_return dropbox_error_code(error);
  }
  // "name" is read as an object with "display_name" or as plain text. Any other shape leaves "?",
  // because a reply that lacks these details must not fail the sign-in.
  std::string name = "?";
  if (account->is_object()) {
    const auto found = account->find("name");
    if (found != account->end() && found->is_object()) {
      name = shown(*found, "display_name");
    } else if (found != account->end() && found->is_string()) {
      name = found->get<std::string>();
    }
  }
  const std::string email = account->is_object() ? shown(*account, "email") : "?";
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {} <{}>", name, email));
  co_return CommandResult::Ok;
}

// Adds the bearer and the path root to a request. Either one is left out when it is not held.
void DropboxBackend::authorize(HttpRequest& request) const {
  if (!token_.access_token.empty()) request.bearer_auth(token_.access_token);
  if (path_root_) request.set_header("Dropbox-API-Path-Root", *path_root_);
}

// The service may reject a token whose own expiry time has not yet come. It is therefore marked as
// expired, in the credentials as well, or the sign-in would find it still valid and keep it.
Task<CloudResult<void>> DropboxBackend::renew_sign_in(const CommandContext& ctx) {
  oauth_announce_renewal(ctx);
  token_ = oauth_token_expired(token_);
  credentials_.password = oauth_token_to_json(token_);
  co_return co_await dropbox_sign_in(ctx);
}

// The argument goes into the header as given, so the caller has to pass text already fit for a
// header, as dropbox_api_arg_json makes it. The body is also the caller's to add.
HttpRequest DropboxBackend::dropbox_content_request(const HttpClientPtr& client,
                                                    std::string_view base,
                                                    std::string_view endpoint,
                                                    std::string_view argument) {
  HttpRequest request = client->post(fmt::format("{}/2/{}", base, endpoint));
  request.header("Dropbox-API-Arg", argument);
  return request;
}

// Turns a reply outside 2xx into an error and decides what is logged. The reply is taken by value
// because reading its body uses it up.
Task<DropboxError> DropboxBackend::dropbox_reply_error(const CommandContext& ctx, HttpReply reply,
                                                       std::span<const std::string_view> answers) {
  const std::uint16_t status = reply.status();
  if (status == 409) {
    auto body = co_await cloud_read_body(std::move(reply), ctx);
    if (!body) co_return body.error();
    std::string summary = dropbox_error_summary(*body);
    // An expected answer differs from other conflicts only in not being logged. With
    // "path/not_found" among the answers, the summary "path/not_found/.." is returned silently,
    // while "path/malformed_path/" is logged first.
    for (const auto answer : answers) {
      if (summary.starts_with(answer)) co_return DropboxConflict{std::move(summary)};
    }
    cloud_log_error(ctx, fmt::format("Dropbox error: {}", dropbox_summary_for_log(summary)));
    // The log shows a trimmed summary, but the caller gets the full text, which it may compare by
    // prefix.
    co_return DropboxConflict{std::move(summary)};
  }
  // A full account is a final failure, as trying again would not make room.
  if (status == 507) {
    cloud_log_error(ctx, "Your Dropbox is full.");
    co_return CommandResult::FailedFinal;
  }
  auto checked = co_await cloud_check_status(std::move(reply), ctx);
  // A status that cloud_check_status lets through is still no 2xx here, so it becomes Failed and
  // cannot pass for success.
  co_return checked ? CommandResult::Failed : checked.error();
}

// Only 200 to 299 counts as success, and the body is left for the caller to read. Without a client
// the call ends before a request is built.
Task<DropboxResult<HttpReply>> DropboxBackend::dropbox_send(
    const CommandContext& ctx, const RequestBuilder& build,
    std::span<const std::string_view> answers) {
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() >= 200 && reply->status() <= 299) co_return std::move(*reply);
  co_return std::unexpected(co_await dropbox_reply_error(ctx, std::move(*reply), answers));
}

Task<DropboxResult<std::string>> DropboxBackend::dropbox_api_text(
    const CommandContext& ctx, std::string_view endpoint, const json& argument,
    std::span<const std::string_view> answers) {
  // Serialised once: a resend after a renewal sends the same bytes.
  const std::string body = argument.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string url = fmt::format("{}/2/{}", endpoints_.api_url, endpoint);
  // The builder refers to the address and the serialised body in this frame, which outlasts every
  // attempt because dropbox_send is awaited here.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(url).body(std::string_view(body), "application/json");
  };
  auto reply = co_await dropbox_send(ctx, build, answers);
  // This error may be a conflict and is passed on whole, so that callers can read its summary. A
  // failure while reading the body below is a plain category.
  if (!reply) co_return std::unexpected(reply.error());
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  co_return std::move(*text);
}

Task<DropboxResult<json>> DropboxBackend::dropbox_api_call(
    const CommandContext& ctx, std::string_view endpoint, const json& argument,
    std::span<const std::string_view> answers) {
  auto text = co_await dropbox_api_text(ctx, endpoint, argument, answers);
  if (!text) co_return std::unexpected(text.error());
  // The service has already answered with success at this point. An error from here means that the
  // reply could not be read, not that the call had no effect.
  auto parsed = cloud_json_read_result(ctx, cloud_parse_json_text(*text));
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return std::move(*parsed);
}

}  // namespace quillon::engine::cloud::dropbox
