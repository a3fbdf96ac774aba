// The Box backend's connection: the site's addresses and settings, the token step under the
// process-wide lock of its token endpoint and client id, the account check, and the sending of
// every call with the bearer and the acting user.
#include "engine/cloud/box/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/async.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::box {

namespace {

// Keeps a Box connection signed in. configure must run first, since it loads the credentials and
// the token address that box_ensure_token works from. That step leaves a usable token in
// access_token_, which authorize puts on requests, and the matching JSON in credentials_.password.
// sign_in and begin_operation run it without force, renew_sign_in with force after a refusal.
// Backends with the same token address and client id share a slot, through which one's renewal
// reaches the others.
constexpr std::string_view kRejected =
    "Box didn't accept the sign-in. Check the client ID and secret, or sign in again.";

// Gives -1 for a missing or non-numeric member, which sign_in takes as "don't show", and 0 for
// zero or less. Fractions of a MiB are dropped: 1572864 bytes give 1.
std::int64_t mib_of(const json& reply, const char* name) {
  const json* value = json_member(reply, name);
  if (!value || !value->is_number()) return -1;
  const double number = value->get<double>();
  return number <= 0 ? 0 : static_cast<std::int64_t>(number / 1048576.0);
}

}  // namespace

Task<CommandResult> BoxBackend::configure(const CommandContext& ctx) {
  std::tie(api_base_, upload_base_) = box_bases(site().host, site().port, hosts_);
  cloud_log_opening(ctx, api_base_);
  credentials_ = credentials();
  access_token_.clear();
  impersonate_ = setting("impersonate");
  root_id_ = setting("root_folder_id");
  if (root_id_.empty()) root_id_ = "0";
  // The service's minimum is a floor for the setting: 10 MiB is raised to 50,000,000 bytes, while
  // the default of 50 MiB (52,428,800) stays. The override is applied afterwards, so it can go
  // below the floor.
  upload_cutoff_ = std::max(site_setting_mib(site(), "upload_cutoff", 50), kBoxMinUploadCutoff);
  if (cutoff_override_) upload_cutoff_ = *cutoff_override_;
  token_url_ = site_setting_or_default(site(), "token_url", hosts_.token);
  // Must follow the choice of root_id_, because paths resolve starting from this item.
  reset_cache(CachedItem{root_id_, "", true});
  co_return CommandResult::Ok;
}

Task<CloudResult<void>> BoxBackend::box_ensure_token(const CommandContext& ctx, bool force) {
  // Copied rather than bound as a reference, so the steps after each wait use the same client that
  // was checked here.
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  OAuthClient oauth;
  oauth.auth_url = site_setting_or_default(site(), "auth_url", hosts_.authorize);
  oauth.token_url = token_url_;
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  oauth.refused_hint = kRejected;

  BoxTokenSlot& slot = box_token_slot(oauth.token_url, oauth.client_id);
  auto locked = co_await run_cancellable(ctx, async_lock(slot.lock));
  if (!locked) co_return std::unexpected(CommandResult::Cancelled);
  AsyncLockGuard guard = std::move(*locked);

  // Done only once the lock is held, so that a renewal another backend finished during the wait is
  // seen before this one decides to refresh.
  credentials_.password = box_take_over(slot, credentials_.password);
  Token stored = oauth_token_from_json(credentials_.password).value_or(Token{});
  // The token the server just refused is refreshed; one another backend has renewed meanwhile
  // is used as it is.
  if (force && !stored.access_token.empty() && stored.access_token == access_token_) {
    stored = oauth_token_expired(stored);
    // Keeps the expired form in the credentials too. If the refresh below fails, the next call
    // won't take the refused token for a valid one.
    credentials_.password = oauth_token_to_json(stored);
  }

  std::optional<Token> fresh;
  if (oauth_token_is_valid(stored)) {
    fresh = stored;
  } else if (!core::trim_unicode_whitespace(oauth.client_id).empty()) {
    auto refreshed = co_await oauth_refresh(ctx, client, oauth, stored);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    // An empty result isn't an error: it leaves `fresh` unset and leads to the browser sign-in,
    // while a real error has already returned above.
    if (*refreshed) {
      fresh = std::move(**refreshed);
      send_engine_event(ctx, SignInRenewed{site(), credentials_.user, oauth_token_to_json(*fresh)});
    }
  }
  if (!fresh) {
    // The user may take minutes in the browser: other backends renew meanwhile.
    guard.release();
    core::Credentials blank = credentials_;
    blank.password.clear();
    auto signed_in = co_await oauth_sign_in(ctx, client, oauth, site(), blank, sign_in_settings_);
    if (!signed_in) co_return std::unexpected(signed_in.error());
    fresh = std::move(*signed_in);
  }
  // Covers both a refresh and a browser sign-in. If R1 was replaced by R2, a backend still holding
  // R1 finds R2 through box_take_over. A token that was still valid keeps its refresh token, so
  // nothing is recorded.
  if (!stored.refresh_token.empty() && stored.refresh_token != fresh->refresh_token) {
    box_record_renewal(slot, stored.refresh_token, oauth_token_to_json(*fresh));
  }
  access_token_ = fresh->access_token;
  credentials_.password = oauth_token_to_json(*fresh);
  co_return CloudResult<void>{};
}

void BoxBackend::authorize(HttpRequest& request) const {
  request.bearer_auth(access_token_);
  if (!impersonate_.empty()) request.header("As-User", impersonate_);
}

// Force matters here: the refused token may still look valid by its stored expiry and would
// otherwise be used again.
Task<CloudResult<void>> BoxBackend::renew_sign_in(const CommandContext& ctx) {
  oauth_announce_renewal(ctx);
  co_return co_await box_ensure_token(ctx, true);
}

// The token step every operation runs first, NotConnected (silently) without a client.
Task<CommandResult> BoxBackend::begin_operation(const CommandContext& ctx) {
  if (!http_client()) co_return CommandResult::NotConnected;
  auto token = co_await box_ensure_token(ctx, false);
  co_return token ? CommandResult::Ok : token.error();
}

Task<CloudResult<json>> BoxBackend::box_call(const CommandContext& ctx, std::string method,
                                             std::string url, const json* body) {
  JsonCall call{.method = std::move(method), .url = std::move(url)};
  if (body) call.set_json(*body);
  co_return co_await send_json(ctx, call);
}

Task<CommandResult> BoxBackend::sign_in(const CommandContext& ctx) {
  // A refusal of the token step says what to check itself (refused_hint).
  auto token = co_await box_ensure_token(ctx, false);
  if (!token) co_return token.error();
  // The token step may accept a stored token without asking the server, so this call is the first
  // proof that Box takes it, along with the acting user if one is set.
  auto account = co_await box_call(
      ctx, "GET", api_base_ + "/users/me?fields=login,name,space_amount,space_used");
  if (!account) {
    // Adds the sign-in hint only for a final refusal; other errors are returned without it.
    if (account.error() == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRejected));
    co_return account.error();
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*account, "login").value_or("?")));
  const std::int64_t used = mib_of(*account, "space_used");
  const std::int64_t amount = mib_of(*account, "space_amount");
  // Both figures must be present, since either one may be -1.
  if (used >= 0 && amount >= 0) {
    send_log(ctx, LogKind::Status, fmt::format("Storage used: {} of {} MiB", used, amount));
  }
  if (!impersonate_.empty()) {
    send_log(ctx, LogKind::Status, fmt::format("Acting as user {}", impersonate_));
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::box
