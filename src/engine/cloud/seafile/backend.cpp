/*
 * Signs in to a Seafile server, builds the authorized API requests and turns their replies into
 * values or failures. configure sets base_url_ and forgets the known libraries; sign_in then
 * checks the server's version, settles token_ and tries it on the account endpoint. Later calls go
 * from seafile_call, which makes a builder, through seafile_send_checked or seafile_send_json, so
 * base_url_ and token_ are read when a request is built. token_base_url_ and token_user_ record
 * the server and user a token was last obtained for with the password, which decides between
 * reusing, renewing and asking anew.
 */
#include "engine/cloud/seafile/backend.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::seafile {

namespace {

// Logged when the account check refuses the token itself, so the wording has to fit both a
// password sign-in and a typed API token.
constexpr std::string_view kRejected =
    "Seafile didn't accept the sign-in. Check the user name and password, or the API token.";

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

std::string status_text(std::uint16_t status) {
  // For example 404 gives "404 Not Found"; a code without a known reason still shows its number.
  return fmt::format("{} {}", status, http_status_reason(status).value_or("<unknown status code>"));
}

// The string member of an object; none when the value is no object or the member no string.
std::optional<std::string> string_member(const json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The error text of a failed reply's body: its JSON "error_msg", else "detail", else the
// first 300 characters.
std::string error_text(std::string_view body) {
  const json parsed = cloud_json_or_null(body);
  if (auto message = string_member(parsed, "error_msg")) return *message;
  if (auto detail = string_member(parsed, "detail")) return *detail;
  // Counts code points rather than bytes, so the cut at 300 can't split a multi-byte character.
  const auto points = utf8_code_points(body);
  std::string out;
  for (std::size_t i = 0; i < points.size() && i < 300; ++i) append_utf8(out, points[i]);
  return out;
}

// Decides how a failed request is reported to callers: 401 and 403 are final, 429 and 500 to 599
// count as a timeout, and the rest, such as 400, is a plain failure.
CommandResult kind_of_status(std::uint16_t status) {
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

// Built as a JSON value rather than joined text, so quotes or backslashes in a password are
// escaped when it is dumped.
json token_request_body(const std::string& user, const std::string& password) {
  json body = json::object();
  body["username"] = user;
  body["password"] = password;
  return body;
}

// The texts of the "non_field_errors" array; non-strings are skipped.
std::vector<std::string> non_field_errors(const json& reply) {
  std::vector<std::string> out;
  // A body that wasn't a JSON object gives an empty list, which obtain_token answers by showing
  // the HTTP status instead.
  if (!reply.is_object()) return out;
  const auto found = reply.find("non_field_errors");
  if (found == reply.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

QuestionsPrompt code_prompt(bool retry) {
  QuestionsPrompt prompt;
  prompt.instruction = retry ? "That code didn't work. Enter a new two-factor authentication "
                               "code for Seafile."
                             : "Enter the two-factor authentication code for Seafile.";
  prompt.questions.push_back(PromptQuestion{"Code", true});
  return prompt;
}

}  // namespace

// --- Addresses and paths -----------------------------------------------------------------

std::string seafile_site_base_url(std::string_view host_text, std::uint16_t port) {
  return cloud_site_base_url(host_text, port) + "/";
}

// "9.0.10" gives 9 and "11" gives 11, as a missing dot leaves the whole text. Since 0 also stands
// for unreadable text, sign_in's minimum version check refuses both alike.
std::uint32_t seafile_major_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return 0;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Requires the digits to fill the whole part: "6a.1" stops at the "a" and gives 0, and a number
  // beyond 32 bits sets the error.
  if (error != std::errc() || end != major.data() + major.size()) return 0;
  return value;
}

SeafilePath seafile_path(const std::vector<std::string>& segments,
                         std::optional<std::string_view> name) {
  // These views point into the caller's segments and name; the result copies them into strings of
  // its own.
  std::vector<std::string_view> items(segments.begin(), segments.end());
  if (name) items.push_back(*name);
  SeafilePath out;
  if (items.empty()) return out;
  out.library = std::string(items.front());
  if (items.size() == 1) return out;
  // Drops the default "/", which would otherwise double the first slash. Segments "Docs", "a" with
  // the name "b.txt" give the library "Docs" and the inner path "/a/b.txt".
  out.inner.clear();
  for (std::size_t i = 1; i < items.size(); ++i) {
    out.inner += '/';
    out.inner += items[i];
  }
  return out;
}

// "/a/b" splits into "/a" and "b", and "/a" into "/" and "a". A text without a slash is taken as
// an item directly in the root.
std::pair<std::string, std::string> seafile_split_parent(std::string_view inner) {
  const auto slash = inner.rfind('/');
  if (slash == std::string_view::npos) return {"/", std::string(inner)};
  const std::string parent = slash == 0 ? "/" : std::string(inner.substr(0, slash));
  return {parent, std::string(inner.substr(slash + 1))};
}

std::optional<std::string> SeafileBackend::seafile_base_url(std::string_view link) const {
  // A link with its own scheme is returned unchanged, but only if it passes the check against
  // base_url_; otherwise the caller gets none.
  if (cloud_names_scheme(link)) {
    if (cloud_link_trusted(base_url_, link)) return std::string(link);
    return std::nullopt;
  }
  // A link starting with "//" names a host of its own by URL rules. Stripping its slashes would
  // turn that host into a path below base_url_, so it is refused before the loop below.
  if (link.empty() || link.starts_with("//")) return std::nullopt;
  while (link.starts_with('/')) link.remove_prefix(1);
  // base_url_ ends with "/", hence the stripped leading slashes: "/f/1" becomes base_url_ followed
  // by "f/1", keeping any path the site's address has.
  return base_url_ + std::string(link);
}

// --- Requests and replies ----------------------------------------------------------------

CloudResult<HttpRequest> SeafileBackend::seafile_request(
    std::string_view method, std::string_view api_path, const std::vector<QueryPair>& query) const {
  std::string address = base_url_ + std::string(api_path);
  if (!detail::parse_http_url(address)) return std::unexpected(CommandResult::Failed);
  if (!query.empty()) {
    // An API path may already carry a query, in which case the pairs are added to it with "&"
    // instead of starting a second one.
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += form_urlencode(query);
  }
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::NotConnected);
  HttpRequest request = client->request(std::string(method), address);
  request.header("Authorization", "Token " + token_);
  request.header("Accept", "application/json");
  return request;
}

RequestBuilder SeafileBackend::seafile_call(std::string method, std::string api_path,
                                            std::vector<QueryPair> query, std::string body,
                                            std::string content_type, bool secret_body) const {
  // The returned lambda is a coroutine that reads its captures through the lambda object, so the
  // builder must outlive the task it returns, and the backend must outlive the builder. The body
  // is passed on without being moved out, because the same builder may run again after a renewal.
  return [this, method = std::move(method), api_path = std::move(api_path),
          query = std::move(query), body = std::move(body), content_type = std::move(content_type),
          secret_body](const HttpClientPtr&) -> Task<CloudResult<HttpRequest>> {
    auto request = seafile_request(method, api_path, query);
    if (request && !content_type.empty()) request->body(body, content_type);
    // Marked only once the request exists; when seafile_request fails, its error passes through
    // unchanged.
    if (request && secret_body) request->mark_secret();
    co_return request;
  };
}

Task<SeafileResult<HttpReply>> SeafileBackend::seafile_send_checked(const CommandContext& ctx,
                                                                    RequestBuilder build,
                                                                    bool renew) {
  // Only a 401 asks for a renewal, and only with renew on; a 403 goes on to the ordinary failure
  // path. sign_in turns renew off because it handles a refused token itself.
  const ReplyClassifier classify = [renew](const HttpReply& reply) {
    return renew && reply.status() == 401 ? ReplyVerdict{ReplyClass::Expired} : ReplyVerdict{};
  };
  auto reply = co_await send_authorized(ctx, build, classify);
  // Status 0 tells callers that no reply arrived, so they can't mistake this for an answer from
  // the server.
  if (!reply) co_return std::unexpected(SeafileFailure{0, reply.error()});
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return std::move(*reply);
  // Returned before the body is read and without a log line, so that a caller can treat "not
  // there" as an ordinary answer.
  if (status == 404) co_return std::unexpected(SeafileFailure{404, CommandResult::Failed});
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  // The error text can't be shown without a body, so the kind comes from the failed read while the
  // status stays the server's.
  if (!body) co_return std::unexpected(SeafileFailure{status, body.error()});
  cloud_log_error(ctx, fmt::format("Seafile returned {}: {}", status_text(status),
                                   core::trim_unicode_whitespace(error_text(*body))));
  co_return std::unexpected(SeafileFailure{status, kind_of_status(status)});
}

Task<SeafileResult<json>> SeafileBackend::seafile_send_json(const CommandContext& ctx,
                                                            RequestBuilder build, bool renew) {
  auto reply = co_await seafile_send_checked(ctx, std::move(build), renew);
  if (!reply) co_return std::unexpected(reply.error());
  // Read before the reply is moved into the parser. A body that doesn't parse thus yields a
  // failure with a 2xx status, so callers must test for failure and not judge by the status alone.
  const std::uint16_t status = reply->status();
  auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!parsed) co_return std::unexpected(SeafileFailure{status, parsed.error()});
  co_return std::move(*parsed);
}

// A token obtained with the password for this server is obtained anew; an API token typed as
// the password cannot be.
std::optional<Task<CloudResult<void>>> SeafileBackend::sign_in_renewal(const CommandContext& ctx) {
  // Both fields are set only by obtain_token, so they tell whether the password can get another
  // token for the current server. None means the refusal stands.
  if (token_user_.empty() || token_base_url_ != base_url_) return std::nullopt;
  return renew_sign_in(ctx);
}

Task<CloudResult<void>> SeafileBackend::renew_sign_in(const CommandContext& ctx) {
  // obtain_token takes the name by reference and assigns token_user_ while running; this copy
  // stays in the coroutine's frame across its suspensions.
  const std::string user = token_user_;
  // If the renewal fails, the empty token makes the next sign_in with a user name ask for a new
  // one instead of reusing the refused one.
  token_.clear();
  const CommandResult obtained = co_await obtain_token(ctx, user);
  if (obtained != CommandResult::Ok) co_return std::unexpected(obtained);
  co_return CloudResult<void>{};
}

// --- Sign-in -----------------------------------------------------------------------------

Task<CommandResult> SeafileBackend::configure(const CommandContext& ctx) {
  base_url_ = seafile_site_base_url(site().host, site().port);
  library_key_ = core::server_get_extra_setting(site(), "library_key");
  // Library ids and unlock times belong to the previous configuration. The token fields are left
  // alone, so that sign_in can reuse a token for the same server and user.
  libraries_.clear();
  unlocked_libraries_.clear();
  if (core::trim_unicode_whitespace(site().host).empty()) {
    cloud_log_error(ctx, "Enter the address of your Seafile server.");
    co_return CommandResult::FailedFinal;
  }
  if (credentials().password.empty()) {
    cloud_log_error(ctx,
                    "Enter your Seafile password, or an API token with the user name left empty.");
    co_return CommandResult::FailedFinal;
  }
  std::string_view shown = base_url_;
  while (shown.ends_with('/')) shown.remove_suffix(1);
  cloud_log_opening(ctx, shown);
  co_return CommandResult::Ok;
}

Task<CommandResult> SeafileBackend::sign_in(const CommandContext& ctx) {
  // Sent with renewal off: a 401 here comes back as a failure rather than starting a password
  // sign-in before the version is known.
  auto info = co_await seafile_send_json(ctx, seafile_call("GET", "api2/server-info/"), false);
  if (!info) co_return info.error().kind;
  const std::string version = string_member(*info, "version").value_or("");
  const std::uint32_t major = seafile_major_version(version);
  // A missing or unreadable version counts as 0 and is refused here too, with whatever text was
  // received shown in the message.
  if (major < 6) {
    cloud_log_error(
        ctx, fmt::format("This Seafile server ({}) is too old. Seafile 6.0 or later is needed.",
                         version));
    co_return CommandResult::FailedFinal;
  }
  is_version_6_ = major == 6;

  const std::string user = trimmed(credentials().user);
  // At most two passes. With a remembered token that the server now refuses, pass 0 clears its
  // owner fields, and pass 1 therefore obtains a new token and checks it. A second refusal ends
  // the sign-in.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (user.empty()) {
      // An API token typed as the password; never remembered as obtained for a user.
      token_ = trimmed(credentials().password);
    } else if (token_base_url_ != base_url_ || token_user_ != user || token_.empty()) {
      const CommandResult obtained = co_await obtain_token(ctx, user);
      if (obtained != CommandResult::Ok) co_return obtained;
    }
    // A refused token is the sign-in's own to mend, below.
    auto account =
        co_await seafile_send_checked(ctx, seafile_call("GET", "api2/account/info/"), false);
    if (!account) {
      const SeafileFailure failure = account.error();
      // Anything but a refusal, such as a 500 or a lost connection, says nothing about the token,
      // so it is kept and the failure's kind is returned.
      if (failure.status != 401 && failure.status != 403) co_return failure.kind;
      if (attempt == 0 && token_base_url_ == base_url_ && !user.empty()) {
        // The stored token has been withdrawn: ask for a new one, once.
        token_base_url_.clear();
        // Clearing these makes the reuse test at the top of the loop fail, which is what forces
        // the new request.
        token_user_.clear();
        continue;
      }
      cloud_log_error(ctx, std::string(kRejected));
      co_return CommandResult::FailedFinal;
    }
    // The token has been accepted by now; an unreadable reply only costs the email address, shown
    // as "?" in the log.
    auto parsed = co_await cloud_parse_json_reply(std::move(*account), ctx);
    const std::string email =
        parsed ? string_member(*parsed, "email").value_or("?") : std::string("?");
    send_log(ctx, LogKind::Status, fmt::format("Signed in to Seafile {} as {}", version, email));
    co_return CommandResult::Ok;
  }
  co_return CommandResult::FailedFinal;
}

// Posts the name and password, and repeats with a two-factor code while the server asks for one.
// It ends with a stored token, an error or the user's cancellation.
Task<CommandResult> SeafileBackend::obtain_token(const CommandContext& ctx,
                                                 const std::string& user) {
  auto client = connected_client(ctx);
  if (!client) co_return client.error();
  std::optional<std::string> code;
  for (;;) {
    // Sent without the account token and not through send_authorized: a 401 here answers the
    // password itself, and a renewal would lead back into this function.
    HttpRequest request = (*client)->post(base_url_ + "api2/auth-token/");
    request.body(token_request_body(user, credentials().password).dump(), "application/json")
        .mark_secret();
    if (code) request.sensitive_header("X-SEAFILE-OTP", *code);
    auto reply = co_await cloud_send_request(ctx, std::move(request));
    if (!reply) co_return reply.error();
    // The status and the header are read first because the reply is moved away when its body is
    // read.
    const std::uint16_t status = reply->status();
    const std::string otp = cloud_visible_header(*reply, "x-seafile-otp");
    const bool otp_required = otp.size() == 8 && core::ascii_iequals(otp, "required");
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    if (!body) co_return body.error();
    const json parsed = cloud_json_or_null(*body);
    if (status >= 200 && status <= 299) {
      if (auto token = string_member(parsed, "token"); token && !token->empty()) {
        // The three fields change together and only for a non-empty token, so a failed attempt
        // doesn't relabel the token held before.
        token_ = std::move(*token);
        token_base_url_ = base_url_;
        token_user_ = user;
        co_return CommandResult::Ok;
      }
    }
    const std::vector<std::string> errors = non_field_errors(parsed);
    std::string message = fmt::format("{}", fmt::join(errors, ", "));
    // Also covers a 2xx reply without a usable token, which is then reported by its status, such
    // as "200 OK".
    if (errors.empty()) message = status_text(status);
    // The server may ask for a code through the header or through an error text containing "two
    // factor"; either one is enough.
    bool two_factor = otp_required;
    for (const auto& text : errors) {
      if (core::ascii_lower(text).find("two factor") != std::string::npos) two_factor = true;
    }
    // The first request for a code is a normal step and isn't logged as an error. Once a code was
    // sent, a repeated request means it was refused: that is logged and the user is asked again.
    // Without any sign of two-factor, the failure is final.
    if (!two_factor || code) {
      cloud_log_error(ctx, fmt::format("Seafile didn't accept the sign-in: {}", message));
      if (!two_factor) co_return CommandResult::FailedFinal;
    }
    EnginePrompt prompt = code_prompt(code.has_value());
    auto answer = co_await engine_ask_user(ctx, std::move(prompt));
    const auto* reply_fields = answer ? std::get_if<QuestionsAnswer>(&*answer) : nullptr;
    // No answer, an answer of another type, a declined prompt and an empty response list all end
    // the sign-in as cancelled.
    if (reply_fields == nullptr || reply_fields->declined || reply_fields->responses.empty()) {
      co_return CommandResult::Cancelled;
    }
    // Copied out of the answer, which ends with this pass; the next pass sends it in the header,
    // and having a value also selects the retry wording.
    code = trimmed(reply_fields->responses.front());
  }
}

}  // namespace quillon::engine::cloud::seafile
