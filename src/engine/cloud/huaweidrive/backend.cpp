// Huawei Drive's endpoints and regions, the sign-in, the interface's requests and the reading
// of its error replies.
#include "engine/cloud/huaweidrive/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_call.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::huaweidrive {

// --- Pure pieces -------------------------------------------------------------------------

HuaweiEndpoints huawei_endpoints(std::string_view site_host, const HuaweiHosts& hosts) {
  std::string_view host = core::trim_unicode_whitespace(site_host);
  while (host.ends_with('/')) host.remove_suffix(1);
  // A custom endpoint serves both the interface and the token request. Its `custom` flag later
  // keeps sign_in from replacing the address with a regional host.
  if (cloud_names_scheme(host)) {
    const std::string base = cloud_site_base_url(host, 0);
    return {base, base + "/oauth2/v3/token", true};
  }
  return {"https://" + hosts.api, "https://" + hosts.sign_in + "/oauth2/v3/token", false};
}

// Maps the account's "domain" to one of the four configured regional hosts. The result is a copy
// of the configured text, and an unknown or non-text domain gives none, which leaves the caller on
// the address it already uses.
std::optional<std::string> huawei_regional_host(const json* domain, const HuaweiHosts& hosts) {
  if (!domain || !domain->is_string()) return std::nullopt;
  const auto& text = domain->get_ref<const std::string&>();
  const std::pair<std::string_view, const std::string*> regions[] = {{"aala", &hosts.aala},
                                                                     {"europe", &hosts.europe},
                                                                     {"russia", &hosts.russia},
                                                                     {"china", &hosts.china}};
  for (const auto& [name, host] : regions) {
    if (text == name || text == *host) return *host;
  }
  return std::nullopt;
}

std::string huawei_error_text(const json& body, std::string_view text) {
  std::string out;
  if (const json* error = body.is_object() ? json_member(body, "error") : nullptr;
      error && error->is_object()) {
    const json* details = json_member(*error, "errorDetail");
    // Only the first detail is looked at. When it has no description, or an empty one, the message
    // is tried next, and the raw body after that.
    if (details && details->is_array() && !details->empty() && (*details)[0].is_object()) {
      out = json_text_member((*details)[0], "description").value_or("");
    }
    if (out.empty()) out = json_text_member(*error, "message").value_or("");
  }
  if (out.empty()) {
    // The first 300 characters, not bytes.
    std::size_t end = 0;
    // Each round takes one byte and then its UTF-8 continuation bytes (binary 10xxxxxx), so "é"
    // (C3 A9) moves `end` by 2 but counts once. The cut therefore doesn't split a character; bytes
    // that were already broken are left to utf8_repair.
    for (int count = 0; end < text.size() && count < 300; ++count) {
      do {
        ++end;
      } while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    }
    out = core::utf8_repair(text.substr(0, end));
  }
  return std::string(core::trim_unicode_whitespace(out));
}

// Works in a single pass over the input, so the backslash put before a quote is not doubled in
// turn: a'b\c becomes a\'b\\c.
std::string huawei_query_escape(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<HuaweiPage, std::string> huawei_read_page(std::string& text) {
  // These values index the fields of each record, so they must stay in the same order as kFields.
  enum Field { kRecycled, kName, kId, kMime, kSize, kEdited };
  static constexpr std::string_view kFields[] = {"recycled", "fileName", "id",
                                                 "mimeType", "size",     "editedTime"};
  static constexpr std::string_view kTop[] = {"nextPageToken"};
  auto read = cloud_read_json_records(text, "files", kFields, kTop);
  if (!read) return std::unexpected(std::move(read.error()));
  HuaweiPage page;
  // Counted before the filter below, so a page whose items are all recycled still counts as one
  // that held entries.
  page.listed = read->size();
  cloud_take_records(*read, page.items, [](auto f) -> std::optional<CloudListItem> {
    if (f[kRecycled].is_true()) return std::nullopt;
    const auto name = f[kName].as_text();
    if (!name || name->empty()) return std::nullopt;
    CloudListItem item;
    item.name = std::string(*name);
    // A missing id becomes an empty text instead of dropping the item. Callers that need a
    // folder's id, such as list_children and cache_folders, filter for it themselves.
    item.id = std::string(f[kId].as_text().value_or(""));
    // An item without a MIME type compares unequal and is taken as a file.
    item.is_dir = f[kMime].as_text() == kFolderType;
    if (!item.is_dir) item.size = cloud_json_or_text_size(f[kSize]);
    if (const auto edited = f[kEdited].as_text()) item.modified = parse_cloud_timestamp(*edited);
    return item;
  });
  // Index 0 is "nextPageToken", the one entry of kTop. An empty token is passed on as an empty
  // text, so callers have to test for that as well as for none.
  if (const auto next = read->top()[0].as_text()) page.next = std::string(*next);
  return page;
}

std::optional<std::uint64_t> huawei_stored_end(std::string_view range) {
  range = core::trim_unicode_whitespace(range);
  if (!range.starts_with("bytes=0-")) return std::nullopt;
  // 8 is the length of "bytes=0-". For "bytes=0-1048575" the rest reads as 1048575, the last
  // stored byte, and the result is 1048576, the offset to send from next.
  range.remove_prefix(8);
  std::uint64_t last = 0;
  const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), last);
  // The digits must fill the whole rest, so "bytes=0-99/200" is refused. The largest 64-bit value
  // is refused too, because adding 1 would wrap it to 0.
  if (range.empty() || error != std::errc() || end != range.data() + range.size() ||
      last == UINT64_MAX) {
    return std::nullopt;
  }
  return last + 1;
}

namespace {

// Logs a failed reply and gives its kind.
CommandResult report_failure(const CommandContext& ctx, const HuaweiHosts& hosts,
                             std::uint16_t status, const json& body, std::string_view text) {
  const std::string error = huawei_error_text(body, text);
  cloud_log_error(ctx, fmt::format("Huawei Drive error ({}): {}", status, error));
  // The hint is a second log line after the error itself and has no effect on the result, which
  // depends on the status alone.
  if (error.find("AGREEMENT_NOT_SIGNED") != std::string::npos ||
      error.find("21074033") != std::string::npos) {
    cloud_log_error(ctx, fmt::format("Open Huawei Drive once on a phone or at {} and accept its "
                                     "terms, then try again.",
                                     hosts.consumer_site));
  }
  if (status == 401 || status == 403) return CommandResult::FailedFinal;
  if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
  return CommandResult::Failed;
}

}  // namespace

Task<CommandResult> huawei_reply_failure(const CommandContext& ctx, const HuaweiHosts& hosts,
                                         HttpReply reply) {
  // Read before the reply is moved into the body reader.
  const std::uint16_t status = reply.status();
  auto text = co_await cloud_read_body(std::move(reply), ctx);
  // A body that can't be read counts as empty, so the failure is still logged and sorted by its
  // status.
  const std::string body = text ? std::move(*text) : std::string();
  co_return report_failure(ctx, hosts, status, cloud_json_or_null(body), body);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> HuaweiDriveBackend::configure(const CommandContext& ctx) {
  // Starts again from the general or custom address, dropping any region an earlier sign-in chose.
  // sign_in uses the token address set here, so this has to run first.
  endpoints_ = huawei_endpoints(site().host, hosts_);
  api_url_ = endpoints_.base + "/drive/v1";
  upload_url_ = endpoints_.base + "/upload/drive/v1";
  cloud_log_opening(ctx, cloud_split_address(endpoints_.base).rest);
  co_return CommandResult::Ok;
}

Task<CommandResult> HuaweiDriveBackend::sign_in(const CommandContext& ctx) {
  OAuthClient oauth;
  oauth.auth_url = "https://" + hosts_.sign_in + "/oauth2/v3/authorize";
  oauth.token_url = endpoints_.token_url;
  oauth.scopes = {"openid", "profile", std::string(kDriveScope), std::string(kDriveFileScope)};
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  oauth.extra_params = {{"access_type", "offline"}};
  oauth.announce_renewal = true;
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  if (!token) co_return token.error();

  // This request still goes to the address from configure, because the region is known only from
  // its reply.
  auto about = co_await call(ctx, "GET", "/about?fields=*");
  if (!about) co_return about.error();
  // Both addresses change together, so uploads go to the same region as the other calls. An
  // unknown domain leaves them as they were.
  if (!endpoints_.custom) {
    if (auto region = huawei_regional_host(json_member(*about, "domain"), hosts_)) {
      api_url_ = "https://" + *region + "/drive/v1";
      upload_url_ = "https://" + *region + "/upload/drive/v1";
    }
  }
  // Asked after the switch, so the root's id comes from the host that later calls use.
  auto root = co_await call(ctx, "GET", "/files/root?fields=id");
  if (!root) co_return root.error();
  const auto id = json_text_member(*root, "id");
  if (!id || id->empty()) {
    cloud_log_error(ctx, "Huawei Drive didn't say where your files start.");
    co_return CommandResult::Failed;
  }
  // The constructor could give only an empty root. Paths resolve from this id, so a sign-in
  // without one has failed above.
  reset_cache(CachedItem{*id, "", true});
  // The name is just for the log: a reply without a user or display name doesn't fail the sign-in
  // and shows "?".
  std::string name = "?";
  if (const json* user = json_member(*about, "user"); user && user->is_object()) {
    name = json_text_member(*user, "displayName").value_or("?");
  }
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", name));
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

namespace {

JsonErrorMapper failure_mapper(const HuaweiHosts& hosts) {
  // The hosts are captured by value, so the mapper doesn't depend on the backend's own copy. None
  // means the status is a success; otherwise the failure has been logged by the time its kind is
  // returned.
  return [hosts](const CommandContext& ctx, std::uint16_t status, const json& reply,
                 std::string_view text) -> std::optional<CommandResult> {
    if (status >= 200 && status <= 299) return std::nullopt;
    return report_failure(ctx, hosts, status, reply, text);
  };
}

}  // namespace

Task<CloudResult<json>> HuaweiDriveBackend::call(const CommandContext& ctx, std::string method,
                                                 std::string path, std::optional<json> body,
                                                 std::string base) {
  // An empty `base` means the current api_url_. The path is appended as it is, so callers must
  // have encoded its variable parts already.
  JsonCall request{.method = std::move(method), .url = (base.empty() ? api_url_ : base) + path};
  if (body) {
    request.body = body->dump();
    request.content_type = "application/json; charset=UTF-8";
  }
  request.map_error = failure_mapper(hosts_);
  co_return co_await send_json(ctx, request);
}

Task<CloudResult<std::string>> HuaweiDriveBackend::get_text(const CommandContext& ctx,
                                                            std::string path) {
  // Uses the same failure mapping as call, but leaves the text unparsed so that list_folder can
  // take the next page's token before it reads the items.
  JsonCall request{.method = "GET", .url = api_url_ + path};
  request.map_error = failure_mapper(hosts_);
  co_return co_await send_json_text(ctx, request);
}

Task<CloudResult<void>> HuaweiDriveBackend::delete_id(const CommandContext& ctx,
                                                      const std::string& id) {
  // The id becomes one path segment, so it is encoded to keep a "/" or "?" in it from changing the
  // address. The reply's JSON is not used.
  auto done = co_await call(ctx, "DELETE", "/files/" + core::percent_encode_component(id));
  if (!done) co_return std::unexpected(done.error());
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::huaweidrive
