// 1Fichier's request layer, its reply readers and the sign-in: every API call is a POST of a
// JSON body with the API key as bearer token, judged by its HTTP status and its own "status";
// flood protection is waited out rather than handed to the queue as a busy server.
#include "engine/cloud/fichier/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::fichier {

namespace {

// Flood protection blocks an account for about a minute; the request is sent again after
// each wait, and the block reported once the waits are used up.
constexpr std::chrono::seconds kFloodWait{60};
// Counts waits, not sends: with 2, send makes up to three attempts and spends up to two minutes
// waiting before it gives up.
constexpr int kFloodWaits = 2;

// Looks for the lower-case key first and tries the capitalised one only when that yields no text,
// so a reply using either spelling is judged alike.
std::optional<std::string> status_text(const json& value) {
  if (auto text = json_text_member(value, "status")) return text;
  return json_text_member(value, "Status");
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

bool fichier_is_own_host(std::string_view host, std::string_view domain) {
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  // The leading dot makes the match fall on a label boundary: for "1fichier.com" the suffix is
  // ".1fichier.com", so "up2.1fichier.com" passes while "my1fichier.com" and "1fichier.com" don't.
  // The match is case-sensitive, and an empty host fails the length test.
  const std::string suffix = "." + std::string(domain);
  return host.size() > suffix.size() && host.ends_with(suffix);
}

std::optional<int> fichier_error_number(std::string_view reason) {
  const auto hash = reason.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  int number = 0;
  std::size_t digits = 0;
  // Stops after three digits, so the number stays at 999 or below and can't overflow. "Blocked
  // #374" builds 3, 37, 374; "#12a" gives 12 and "#12345" gives 123.
  for (std::size_t i = hash + 1; i < reason.size() && digits < 3; ++i, ++digits) {
    const char c = reason[i];
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  // Without this, a "#" followed by something else would come back as error 0. A later "#" isn't
  // tried, so "#a #93" has no number.
  if (digits == 0) return std::nullopt;
  return number;
}

// The link is required because removals and download requests name a file by it; a missing size
// only leaves the size unknown.
std::optional<FichierFile> fichier_json_size(const json& item) {
  auto url = json_text_member(item, "url");
  if (!url) return std::nullopt;
  return FichierFile{std::move(*url), cloud_json_size_member(item, "size")};
}

std::vector<FichierFile> fichier_records_by_name(const json& items, std::string_view name) {
  std::vector<FichierFile> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    // An item without a text "filename" yields an empty optional, which never equals a name, so it
    // is passed over here too.
    if (json_text_member(item, "filename") != name) continue;
    // A matching item without a link is dropped, so the result can be shorter than the number of
    // files with that name.
    if (auto file = fichier_json_size(item)) out.push_back(std::move(*file));
  }
  return out;
}

std::optional<core::FileTime> fichier_time(const json& value) {
  if (!value.is_string()) return std::nullopt;
  // A view into the string held by `value`, so no copy is made until the "Z" is added below.
  const std::string_view text = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
  // "YYYY-MM-DD HH:MM:SS": the RFC 3339 reader takes it once it is marked as UTC.
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  // "2024-03-05 14:07:09" becomes "2024-03-05 14:07:09Z". The length test above has already turned
  // away text with an offset or fraction of its own, so the suffix can't be doubled.
  const auto time = parse_rfc3339(std::string(text) + "Z");
  if (!time) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*time);
}

// --- Requests ----------------------------------------------------------------------------

FichierBackend::FichierBackend()
    : FileHostBackend(cloud_service(core::kProtocolFichier), "1Fichier", "0") {}

// Uses the key that configure has trimmed and found not to be empty, so configure has to run
// before the first authorised request.
void FichierBackend::authorize(HttpRequest& request) const { request.bearer_auth(api_key_); }

// Each pass sends once and ends in one of three ways: a value, a final error, or a wait followed
// by another pass. The error numbers are judged before the HTTP status because they say more: a
// 401 carrying a flood number is waited out, not reported as a bad key.
Task<CloudResult<json>> FichierBackend::send(const CommandContext& ctx,
                                             const RequestBuilder& build) {
  // `waited` is the number of waits already done: passes 0 and 1 may wait, and pass 2 reports the
  // block.
  for (int waited = 0;; ++waited) {
    auto reply = co_await send_for_reply(ctx, build);
    if (!reply) co_return std::unexpected(reply.error());
    const std::uint16_t status = reply->status;
    const std::string text = std::move(reply->text);
    json value = std::move(reply->value);

    const auto state = status_text(value);
    // A refusal can arrive with a 2xx status, so the body's own "KO", in either case, turns it
    // into a failure. A reply without a status text is judged by HTTP alone.
    const bool ko = state && state->size() == 2 && core::ascii_iequals(*state, "KO");
    if (status >= 200 && status <= 299 && !ko) {
      // A null value here means there is no usable JSON, which is accepted only for the blank 204
      // below; callers then get a null value, not an error.
      if (!value.is_null()) co_return value;
      // Only a reply that says it has no body may have none; an empty 200 is no reply.
      if (status == 204 && core::trim_unicode_whitespace(text).empty()) co_return json();
      cloud_log_error(ctx, "1Fichier's reply isn't valid JSON.");
      co_return std::unexpected(CommandResult::Failed);
    }

    std::string reason;
    // Falls back from "message" to "Message" to an excerpt of the raw body, so a failure page that
    // isn't JSON still gives the log something to show, and its text is still searched for an
    // error number.
    if (auto message = json_text_member(value, "message")) {
      reason = std::move(*message);
    } else if (auto upper = json_text_member(value, "Message")) {
      reason = std::move(*upper);
    } else {
      reason = std::string(cloud_reply_excerpt(text));
    }
    const std::string trimmed(core::trim_unicode_whitespace(reason));
    const auto number = fichier_error_number(reason);
    // `number` is optional; an empty one equals none of these values, so replies without a number
    // fall through to the checks on the HTTP status.
    if (number == 374 || number == 412) {
      if (waited < kFloodWaits) {
        send_log(ctx, LogKind::Status,
                 "1Fichier has temporarily blocked requests (flood protection). Waiting a "
                 "minute before trying again\u2026");
        // A false result ends the command as cancelled; without this check a cancelled command
        // would send the request again.
        if (!co_await cloud_wait(ctx, kFloodWait)) {
          co_return std::unexpected(CommandResult::Cancelled);
        }
        continue;
      }
      cloud_log_error(ctx,
                      "1Fichier has temporarily blocked requests (flood protection). Wait a "
                      "minute and try again.");
      co_return std::unexpected(CommandResult::TimedOut);
    }
    // Final, because sending the same key again can't turn out differently. This stands before the
    // 401 check so that the service's own reason reaches the log.
    if (number == 93 || number == 186) {
      cloud_log_error(ctx,
                      fmt::format("1Fichier refused the sign-in: {}. Check the API key.", trimmed));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    if (status == 401) {
      cloud_log_error(ctx, fmt::format("1Fichier didn't accept the API key. Check it under "
                                       "Parameters \u2192 API on {}.",
                                       hosts_.web));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    cloud_log_error(
        ctx, fmt::format("1Fichier returned {} {}: {}", status,
                         http_status_reason(status).value_or("<unknown status code>"), trimmed));
    // Rate limiting and server errors are reported as TimedOut, unlike the rest, which are Failed.
    // A 200 with "KO" and no known number also ends as Failed, logged with its 200 status.
    if (status == 429 || (status >= 500 && status <= 599)) {
      co_return std::unexpected(CommandResult::TimedOut);
    }
    co_return std::unexpected(CommandResult::Failed);
  }
}

Task<CloudResult<json>> FichierBackend::api_call(const CommandContext& ctx, std::string_view path,
                                                 const json& body) {
  const std::string url = api_url_ + std::string(path);
  // File and folder names may hold invalid UTF-8, on which dump throws by default; `replace`
  // writes U+FFFD in place of the bad bytes instead.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Captures `url` and `text` by reference, and send may call it once per attempt. Both live in
  // this coroutine's frame, so send must be awaited here and its task not handed to the caller.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->post(url).body(std::string_view(text), "application/json");
  };
  co_return co_await send(ctx, build);
}

namespace {

// Returns a copy, because the reply it is taken from dies with the calling coroutine. A missing or
// wrongly typed member becomes an empty array, so callers can loop without checking.
json member_array(const json& reply, const char* name) {
  const json* found = json_member(reply, name);
  return found && found->is_array() ? *found : json::array();
}

std::string id_text(std::int64_t id) { return std::to_string(id); }

// Reads back the decimal text that id_text writes: the path cache keeps ids as text while the API
// takes numbers.
std::int64_t id_number(const std::string& text) {
  std::int64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

}  // namespace

Task<CloudResult<json>> FichierBackend::list_subfolders(const CommandContext& ctx,
                                                        std::int64_t id) {
  const json body = {{"folder_id", id}};
  auto reply = co_await api_call(ctx, "/folder/ls.cgi", body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return member_array(*reply, "sub_folders");
}

Task<CloudResult<json>> FichierBackend::list_files(const CommandContext& ctx, std::int64_t id) {
  const json body = {{"folder_id", id}};
  auto reply = co_await api_call(ctx, "/file/ls.cgi", body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return member_array(*reply, "items");
}

// Looks one level below `parent` only, and asks the service on each call. "No such folder" is an
// empty optional inside a successful result, distinct from a request that failed.
Task<CloudResult<std::optional<CachedItem>>> FichierBackend::find_folder(const CommandContext& ctx,
                                                                         const CachedItem& parent,
                                                                         std::string_view name) {
  auto folders = co_await list_subfolders(ctx, id_number(parent.id));
  if (!folders) co_return std::unexpected(folders.error());
  for (const auto& item : *folders) {
    // The comparison is exact, so "Docs" and "docs" are different folders.
    if (json_text_member(item, "name") != name) continue;
    // The first folder of that name decides, even one whose id is unusable.
    const auto id = json_int64_member(item, "id");
    if (!id) co_return std::optional<CachedItem>();
    co_return CachedItem{id_text(*id), std::string(name), true};
  }
  co_return std::optional<CachedItem>();
}

// Creates only the last segment of `path`, inside a parent that already has an id; `path` must not
// be empty, as back() is called on it.
Task<CloudResult<std::string>> FichierBackend::make_folder(const CommandContext& ctx,
                                                           const std::vector<std::string>& path,
                                                           const CachedItem& parent) {
  const json body = {{"folder_id", id_number(parent.id)}, {"name", path.back()}};
  auto made = co_await api_call(ctx, "/folder/mkdir.cgi", body);
  if (!made) co_return std::unexpected(made.error());
  const auto id = json_int64_member(*made, "folder_id");
  // Without an id the new folder couldn't be addressed by later requests, so the call fails even
  // though the service reported success.
  if (!id) {
    cloud_log_error(ctx, "1Fichier didn't return the new folder's ID.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return id_text(*id);
}

Task<CloudResult<std::int64_t>> FichierBackend::resolve_folder(const CommandContext& ctx,
                                                               const core::ServerPath& folder,
                                                               bool create) {
  auto id = co_await folder_id(ctx, folder, create);
  if (!id) co_return std::unexpected(id.error());
  co_return id_number(*id);
}

// Never creates the folder. A name that isn't there gives an empty list, not an error, which is
// what an upload needs when there is nothing to replace.
Task<CloudResult<std::vector<FichierFile>>> FichierBackend::find_files_named(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto id = co_await resolve_folder(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  auto files = co_await list_files(ctx, *id);
  if (!files) co_return std::unexpected(files.error());
  co_return fichier_records_by_name(*files, name);
}

// When several files share the name, the first in the service's listing order is taken.
Task<CloudResult<FichierFile>> FichierBackend::find_file(const CommandContext& ctx,
                                                         const core::ServerPath& folder,
                                                         std::string_view name) {
  auto files = co_await find_files_named(ctx, folder, name);
  if (!files) co_return std::unexpected(files.error());
  if (files->empty()) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "File", core::server_path_format_file(folder, name)));
  }
  co_return std::move(files->front());
}

Task<CloudResult<void>> FichierBackend::remove_file(const CommandContext& ctx,
                                                    const std::string& url) {
  // The nested braces produce {"files": [{"url": "..."}]}: an array of one object, not of one
  // string.
  const json body = {{"files", json::array({{{"url", url}}})}};
  auto removed = co_await api_call(ctx, "/file/rm.cgi", body);
  if (!removed) co_return std::unexpected(removed.error());
  co_return CloudResult<void>{};
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> FichierBackend::configure(const CommandContext& ctx) {
  custom_origin_ = cloud_service_base_url(site(), hosts_.api);
  api_url_ = custom_origin_.value_or("https://" + hosts_.api) + "/v1";
  api_key_ = std::string(core::trim_unicode_whitespace(credentials().password));
  use_cdn_ = core::server_get_extra_setting(site(), "cdn") == "1";
  // Tested after trimming, so a key made of blanks alone is also stopped here, before any request
  // is sent.
  if (api_key_.empty()) {
    cloud_log_error(ctx, fmt::format("Enter your 1Fichier API key from Parameters \u2192 API on "
                                     "https://{}.",
                                     hosts_.web));
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

// Fetching the account details is what proves the key: send has already logged a refusal and
// chosen its result. It relies on the address and key that configure stored.
Task<CommandResult> FichierBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(api_url_).rest);
  // An explicit empty object is sent as "{}"; a default-constructed json would be sent as "null".
  const json none = json::object();
  auto account = co_await api_call(ctx, "/user/info.cgi", none);
  if (!account) co_return account.error();
  send_log(ctx, LogKind::Status,
           fmt::format("Signed in as {}", json_text_member(*account, "email").value_or("?")));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::fichier
