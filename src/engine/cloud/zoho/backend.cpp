// Zoho WorkDrive's servers, sign-in (the token, the user, My Space or the chosen root), its
// requests with the reading of a rejected token, its items, listings and paths, and the
// folder and file operations.
#include "engine/cloud/zoho/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/descriptors.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::zoho {

namespace {

constexpr std::string_view kRejected =
    "Zoho didn't accept the sign-in. Check the region, client ID and secret, or sign in again.";
// Kept as text because it goes straight into the query of list_items.
constexpr std::string_view kPageSize = "1000";
// The bound list_items gives the pager, so a server that keeps handing out new cursors can't hold
// a listing forever. At 1000 items asked for per page it allows 10 million.
constexpr std::size_t kMaxPages = 10'000;
// In MiB; configure shifts it left by 20 to compare in bytes.
constexpr std::uint64_t kMinCutoffMiB = 10;

// The host of each server in a region: the role's name, then the region code.
struct Role {
  // Ends with a dot, so the region code can be appended as it is.
  std::string_view host_prefix;
  // Starts with a slash or is empty, as it is appended directly to a host or to a base address
  // from the site.
  std::string_view path;
};
constexpr Role kApi{"workdrive.zoho.", "/api/v1"};
constexpr Role kDownload{"download.zoho.", "/v1/workdrive"};
constexpr Role kUpload{"upload.zoho.", "/workdrive-api/v1"};
constexpr Role kAccounts{"accounts.zoho.", ""};

// How each use encodes the name: form-encoded once, and percent-encoded once more where the
// text becomes a query value.
struct NameEncoding {
  ZohoNameUse use;
  bool query_value;
};
constexpr NameEncoding kNameEncodings[] = {
    {ZohoNameUse::FormQuery, true},
    {ZohoNameUse::StreamHeader, false},
};

// A 401 reply's body: the first text found decides.
struct RejectionText {
  std::string_view text;
  ZohoRejection meaning;
};
// Searched in this order, so a body that holds both texts counts as MissingItem.
constexpr RejectionText kRejections[] = {
    {"R008", ZohoRejection::MissingItem},
    {"INVALID_OAUTHSCOPE", ZohoRejection::MissingScope},
};

// 401 replies are read here, not renewed by the sender.
ReplyVerdict keep_unauthorized(const HttpReply& reply) {
  // The default verdict lets the 401 through as an ordinary reply. zoho_send needs its body to
  // tell an expired token from a missing item or permission.
  if (reply.status() == 401) return {};
  return classify_reply(reply);
}

// Walks down one member per name. A missing step, a value that isn't a string and an empty string
// all give an empty result, so a caller that must tell them apart has to look for the member
// itself, as sign_in does for the email.
std::string text_at(const json& value, std::initializer_list<const char*> path) {
  const json* at = &value;
  for (const char* name : path) {
    at = json_member(*at, name);
    if (!at) return {};
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Takes the time as a number or as decimal text. When there is text, its parse result replaces the
// number, so text that isn't a number gives no time.
std::optional<core::FileTime> millis_time(const JsonScalar& value) {
  std::optional<std::int64_t> millis = value.as_int64();
  if (const auto text = value.as_text()) millis = core::parse_decimal_i64(*text);
  return millis ? cloud_time_from_epoch_millis(*millis) : std::nullopt;
}

// "page[next]" of the URL of the next page.
std::optional<std::string> cursor_of_link(std::string_view next) {
  // A URI reference may be relative, so both a full link and a bare path with a query are read.
  auto url = boost::urls::parse_uri_reference(next);
  if (!url) return std::nullopt;
  boost::urls::encoding_opts form;
  // Reads "+" in a value as a space, as in form encoding. The value is returned decoded, because
  // list_items puts it into a new query.
  form.space_as_plus = true;
  for (const auto& param : url->params(form)) {
    if (param.key == "page[next]") return std::string(param.value);
  }
  return std::nullopt;
}

// One entry in the shape the file requests share. The id is added for requests to "/files" that
// name their item in the body; rename names it in the URL instead, and a new folder has none yet.
json files_body(json attributes, std::optional<std::string> id = std::nullopt) {
  json item{{"attributes", std::move(attributes)}, {"type", "files"}};
  if (id) item["id"] = std::move(*id);
  return item;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::expected<ZohoEndpoints, std::string> zoho_endpoints(const core::Server& site) {
  const std::string default_host = std::string(kApi.host_prefix) + "com";
  // A base address set for the site serves all four roles, told apart by their paths alone, with
  // sign-in at the bare base. The region is not looked at then.
  if (auto base = cloud_service_base_url(site, default_host)) {
    return ZohoEndpoints{*base + std::string(kApi.path), *base + std::string(kDownload.path),
                         *base + std::string(kUpload.path), *base};
  }
  std::string region =
      std::string(core::trim_unicode_whitespace(core::server_get_extra_setting(site, "region")));
  // An empty setting becomes "com", which must still pass the check against the choices below.
  if (region.empty()) region = "com";
  // The region becomes part of every host name, the sign-in's included: only Zoho's own.
  const core::SiteField* field =
      core::site_field_find(core::protocol_descriptor(core::kProtocolZoho), "region");
  // Without a field description no region can be confirmed, so every one is refused.
  if (field == nullptr || std::ranges::none_of(field->choices, [&](const core::SiteFieldChoice& c) {
        return c.value == region;
      })) {
    return std::unexpected(
        fmt::format("Zoho has no region \"{}\". Pick one from the list.", region));
  }
  auto at = [&region](const Role& role) {
    return fmt::format("https://{}{}{}", role.host_prefix, region, role.path);
  };
  return ZohoEndpoints{at(kApi), at(kDownload), at(kUpload), at(kAccounts)};
}

// Replaces each "%20" of the percent-encoded text with "+": "a b" becomes "a%20b", then "a+b".
// Working on encoded text is what makes this unambiguous, since a literal "%20" in a name has
// become "%2520" by then and is left alone.
std::string zoho_form_encode(std::string_view text) {
  const std::string encoded = core::percent_encode_component(text);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      // With the loop's own step this skips all three characters of "%20".
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// For the name "a b", StreamHeader gives "a+b" and FormQuery gives "a%2Bb". The second encoding
// keeps the plus sign from being decoded as a space when the query value is read.
std::string zoho_upload_name(std::string_view name, ZohoNameUse use) {
  std::string out = zoho_form_encode(name);
  for (const auto& encoding : kNameEncodings) {
    if (encoding.use == use && encoding.query_value) out = core::percent_encode_component(out);
  }
  return out;
}

// Lays the bytes out as a version 4 UUID of 8-4-4-4-12 digits. Hex digits 12 and 16 are left out
// and replaced by the fixed "4" and "a", which mark the version and the variant; that is why the
// slices start at 13 and 17.
std::string zoho_upload_id(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}-4{}-a{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3),
                     hex.substr(17, 3), hex.substr(20, 12));
}

ZohoRejection zoho_read_rejection(std::string_view body) {
  for (const auto& rejection : kRejections) {
    if (body.find(rejection.text) != std::string_view::npos) return rejection.meaning;
  }
  // The fallback for unknown and empty bodies. It costs at most one token renewal in zoho_send,
  // whereas the other two meanings end the request at once.
  return ZohoRejection::Expired;
}

namespace {

// zoho_next_cursor reads these by position, so the order here and the indexes there must change
// together.
constexpr std::string_view kZohoPageTop[] = {"links/cursor/has_next", "links/cursor/next"};

// The page after this one, from the reply's cursor members (kZohoPageTop).
std::optional<std::string> zoho_next_cursor(std::span<const JsonScalar> top) {
  // The link counts only when has_next is true; a missing member ends the listing like a false
  // one.
  if (!top[0].is_true()) return std::nullopt;
  const auto next = top[1].as_text();
  return next ? cursor_of_link(*next) : std::nullopt;
}

}  // namespace

// Reads only the cursor members, with no record list or fields asked for, so the next page's
// cursor is known before the items are worked through. zoho_read_page later goes over the same
// text for the items.
std::expected<std::optional<std::string>, std::string> zoho_read_page_next(std::string& text) {
  auto read = cloud_read_json_records(text, {}, {}, kZohoPageTop);
  if (!read) return std::unexpected(std::move(read.error()));
  return zoho_next_cursor(read->top());
}

// The enum gives the positions in kFields, so both lists must keep the same order. Items without
// an ID or a name are dropped, as nothing could address or show them; a missing is_folder makes
// the item a file, and an unreadable time leaves it without one.
std::expected<Page<CloudListItem>, std::string> zoho_read_page(std::string& text) {
  enum Field { kId, kName, kFolder, kSize, kModified };
  static constexpr std::string_view kFields[] = {"id", "attributes/name", "attributes/is_folder",
                                                 "attributes/storage_info/size_in_bytes",
                                                 "attributes/modified_time_in_millisecond"};
  const auto item_of = [](auto f) -> std::optional<CloudListItem> {
    const auto id = f[kId].as_text();
    const auto name = f[kName].as_text();
    if (!id || !name) return std::nullopt;
    return CloudListItem{cloud_json_size(f[kSize]), std::string(*id), f[kFolder].is_true(),
                         std::string(*name), millis_time(f[kModified])};
  };
  return cloud_read_json_page<CloudListItem>(text, "data", kFields, kZohoPageTop, item_of,
                                             zoho_next_cursor);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> ZohoBackend::configure(const CommandContext& ctx) {
  // Comes first, since sign-in and every request build their URLs from endpoints_.
  auto endpoints = zoho_endpoints(site());
  if (!endpoints) {
    cloud_log_error(ctx, std::move(endpoints.error()));
    co_return CommandResult::FailedFinal;
  }
  endpoints_ = std::move(*endpoints);
  // Both sides are in bytes: 10 << 20 is 10,485,760, so a setting of 5 MiB is raised to 10 MiB.
  upload_cutoff_ =
      std::max(site_setting_mib(site(), "upload_cutoff", kMinCutoffMiB), kMinCutoffMiB << 20);
  root_id_ = setting("root_folder_id");
  // The root ID may still be empty here. find_root then fills it in and resets the cache a second
  // time.
  reset_cache(CachedItem{root_id_, "", true});
  co_return CommandResult::Ok;
}

// Needs configure to have run, as both addresses come from endpoints_.accounts_base.
OAuthClient ZohoBackend::oauth_client() const {
  OAuthClient oauth;
  oauth.auth_url = endpoints_.accounts_base + "/oauth/v2/auth";
  oauth.token_url = endpoints_.accounts_base + "/oauth/v2/token";
  oauth.scopes = {"aaaserver.profile.read", "WorkDrive.team.READ", "WorkDrive.workspace.READ",
                  "WorkDrive.files.ALL", "ZohoFiles.files.ALL"};
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  oauth.announce_renewal = true;
  // Offline access is what asks for a refresh token, which zoho_send's renewal depends on. The
  // consent prompt has it granted again on a repeated sign-in.
  oauth.extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  oauth.refused_hint = kRejected;
  return oauth;
}

// Zoho expects its own scheme word in place of "Bearer". Without a token the request goes out with
// no such header.
void ZohoBackend::authorize(HttpRequest& request) const {
  if (!token().access_token.empty()) {
    request.sensitive_header("Authorization", "Zoho-oauthtoken " + token().access_token);
  }
}

Task<CommandResult> ZohoBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, endpoints_.api_base);
  CommandResult result = co_await begin_operation(ctx);
  if (result == CommandResult::Ok) {
    // Needed even when the root is set: it proves that the token works and gives the name for the
    // log.
    auto me = co_await zoho_call(ctx, "GET", "/users/me");
    if (!me) {
      result = me.error();
    } else {
      const std::string email = text_at(*me, {"data", "attributes", "email_id"});
      const json* data = json_member(*me, "data");
      const json* attributes = data ? json_member(*data, "attributes") : nullptr;
      // text_at gives an empty string for a missing email as well, so the member is looked up
      // again and "?" is shown only when it really isn't there.
      const bool has_email = attributes && json_text_member(*attributes, "email_id");
      send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", has_email ? email : "?"));
      if (root_id_.empty()) result = co_await find_root(ctx, *me);
    }
    // A refusal of the token step says what to check itself (refused_hint).
    if (result == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRejected));
  }
  co_return result;
}

// Finds My Space by ID, one request leading to the next. A personal account goes from its user ID
// straight to the private space. Others go from user to first team, then to the user's member ID
// in that team, then to the private space.
Task<CommandResult> ZohoBackend::find_root(const CommandContext& ctx, const json& me) {
  std::string member = text_at(me, {"data", "id"});
  if (text_at(me, {"data", "attributes", "edition"}) != "PERSONAL") {
    auto teams = co_await zoho_call(ctx, "GET", fmt::format("/users/{}/teams", member));
    if (!teams) co_return teams.error();
    const json* list = json_member(*teams, "data");
    // Points into the teams reply, which stays alive to the end of this block.
    const json* first = list && list->is_array() && !list->empty() ? &list->front() : nullptr;
    const auto team = first ? json_text_member(*first, "id") : std::nullopt;
    if (!team) {
      cloud_log_error(ctx,
                      "Your Zoho account has no WorkDrive team. Enter a root folder ID in the "
                      "site's settings.");
      co_return CommandResult::FailedFinal;
    }
    // The first team is used without asking, so with two or more the log says which one it was. A
    // team without a name is shown by its ID.
    if (list->size() >= 2) {
      std::string name = text_at(*first, {"attributes", "name"});
      send_log(ctx, LogKind::Status,
               fmt::format("Using My Space in team {}; enter a root folder ID to use another one",
                           name.empty() ? *team : name));
    }
    auto current = co_await zoho_call(ctx, "GET", fmt::format("/teams/{}/currentuser", *team));
    if (!current) co_return current.error();
    // From here on this is the ID within the team, no longer the account's, and the private space
    // is asked for with it.
    member = text_at(*current, {"data", "id"});
  }
  auto space = co_await zoho_call(ctx, "GET", fmt::format("/users/{}/privatespace", member));
  if (!space) co_return space.error();
  const json* list = json_member(*space, "data");
  const auto id = list && list->is_array() && !list->empty() ? json_text_member(list->front(), "id")
                                                             : std::nullopt;
  if (!id) {
    cloud_log_error(ctx,
                    "Couldn't find your My Space. Enter a root folder ID in the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  root_id_ = *id;
  // The cache was reset in configure with an empty root ID. Without this, paths would still be
  // resolved from that one.
  reset_cache(CachedItem{root_id_, "", true});
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

Task<CloudResult<HttpReply>> ZohoBackend::zoho_send(const CommandContext& ctx,
                                                    const RequestBuilder& build, bool renew) {
  // A 401 comes back as a reply here, not as an error. Its body is read only when renewal is
  // allowed; otherwise the caller gets the reply untouched.
  auto reply = co_await send_authorized(ctx, build, keep_unauthorized);
  if (!reply || reply->status() != 401 || !renew) co_return reply;
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  // A body that can't be read is treated as empty, which means Expired, so the renewal is still
  // tried.
  switch (zoho_read_rejection(body ? *body : std::string())) {
    // A new token wouldn't help here, so the request fails without a renewal. Only this request is
    // lost, hence Failed, while a missing permission gives FailedFinal.
    case ZohoRejection::MissingItem:
      cloud_log_error(ctx, "The item doesn't exist or you have no access to it");
      co_return std::unexpected(CommandResult::Failed);
    case ZohoRejection::MissingScope:
      cloud_log_error(ctx,
                      "The sign-in lacks a permission Quillon needs. Sign out in the site's "
                      "settings and connect again.");
      co_return std::unexpected(CommandResult::FailedFinal);
    case ZohoRejection::Expired:
      break;
  }
  auto renewed = co_await renew_oauth_sign_in(ctx);
  if (!renewed) co_return std::unexpected(renewed.error());
  // Sent again just once. A second 401 is returned as a reply, which the callers'
  // cloud_check_status deals with, so there is no loop of renewals.
  co_return co_await send_authorized(ctx, build, keep_unauthorized);
}

// Path is appended to the API base, so it starts with a slash and its parts must already be
// encoded. A null body sends none.
Task<CloudResult<json>> ZohoBackend::zoho_call(const CommandContext& ctx, std::string method,
                                               std::string path, const json* body) {
  const std::string url = endpoints_.api_base + path;
  // Turned to text once, before the builder. The builder may run twice, so it copies the text,
  // method and URL and must not move from them.
  const std::optional<std::string> text = body ? std::optional(body->dump()) : std::nullopt;
  auto reply =
      co_await zoho_send(ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest request = client->request(method, url);
        request.header("Accept", "application/vnd.api+json");
        if (text) request.body(*text, "application/json");
        co_return std::move(request);
      });
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await cloud_parse_json_reply(std::move(*checked), ctx);
}

// Like a GET through zoho_call, but returns the raw text, because the page readers do their own
// parsing.
Task<CloudResult<std::string>> ZohoBackend::zoho_get_text(const CommandContext& ctx,
                                                          std::string path) {
  const std::string url = endpoints_.api_base + path;
  auto reply =
      co_await zoho_send(ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest request = client->request("GET", url);
        request.header("Accept", "application/vnd.api+json");
        co_return std::move(request);
      });
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await cloud_read_body(std::move(*checked), ctx);
}

// --- Listings and paths ------------------------------------------------------------------

Task<CloudResult<std::vector<CloudListItem>>> ZohoBackend::list_items(const CommandContext& ctx,
                                                                      const std::string& id) {
  // The ID becomes part of the URL's path, so it is encoded before it goes in.
  const std::string id_text = core::percent_encode_component(id);
  auto fetch =
      [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<CloudListItem>>> {
    // The first page has no cursor and is asked for with "0". Later ones use the cursor taken from
    // the previous reply's link.
    const std::vector<QueryPair> query = {{"page[limit]", std::string(kPageSize)},
                                          {"page[next]", cursor.value_or("0")}};
    auto text = co_await zoho_get_text(
        ctx, fmt::format("/files/{}/files?{}", id_text, join_query_pairs(query)));
    if (!text) co_return std::unexpected(text.error());
    // The cursor first, so that the next page is asked for while the items are read. A cursor
    // back to "0", where the first page starts, is a marker given before.
    auto next = cloud_json_read_result(ctx, zoho_read_page_next(*text));
    if (!next) co_return std::unexpected(next.error());
    co_return cloud_page_read_later<CloudListItem>(ctx, std::move(*text), std::move(*next),
                                                   zoho_read_page);
  };
  auto listed = co_await cloud_fetch_pages<CloudListItem>(ctx, fetch, {.pages = kMaxPages});
  if (!listed) co_return std::unexpected(listed.error());
  co_return std::move(*listed);
}

Task<CloudResult<std::string>> ZohoBackend::make_folder(const CommandContext& ctx,
                                                        const std::vector<std::string>& path,
                                                        const CachedItem& parent) {
  // Only the last name is sent, with the parent given by ID. The path must therefore not be empty,
  // and the parent must already exist.
  const json body{{"data", files_body({{"name", path.back()}, {"parent_id", parent.id}})}};
  auto made = co_await zoho_call(ctx, "POST", "/files", &body);
  if (!made) co_return std::unexpected(made.error());
  const json* data = json_member(*made, "data");
  // The ID is what later requests address the folder by, so a reply without one is handed on with
  // its own message.
  co_return cloud_new_item_id(ctx, data ? json_text_member(*data, "id") : std::nullopt,
                              "The server created the folder but returned no ID");
}

// --- Item requests -----------------------------------------------------------------------

Task<CloudResult<void>> ZohoBackend::zoho_rename_item(const CommandContext& ctx,
                                                      const std::string& id,
                                                      std::string_view name) {
  // Produces {"data": {"attributes": {"name": ...}, "type": "files"}}. Here "data" is a single
  // object, as the URL names the item.
  const json body{{"data", files_body({{"name", name}})}};
  auto renamed =
      co_await zoho_call(ctx, "PATCH", "/files/" + core::percent_encode_component(id), &body);
  if (!renamed) co_return std::unexpected(renamed.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<void>> ZohoBackend::zoho_move_item(const CommandContext& ctx,
                                                    const std::string& id,
                                                    const std::string& parent) {
  // Here "data" is a list holding one entry, and the entry carries the ID because the URL names no
  // item. Only the parent is sent, so the name stays as it is.
  const json body{{"data", json::array({files_body({{"parent_id", parent}}, id)})}};
  auto moved = co_await zoho_call(ctx, "PATCH", "/files", &body);
  if (!moved) co_return std::unexpected(moved.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<void>> ZohoBackend::zoho_trash_item(const CommandContext& ctx,
                                                     const std::string& id) {
  // Same list form as a move, with a status in place of the parent. The item is updated by a
  // PATCH, not removed by a DELETE request.
  const json body{{"data", json::array({files_body({{"status", "51"}}, id)})}};
  auto trashed = co_await zoho_call(ctx, "PATCH", "/files", &body);
  if (!trashed) co_return std::unexpected(trashed.error());
  co_return CloudResult<void>{};
}

// --- Folder and file operations ----------------------------------------------------------

Task<CommandResult> ZohoBackend::delete_item(const CommandContext& ctx, const CachedItem& item) {
  auto trashed = co_await zoho_trash_item(ctx, item.id);
  co_return trashed ? CommandResult::Ok : trashed.error();
}

// Zoho changes name and parent in separate requests, so both are handed to move_in_steps as steps,
// along with a temporary name. The steps hold id and move by reference, which works because this
// coroutine waits for them to end.
Task<CommandResult> ZohoBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  const std::string& id = move.item.id;
  // The step kind is ignored, since a temporary and a final name are set by the same request.
  RenameNameStep set_name = [&](std::string_view name, RenameStep) -> Task<CloudResult<void>> {
    co_return co_await zoho_rename_item(ctx, id, name);
  };
  RenameMoveStep move_to = [&]() -> Task<CloudResult<void>> {
    co_return co_await zoho_move_item(ctx, id, move.to_parent);
  };
  // The random part keeps two moves, or a leftover from an earlier one, from meeting under the
  // same temporary name.
  std::string temporary = "quillonTemp" + random_alnum_string(8);
  co_return co_await move_in_steps(ctx, move, std::move(temporary), std::move(set_name),
                                   std::move(move_to));
}

}  // namespace quillon::engine::cloud::zoho
