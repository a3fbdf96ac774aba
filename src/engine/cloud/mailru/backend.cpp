// Mail.ru Cloud's sign-in and token, the dispatcher and the two request forms every operation
// uses: the JSON web API and the binary meta-server protocol.
#include "engine/cloud/mailru/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/cloud/retry.hpp"

namespace quillon::engine::cloud::mailru {

namespace {

// A 403 means the token went stale: the request is sent again after one new sign-in.
ReplyVerdict classify(const HttpReply& reply) {
  if (reply.status() == 403) return {ReplyClass::Expired, std::nullopt};
  if (is_retried_status(reply.status())) return {ReplyClass::RateLimited, std::nullopt};
  // Other statuses go back to the caller, which is how api_request gets to see a 404.
  return {};
}

// Asks the trimming function itself, so that a word ends at exactly the characters which trimming
// would remove.
bool is_space(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return core::trim_unicode_whitespace(one).empty();
}

// The first word of a text, words parted by any white space.
std::string first_word(std::string_view text) {
  const std::u32string chars = utf8_code_points(text);
  std::size_t start = 0;
  while (start < chars.size() && is_space(chars[start])) ++start;
  std::size_t end = start;
  while (end < chars.size() && !is_space(chars[end])) ++end;
  std::string out;
  for (std::size_t i = start; i < end; ++i) append_utf8(out, chars[i]);
  return out;
}

}  // namespace

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> MailruBackend::configure(const CommandContext& ctx) {
  // Server addresses and the token belong to the settings they were fetched with, so both are
  // dropped before new ones are read. This has to run before sign_in, which needs the base
  // addresses, credentials and client ID set here.
  dispatcher_cache_.clear();
  token_ = Token{};
  std::string_view host = core::trim_unicode_whitespace(site().host);
  while (host.ends_with('/')) host.remove_suffix(1);
  // A site host with a scheme replaces all three built-in hosts: the API, the dispatcher and the
  // token request then share one base. A host without a scheme is not used, and the addresses come
  // from hosts_.
  if (cloud_names_scheme(host)) {
    api_base_ = dispatcher_base_ = cloud_site_base_url(host, site().port);
    token_url_ = api_base_ + "/token";
  } else {
    api_base_ = "https://" + hosts_.api;
    dispatcher_base_ = "https://" + hosts_.dispatcher;
    token_url_ = "https://" + hosts_.sign_in + "/token";
  }
  user_ = credentials().user;
  password_ = credentials().password;
  // The user name is trimmed for this test only, and the password is not trimmed at all, since
  // white space could be part of it.
  if (core::trim_unicode_whitespace(user_).empty() || password_.empty()) {
    cloud_log_error(ctx, "Enter your Mail.ru email address and an app password.");
    co_return CommandResult::FailedFinal;
  }
  // The identifier of Mail.ru's own client is not built in: the site names it.
  client_id_ = setting("client_id");
  if (client_id_.empty()) {
    cloud_log_error(ctx,
                    "No client ID set. Enter the client ID of Mail.ru Cloud's desktop client in "
                    "the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> MailruBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_base_).rest);
  auto signed_in = co_await password_sign_in(ctx);
  // The error is already a CommandResult and its cause was dealt with further down, so it is
  // passed on as it is.
  if (!signed_in) co_return signed_in.error();
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", core::trim_unicode_whitespace(user_)));
  co_return CommandResult::Ok;
}

Task<CloudResult<void>> MailruBackend::password_sign_in(const CommandContext& ctx) {
  const std::vector<QueryPair> pairs = {{"grant_type", "password"},
                                        {"client_id", client_id_},
                                        {"username", user_},
                                        {"password", password_}};
  co_return co_await token_request(ctx, pairs);
}

Task<CloudResult<void>> MailruBackend::renew_sign_in(const CommandContext& ctx) {
  // Signs in with the password rather than the refresh token. The stored token may still look
  // valid by its expiry when the service refuses it, and access_token would hand out the same one
  // again; replacing token_ here is what gives the repeated request a new one.
  co_return co_await password_sign_in(ctx);
}

Task<CloudResult<void>> MailruBackend::token_request(const CommandContext& ctx,
                                                     const std::vector<QueryPair>& pairs) {
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_request(
      ctx,
      client->post(token_url_)
          .body(std::string_view(mailru_form_encode(pairs)), "application/x-www-form-urlencoded")
          .mark_secret());
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  // These statuses are taken out before the general status check so that the message can tell the
  // user about the app password and quote the service's own reason: "error_description", else
  // "error", else nothing. A body that can't be read counts as empty, so the refusal is still
  // logged.
  if (status == 400 || status == 401 || status == 403) {
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    const json value = cloud_json_or_null(body.value_or(std::string()));
    const std::string detail = json_text_member(value, "error_description")
                                   .value_or(json_text_member(value, "error").value_or(""));
    cloud_log_error(ctx, fmt::format("Mail.ru didn't accept the email address or password ({}). "
                                     "Use an app password created for Cloud.",
                                     detail));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  auto value = co_await cloud_parse_checked_json(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  Token fresh;
  fresh.access_token = json_text_member(*value, "access_token").value_or("");
  fresh.token_type = json_text_member(*value, "token_type").value_or("");
  const auto refresh = json_text_member(*value, "refresh_token");
  // A reply may leave the refresh token out or send it empty; the one already held is then kept,
  // otherwise the next renewal would need the password.
  fresh.refresh_token = refresh && !refresh->empty() ? *refresh : token_.refresh_token;
  // A lifetime that is missing, negative or not an integer is ignored and leaves the expiry empty.
  if (const json* lifetime = json_member(*value, "expires_in");
      lifetime && lifetime->is_number_integer() &&
      (lifetime->is_number_unsigned() || lifetime->get<std::int64_t>() >= 0)) {
    // The JSON library keeps large positive numbers as unsigned. They are capped before the cast,
    // so 9223372036854775808 becomes 9223372036854775807 instead of a negative lifetime.
    const auto seconds = lifetime->is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   lifetime->get<std::uint64_t>(), INT64_MAX))
                             : lifetime->get<std::int64_t>();
    fresh.expiry = oauth_expiry_text(cloud_now(), seconds).value_or("");
  }
  // The old token is gone from here on, even when the check below finds that the reply held no
  // access token.
  token_ = std::move(fresh);
  if (token_.access_token.empty()) {
    cloud_log_error(ctx, "Mail.ru sent no access token.");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return CloudResult<void>{};
}

Task<CloudResult<std::string>> MailruBackend::access_token(const CommandContext& ctx) {
  // Tries the cheapest way first: the token in memory, then the refresh token, then the password.
  // Every request builder calls this, so an expired token is replaced before the request goes out.
  if (oauth_token_is_valid(token_)) co_return token_.access_token;
  if (!token_.refresh_token.empty()) {
    const std::vector<QueryPair> pairs = {{"grant_type", "refresh_token"},
                                          {"client_id", client_id_},
                                          {"refresh_token", token_.refresh_token}};
    auto refreshed = co_await token_request(ctx, pairs);
    if (refreshed) co_return token_.access_token;
    // Any other failure of the refresh falls through to the password sign-in. A cancelled one has
    // to stop here, or the user's cancel would start another request.
    if (refreshed.error() == CommandResult::Cancelled) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
  auto signed_in = co_await password_sign_in(ctx);
  if (!signed_in) co_return std::unexpected(signed_in.error());
  co_return token_.access_token;
}

std::string MailruBackend::server_query(std::string_view token) const {
  // Appended directly to a server address, so it brings its own question mark. The token is
  // percent-encoded because it may hold characters with a meaning in a query.
  return fmt::format("?client_id={}&token={}", client_id_, core::percent_encode_component(token));
}

// --- Dispatcher and requests -------------------------------------------------------------

Task<CloudResult<std::string>> MailruBackend::dispatcher_server(const CommandContext& ctx,
                                                                char letter) {
  // An entry counts until its stored end time; a stale one is not removed but overwritten by the
  // next answer for that letter.
  if (const auto cached = dispatcher_cache_.find(letter);
      cached != dispatcher_cache_.end() && cached->second.second > cloud_now()) {
    co_return cached->second.first;
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_checked(
      ctx, client->get(dispatcher_base_ + "/" + std::string(1, letter)));
  if (!reply) co_return std::unexpected(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  std::string address = first_word(*body);
  // The access token is later sent to this address, so it is checked against the API base before
  // it is cached or returned. A refused address leaves the cache as it was, and the next call asks
  // the dispatcher again.
  if (!cloud_link_trusted(api_base_, address)) {
    cloud_log_error(ctx, "Mail.ru's dispatcher sent a server address that can't be used.");
    co_return std::unexpected(CommandResult::Failed);
  }
  // The lifetime runs from the time the answer was read: a meta server stored at 12:00:00 is used
  // until just before 12:20:00.
  dispatcher_cache_[letter] = {address, cloud_now() + mailru_dispatcher_lifetime(letter)};
  co_return address;
}

Task<CloudResult<json>> MailruBackend::api_request(const CommandContext& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view extra) {
  // The path travels in the form body as "home". The request refers to this string through a view,
  // so it must live until the sending is over, repeats included.
  const std::string body = mailru_form_encode({{"home", std::string(path)}});
  auto reply = co_await send_authorized(
      ctx,
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        // Fetched inside the builder rather than before it, so that a request built again after a
        // new sign-in carries the new token.
        auto token = co_await access_token(ctx);
        if (!token) co_return std::unexpected(token.error());
        // `extra` is put after the token unchanged: the caller starts it with "&" and encodes its
        // values, or passes an empty string.
        co_return client
            ->post(fmt::format("{}/api/m1/{}?access_token={}{}", api_base_, method,
                               core::percent_encode_component(*token), extra))
            .body(std::string_view(body), "application/x-www-form-urlencoded")
            .mark_secret();
      },
      classify);
  if (!reply) co_return std::unexpected(reply.error());
  // Looked at before the general status check, so that the message can name the path.
  if (reply->status() == 404) {
    cloud_log_error(ctx, fmt::format("{} doesn't exist.", path));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return co_await cloud_parse_checked_json(std::move(*reply), ctx);
}

Task<CloudResult<std::uint8_t>> MailruBackend::meta_request(const CommandContext& ctx,
                                                            const Bytes& request) {
  // The server is looked up once, before the sending; a repeated request goes to the same address
  // with a token asked for anew.
  auto server = co_await dispatcher_server(ctx, 'm');
  if (!server) co_return std::unexpected(server.error());
  auto reply = co_await send_authorized(
      ctx,
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        auto token = co_await access_token(ctx);
        if (!token) co_return std::unexpected(token.error());
        co_return client->post(*server + server_query(*token))
            .body(request, "application/x-www-form-urlencoded")
            .mark_secret();
      },
      classify);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  // The status is the reply's first byte, read as it came (the reply is no text).
  for (;;) {
    auto piece = co_await cloud_next_piece(*checked, ctx);
    if (!piece) co_return std::unexpected(piece.error());
    // No piece at all means the end of the body, while a piece may also be there but empty. Only
    // the first is an error; the loop passes over empty pieces until a byte comes. The meaning of
    // that byte is left to the caller.
    if (!*piece) {
      cloud_log_error(ctx, "Mail.ru sent an empty reply.");
      co_return std::unexpected(CommandResult::Failed);
    }
    if (!(*piece)->empty()) co_return (*piece)->front();
  }
}

}  // namespace quillon::engine::cloud::mailru
