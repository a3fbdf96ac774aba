// put.io's addresses, sign-in, API calls, folder paths and the folder and file operations.
#include "engine/cloud/putio/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::putio {

namespace {

// "%Y-%m-%dT%H:%M:%S" read as UTC; none for any other text.
std::optional<core::FileTime> naive_utc_time(std::string_view text) {
  // The length test comes first, so the fixed positions read here and by the lambda below stay
  // inside the text. A fraction or a zone suffix makes the text longer than 19 characters and ends
  // here.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // Reads exactly length digits and gives none on a sign, space or letter. The longest field is
  // four digits, so value can't overflow an int.
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // For "2024-03-05T06:07:08" this gives 2024, 3, 5, 6, 7 and 8. Just the digits are checked, not
  // the ranges, so a month of 13 goes on to cloud_time_from_civil as it is.
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
             mi = number(14, 2), s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return cloud_time_from_civil({.year = *y,
                                .month = static_cast<unsigned>(*mo),
                                .day = static_cast<unsigned>(*d),
                                .hour = static_cast<unsigned>(*h),
                                .minute = static_cast<unsigned>(*mi),
                                .second = static_cast<unsigned>(*s)});
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Turns the cached text id back into put.io's number, the reverse of cached(). Callers treat none
// as a failed command and send no request with it.
std::optional<std::int64_t> id_of(const CachedItem& item) {
  std::int64_t value = 0;
  const auto* end = item.id.data() + item.id.size();
  const auto [ptr, ec] = std::from_chars(item.id.data(), end, value);
  // Both tests are needed: ec catches empty text and numbers too large for 64 bits, while the end
  // pointer catches trailing characters, as in "12a", which from_chars would otherwise read as 12.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

CachedItem cached(const PutIoItem& item) { return {decimal(item.id), item.name, item.is_dir}; }

// put.io's answer to a listing of a folder id it does not know.
std::optional<CommandResult> folder_listing_error(const CommandContext& ctx, std::uint16_t status,
                                                  const json&, std::string_view) {
  // None means this handler has no opinion on the status. Only a 404 is answered here, with its
  // own log line.
  if (status != 404) return std::nullopt;
  cloud_log_error(ctx, "That folder doesn't exist.");
  return CommandResult::Failed;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

PutIoBases putio_bases(std::string_view site_host, std::uint16_t port, const PutIoHosts& hosts) {
  core::Server site;
  site.host = std::string(site_host);
  site.port = port;
  // Another server: its own port, else the site's when that is neither 0 nor the scheme's.
  const auto base = cloud_service_base_url(site, hosts.api_host);
  if (!base) return {hosts.api, hosts.upload, hosts.token};
  return {*base + "/v2", *base + "/files/", *base + "/v2/oauth2/access_token"};
}

std::expected<Page<PutIoItem>, std::string> putio_read_page(std::string& text) {
  // These values index the fields passed to item_of, so they must keep the same order as kFields.
  // A new field goes at the same place in both.
  enum Field { kId, kName, kType, kSize, kUpdated, kCreated };
  static constexpr std::string_view kFields[] = {"id",   "name",       "file_type",
                                                 "size", "updated_at", "created_at"};
  const auto item_of = [](auto f) -> std::optional<PutIoItem> {
    const auto id = f[kId].as_int64();
    const auto name = f[kName].as_text();
    // Without an id or a name the item can be neither addressed nor shown, so no PutIoItem is
    // made. The other fields may be missing.
    if (!id || !name) return std::nullopt;
    PutIoItem item;
    item.id = *id;
    item.name = std::string(*name);
    // A missing file_type compares unequal to "FOLDER", so such an item counts as a file.
    item.is_dir = f[kType].as_text() == "FOLDER";
    // A folder keeps the item's default size, even if the reply gives one for it.
    if (!item.is_dir) item.size = cloud_json_size(f[kSize]);
    auto time = f[kUpdated].as_text();
    // The creation time steps in when updated_at is absent or not text. An updated_at that is text
    // but can't be read does not fall back to it.
    if (!time) time = f[kCreated].as_text();
    if (time) {
      item.modified = naive_utc_time(*time);
      // The form without a zone is tried first and taken as UTC; a text with a fraction or zone
      // fails there and gets its second chance here.
      if (!item.modified) item.modified = parse_cloud_timestamp(*time);
    }
    return item;
  };
  return cloud_read_json_page<PutIoItem>(text, "files", kFields, "cursor", item_of);
}

std::string putio_upload_metadata(std::string_view name, std::int64_t parent_id,
                                  const std::optional<std::string>& updated_at) {
  // Pairs are split by commas, and key and value by a space, so the values are base64 to keep such
  // characters in a name from breaking the list. "a.txt" in folder 0 gives "name
  // YS50eHQ=,no-torrent dHJ1ZQ==,parent_id MA==".
  std::string out =
      fmt::format("name {},no-torrent {},parent_id {}", core::base64_encode(name),
                  core::base64_encode("true"), core::base64_encode(decimal(parent_id)));
  // The key is left out entirely when there is no time, rather than sent with an empty value.
  if (updated_at) out += ",updated-at " + core::base64_encode(*updated_at);
  return out;
}

std::optional<std::int64_t> putio_header_number(std::optional<std::string_view> value) {
  if (!value || !cloud_header_token(*value)) return std::nullopt;
  std::string_view text = core::trim_unicode_whitespace(*value);
  // The sign is taken off by hand because from_chars doesn't accept a leading plus. The digits are
  // then read as unsigned, which leaves room for the magnitude of the lowest negative number.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // After one sign a digit must follow, so "-", "+-5" and "- 5" give none.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
    // while the same digits without the minus are refused below.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negating while still unsigned wraps without overflow, which negating INT64_MIN's magnitude
    // as a signed number could not do.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string putio_time_text(core::FileTime time) { return cloud_utc_seconds_text(time); }

std::string putio_temporary_name(std::string_view name, std::uint32_t random) {
  // The number is padded to eight hex digits, enough for any 32-bit value, so the prefix is 18
  // characters long every time. With 0x1a2b, "a.txt" becomes ".quillon-00001a2b-a.txt".
  return fmt::format(".quillon-{:08x}-{}", random, name);
}

bool putio_link_trusted(std::string_view link, std::string_view api_base) {
  // The arguments change places here: this function takes the link first, cloud_link_trusted the
  // API base. Both are string views, so a mix-up would still compile.
  return cloud_link_trusted(api_base, link);
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> PutIoBackend::configure(const CommandContext&) {
  // sign_in and api_call build their addresses from bases_, so this must run before them and again
  // whenever the site's host or port changes.
  bases_ = putio_bases(site().host, site().port, hosts_);
  forget_all();
  co_return CommandResult::Ok;
}

Task<CommandResult> PutIoBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(bases_.api).authority());
  OAuthClient oauth;
  // The browser signs in at the service itself, whatever server the site names.
  oauth.auth_url = hosts_.authorize;
  oauth.token_url = bases_.token;
  oauth.client_id = setting("client_id");
  oauth.client_secret = setting("client_secret");
  auto token = co_await oauth_token(ctx, oauth, sign_in_settings_);
  if (!token) co_return token.error();
  // Getting a token doesn't show that the API accepts it, so a small account request tests it
  // before the sign-in counts as done.
  auto account = co_await putio_call(ctx, "GET", "/account/info");
  if (!account) {
    // Just this result gets the advice to sign out and connect again; other errors are passed on
    // without it.
    if (account.error() == CommandResult::FailedFinal) {
      cloud_log_error(ctx,
                      "put.io didn't accept the sign-in. Sign out in the site's settings and "
                      "connect again.");
    }
    co_return account.error();
  }
  // The name is used for the log line alone, so a reply without info or username still signs in,
  // as "?".
  std::string user = "?";
  if (const json* info = json_member(*account, "info")) {
    user = json_text_member(*info, "username").value_or("?");
  }
  send_log(ctx, LogKind::Status, fmt::format("Signed in as {}", user));
  co_return CommandResult::Ok;
}

// --- Calls -------------------------------------------------------------------------------

namespace {

JsonCall api_call(const PutIoBases& bases, std::string method, const std::string& path,
                  const std::optional<std::vector<QueryPair>>& form) {
  JsonCall call{.method = std::move(method), .url = bases.api + path};
  // A form that is present but empty still sets the content type; a call without a form has
  // neither body nor type.
  if (form) {
    call.body = join_query_pairs(*form);
    call.content_type = "application/x-www-form-urlencoded";
  }
  // The question mark matters: it matches the first page's request but not "/files/list/continue",
  // so a 404 for a cursor isn't reported as a missing folder.
  if (path.starts_with("/files/list?")) call.map_error = folder_listing_error;
  return call;
}

}  // namespace

Task<CloudResult<json>> PutIoBackend::putio_call(const CommandContext& ctx, std::string method,
                                                 std::string path,
                                                 std::optional<std::vector<QueryPair>> form) {
  const JsonCall call = api_call(bases_, std::move(method), path, form);
  // The task is awaited here rather than returned, which keeps call alive in this coroutine's
  // frame until the reply is in.
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<std::string>> PutIoBackend::putio_call_text(
    const CommandContext& ctx, std::string method, std::string path,
    std::optional<std::vector<QueryPair>> form) {
  const JsonCall call = api_call(bases_, std::move(method), path, form);
  co_return co_await send_json_text(ctx, call);
}

Task<CloudResult<std::vector<PutIoItem>>> PutIoBackend::fetch_folder(const CommandContext& ctx,
                                                                     std::int64_t id) {
  // The lambda holds ctx and id by reference, so it may run only while fetch_folder is still
  // waiting for the pages.
  std::function<Task<CloudResult<Page<PutIoItem>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<PutIoItem>>> {
    CloudResult<std::string> reply;
    // No cursor means the first page, which names the folder. Later pages send the cursor instead,
    // without the folder id, as the cursor stands for the listing already begun.
    if (cursor) {
      std::vector<QueryPair> form;
      form.emplace_back("cursor", *cursor);
      form.emplace_back("per_page", "1000");
      reply = co_await putio_call_text(ctx, "POST", "/files/list/continue", std::move(form));
    } else {
      reply = co_await putio_call_text(ctx, "GET",
                                       fmt::format("/files/list?parent_id={}&per_page=1000", id));
    }
    if (!reply) co_return std::unexpected(reply.error());
    // The cursor first, so that the next page is asked for while the items are read.
    co_return cloud_page_after_pointer<PutIoItem>(ctx, std::move(*reply), "cursor",
                                                  putio_read_page);
  };
  co_return with_usable_names(ctx, co_await cloud_fetch_pages<PutIoItem>(ctx, std::move(fetch)));
}

Task<CloudResult<std::vector<PutIoItem>>> PutIoBackend::putio_list_folder(
    const CommandContext& ctx, const std::vector<std::string>& folder, std::int64_t id) {
  // Unlike list_children, this also remembers what it found. That happens after every page has
  // arrived, so a failed listing doesn't replace the folder's remembered children with a partial
  // list.
  auto items = co_await fetch_folder(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CachedItem> children;
  children.reserve(items->size());
  for (const auto& item : *items) children.push_back(cached(item));
  remember_children(folder, children);
  co_return items;
}

Task<CloudResult<std::vector<CachedItem>>> PutIoBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  // The folder path is ignored, since put.io lists by id alone. The children are returned and not
  // remembered here.
  const auto id = id_of(item);
  if (!id) co_return std::unexpected(CommandResult::Failed);
  auto items = co_await fetch_folder(ctx, *id);
  if (!items) co_return std::unexpected(items.error());
  std::vector<CachedItem> children;
  children.reserve(items->size());
  for (const auto& child : *items) children.push_back(cached(child));
  co_return children;
}

Task<CloudResult<std::int64_t>> PutIoBackend::putio_folder_id(const CommandContext& ctx,
                                                              const core::ServerPath& path,
                                                              bool make_missing) {
  auto id = co_await upload_folder_id(ctx, path, make_missing);
  if (!id) co_return std::unexpected(id.error());
  // upload_folder_id gives the id as text; wrapping it in a CachedItem lets id_of do the strict
  // conversion. The empty name plays no part in it.
  const auto number = id_of(CachedItem{*id, "", true});
  if (!number) co_return std::unexpected(CommandResult::Failed);
  co_return *number;
}

Task<CloudResult<std::string>> PutIoBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem& parent) {
  std::vector<QueryPair> form;
  // The last segment is the new folder's name, so path must not be empty. The parent's id goes out
  // as the text it was cached as.
  form.emplace_back("name", path.back());
  form.emplace_back("parent_id", parent.id);
  auto made = co_await putio_call(ctx, "POST", "/files/create-folder", std::move(form));
  if (!made) co_return std::unexpected(made.error());
  // file points into *made, so the reply has to outlive its use below.
  const json* file = json_member(*made, "file");
  const auto id = file ? json_int64_member(*file, "id") : std::nullopt;
  // A successful reply without a usable id still fails, because the caller needs the id to work
  // inside the new folder.
  if (!id) {
    cloud_log_error(ctx, "put.io returned no ID for the new folder.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return decimal(*id);
}

Task<CloudResult<std::pair<std::int64_t, std::optional<PutIoItem>>>> PutIoBackend::putio_find_item(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name,
    bool make_missing) {
  auto id = co_await putio_folder_id(ctx, folder, make_missing);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await putio_list_folder(ctx, folder.segments, *id);
  if (!items) co_return std::unexpected(items.error());
  for (auto& item : *items) {
    // Names must match exactly, including case. put.io works by id, so if two items share a name,
    // the first one listed is taken.
    if (item.name == name) co_return std::pair{*id, std::optional<PutIoItem>(std::move(item))};
  }
  // Finding nothing is not an error: the folder's id comes back with an empty item, so a caller
  // can tell a free name from a failed listing.
  co_return std::pair{*id, std::optional<PutIoItem>()};
}

Task<CloudResult<void>> PutIoBackend::putio_delete_item(const CommandContext& ctx,
                                                        std::int64_t id) {
  std::vector<QueryPair> form;
  form.emplace_back("file_ids", decimal(id));
  auto deleted = co_await putio_call(ctx, "POST", "/files/delete", std::move(form));
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return CloudResult<void>();
}

// --- Operations --------------------------------------------------------------------------

Task<CloudResult<std::vector<CloudListItem>>> PutIoBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  // The id arrives as text and is checked before any request is made.
  const auto number = id_of(CachedItem{id, "", true});
  if (!number) co_return std::unexpected(CommandResult::Failed);
  auto items = co_await putio_list_folder(ctx, folder.segments, *number);
  if (!items) co_return std::unexpected(items.error());
  co_return listing_items(std::move(*items));
}

Task<CommandResult> PutIoBackend::delete_item(const CommandContext& ctx, const CachedItem& item) {
  const auto id = id_of(item);
  if (!id) co_return CommandResult::Failed;
  auto deleted = co_await putio_delete_item(ctx, *id);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> PutIoBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  std::vector<QueryPair> form;
  form.emplace_back("file_id", move.item.id);
  // A change of folder and a new name go out in one request: moving item 7 to folder 9 as "b.txt"
  // posts file_id=7, parent_id=9 and name=b.txt to /files/move. Within the same folder parent_id
  // is left out and /files/rename is used.
  if (move.changes_folder()) form.emplace_back("parent_id", move.to_parent);
  form.emplace_back("name", move.to_name);
  auto done = co_await putio_call(
      ctx, "POST", move.changes_folder() ? "/files/move" : "/files/rename", std::move(form));
  co_return done ? CommandResult::Ok : done.error();
}

}  // namespace quillon::engine::cloud::putio
