// The API client: every request carries the service's version and session headers, a 401 renews
// the tokens once (and only while a refresh token is held), and a reply is judged by its status
// and its "Code" in one place.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/cloud/http_address.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {

constexpr std::string_view kAccept = "application/vnd.protonmail.v1+json";
// Used for a 429 in `classify` and handed to the token renewal's own request.
constexpr std::chrono::seconds kRateLimitWait{10};

// 429 is tested before the general retry statuses so that it keeps its explicit wait; the others
// name none. The default verdict leaves the reply to the caller.
ReplyVerdict classify(const HttpReply& reply) {
  if (reply.status() == 401) return {ReplyClass::Expired, std::nullopt};
  if (reply.status() == 429) return {ReplyClass::RateLimited, kRateLimitWait};
  if (is_retried_status(reply.status())) return {ReplyClass::RateLimited, std::nullopt};
  return {};
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The last two dot-separated labels of a host name; empty when it has fewer.
std::string two_label_domain(std::string_view host) {
  // For "drive-api.proton.me" the dots are at 16 and 9, so the text from 10 on is "proton.me". A
  // host with a single dot is returned whole. A dot at 0 is turned away first, as `last - 1` would
  // wrap round and search the whole string.
  const std::size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return {};
  const std::size_t before = host.rfind('.', last - 1);
  return std::string(before == std::string_view::npos ? host : host.substr(before + 1));
}

}  // namespace

CommandResult proton_api_error(const CommandContext& ctx, std::uint16_t status,
                                const json& value) {
  // -1 matches none of the codes below, and shows in the log line when the reply has an error text
  // but no code.
  const std::int64_t code = proton_json_int(value, "Code").value_or(-1);
  const std::string error = proton_json_text(value, "Error");
  if (code == 5001 || code == 5003) {
    cloud_log_error(ctx,
                    "Proton didn't accept this version of Quillon. Update Quillon and try "
                    "again.");
  } else if (code == 9001) {
    cloud_log_error(ctx,
                    "Proton wants to check that you're human. Sign in once on the Proton "
                    "website from this network, then try again.");
  } else if (!error.empty()) {
    cloud_log_error(ctx, fmt::format("Proton Drive: {} (code {})", error, code));
  } else {
    cloud_log_error(ctx, fmt::format("The server returned {}", status));
  }
  // The kind follows the status first and the code only after that: a 422 with code 9001 is
  // FailedFinal, while a 503 with the same code is TimedOut.
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return code == 9001 ? CommandResult::FailedFinal : CommandResult::Failed;
}

// Before sign-in the uid is empty and only the version is sent; the uid and the token go out
// together or not at all.
void ProtonDriveBackend::authorize(HttpRequest& request) const {
  request.set_header("x-pm-appversion", kAppVersion);
  if (!session_.uid.empty()) {
    request.set_sensitive_header("x-pm-uid", session_.uid);
    request.sensitive_header("Authorization", "Bearer " + session_.access_token);
  }
}

Task<CloudResult<HttpReply>> ProtonDriveBackend::api_request(const CommandContext& ctx,
                                                             const RequestBuilder& build) {
  co_return co_await send_authorized(ctx, build, classify);
}

// Gives back the status and the parsed body whatever the status is, and leaves judging them to the
// caller, as api_json does. Only a request or a body read that failed is an error here.
Task<CloudResult<ProtonDriveBackend::Reply>> ProtonDriveBackend::api_call(const CommandContext& ctx,
                                                                          std::string method,
                                                                          std::string path,
                                                                          const json* body) {
  const std::string url = base_url_ + path;
  std::optional<std::string> text;
  if (body != nullptr) text = body->dump();
  // The captures are references into this coroutine's frame, which lives until the awaited request
  // is done. The builder must not be kept beyond that.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest request = client->request(method, url);
    request.header("Accept", kAccept);
    if (text) request.body(std::string_view(*text), "application/json");
    // The sign-in's proofs and codes.
    if (path.starts_with("/auth/")) request.mark_secret();
    co_return std::move(request);
  };
  auto reply = co_await api_request(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  // Read now, because the reply is moved into the body reader on the next line.
  const std::uint16_t status = reply->status();
  auto read = co_await cloud_read_body(std::move(*reply), ctx);
  if (!read) co_return std::unexpected(read.error());
  co_return Reply{status, proton_reply_json(*read)};
}

Task<CloudResult<json>> ProtonDriveBackend::api_json(const CommandContext& ctx, std::string method,
                                                     std::string path, const json* body) {
  auto reply = co_await api_call(ctx, std::move(method), std::move(path), body);
  if (!reply) co_return std::unexpected(reply.error());
  // Both tests are needed: a reply with status 200 is still an error when its "Code" isn't a good
  // one.
  if (reply->status < 200 || reply->status > 299 || !proton_code_ok(reply->value)) {
    co_return std::unexpected(proton_api_error(ctx, reply->status, reply->value));
  }
  co_return std::move(reply->value);
}

Task<CloudResult<json>> ProtonDriveBackend::get_json(const CommandContext& ctx, std::string path) {
  co_return co_await api_json(ctx, "GET", std::move(path));
}

Task<CloudResult<json>> ProtonDriveBackend::post_json(const CommandContext& ctx, std::string path,
                                                      const json& body) {
  co_return co_await api_json(ctx, "POST", std::move(path), &body);
}

// Sent through cloud_send_request and not api_request, so a 401 is taken as the end of the session
// and doesn't start another renewal.
Task<CloudResult<void>> ProtonDriveBackend::renew_sign_in(const CommandContext& ctx) {
  // Sixteen random bytes, sent as 32 hex digits in "State". If the generator fails, nothing is
  // sent and the session is kept.
  std::array<std::uint8_t, 16> state{};
  if (!crypto::random_bytes(state)) {
    cloud_log_error(ctx, "The system's random generator failed");
    co_return std::unexpected(CommandResult::Failed);
  }
  const json body = {{"UID", session_.uid},
                     {"RefreshToken", session_.refresh_token},
                     {"ResponseType", "token"},
                     {"GrantType", "refresh_token"},
                     {"RedirectURI", config_.web_address},
                     {"State", crypto::hex_lower(state)}};
  auto client = connected_client(ctx);
  if (!client) co_return std::unexpected(client.error());
  HttpRequest request = (*client)->post(base_url_ + "/auth/v4/refresh");
  request.header("x-pm-appversion", kAppVersion)
      .sensitive_header("x-pm-uid", session_.uid)
      .header("Accept", kAccept)
      .body(body.dump(), "application/json")
      .mark_secret();
  auto reply = co_await cloud_send_request(ctx, std::move(request), kRateLimitWait);
  if (!reply) co_return std::unexpected(reply.error());
  const std::uint16_t status = reply->status();
  auto read = co_await cloud_read_body(std::move(*reply), ctx);
  if (!read) co_return std::unexpected(read.error());
  const json value = proton_reply_json(*read);
  const std::string access = proton_json_text(value, "AccessToken");
  // The session is changed only when the reply is good and holds an access token. A reply without
  // a uid keeps the present one. Saving comes last, so the stored text holds all the new values.
  if (status >= 200 && status <= 299 && proton_code_ok(value) && !access.empty()) {
    session_.access_token = access;
    session_.refresh_token = proton_json_text(value, "RefreshToken");
    if (const std::string uid = proton_json_text(value, "UID"); !uid.empty()) session_.uid = uid;
    save_session(ctx);
    co_return CloudResult<void>{};
  }
  // With these the service has refused the tokens. Clearing the session makes `authorize` send no
  // session headers, sign_in_renewal offer nothing and reset_after_failure drop the client. Other
  // failures, such as a 503, keep the tokens for a later attempt.
  if (status == 400 || status == 401 || status == 422) {
    cloud_log_error(ctx, "Your Proton session has ended");
    session_ = Session{};
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  co_return std::unexpected(proton_api_error(ctx, status, value));
}

// Asks a single question. No answer, an answer of another kind and a declined one all end as
// Cancelled; an accepted prompt without responses gives an empty string.
Task<CloudResult<std::string>> ProtonDriveBackend::ask_user(const CommandContext& ctx,
                                                            std::string message, std::string label,
                                                            bool visible) {
  QuestionsPrompt prompt;
  prompt.instruction = std::move(message);
  prompt.questions.push_back(PromptQuestion{std::move(label), visible});
  auto answer = co_await engine_ask_user(ctx, EnginePrompt(std::move(prompt)));
  const auto* typed = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
  if (typed == nullptr || typed->declined) co_return std::unexpected(CommandResult::Cancelled);
  co_return typed->responses.empty() ? std::string() : typed->responses.front();
}

// Without a site there is nowhere to save to. The text is also kept in `saved_text_`, so that it
// equals what the event carried.
void ProtonDriveBackend::save_session(const CommandContext& ctx) {
  if (!site_server_) return;
  saved_text_ = proton_session_text(session_);
  send_engine_event(ctx, SignInRenewed{*site_server_, account_name_, saved_text_});
}

bool proton_same_site(std::string_view reference, std::string_view candidate,
                      std::string_view default_api_host) {
  const auto ref = url_origin(reference);
  const auto other = url_origin(candidate);
  if (!ref || !other || ref->host.empty() || other->host.empty()) return false;
  // Compared before the hosts, so an https API never passes its tokens to an http address.
  if (lower(ref->scheme) != lower(other->scheme)) return false;
  const std::string ref_host = lower(ref->host);
  const std::string cand_host = lower(other->host);
  // On the API's own host the port must match too; the rule for neighbouring hosts below doesn't
  // look at ports.
  if (ref_host == cand_host) return ref->port == other->port;
  // A storage host beside the API host shares its domain. Only the service's own domain is
  // trusted that way: a site's host under a public suffix would hand the tokens to others.
  if (is_ip_literal(ref_host)) return false;
  // The API host must itself be in the service's domain. With the default "drive-api.proton.me", a
  // base URL on "drive.example.org" gives "example.org", which differs from "proton.me", so only
  // its own host is accepted.
  const std::string domain = two_label_domain(ref_host);
  if (domain.empty() || domain != two_label_domain(lower(default_api_host))) return false;
  // The leading dot keeps the match on a label boundary: "block.proton.me" passes, "notproton.me"
  // doesn't, and neither does the bare "proton.me".
  return cand_host.ends_with("." + domain);
}

bool ProtonDriveBackend::same_site(std::string_view candidate) const {
  return proton_same_site(base_url_, candidate, config_.default_api_host);
}

CommandResult ProtonDriveBackend::reset_after_failure(CommandResult kind) {
  // A FailedFinal with the uid still set, such as a 403 on one item, leaves the connection alone.
  // The session isn't touched here, so after a TimedOut its tokens are still held.
  if (kind == CommandResult::TimedOut ||
      (kind == CommandResult::FailedFinal && session_.uid.empty())) {
    drop_client();
    home_path_.reset();
  }
  return kind;
}

}  // namespace quillon::engine::cloud::protondrive
