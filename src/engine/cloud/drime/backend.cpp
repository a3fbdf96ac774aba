// The Drime backend's connection (the API base, the access token and the workspace), its
// request layer and error replies, and the listing of folders through the path cache.
#include "engine/cloud/drime/backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_call.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::drime {

namespace {

// The page size applies when the list_chunk setting gives no usable number. The two part limits
// work together in drime_part_size: one raises small parts, the other keeps the number of parts
// down.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinPart = 5 * kMiB;
constexpr std::uint64_t kMaxParts = 10000;
constexpr std::uint64_t kDefaultPage = 1000;

}  // namespace

// The closing slash matters: drime_call and drime_request append "api/v1" straight after it, and
// configure strips it again only for the log line.
std::string drime_base_url(std::string_view host, std::uint16_t port) {
  return cloud_service_base_url(host, port, kDrimeHost) + "/";
}

// Reads the whole trimmed setting as a decimal number from 1 to 4294967295 and falls back to the
// default for anything else. "+50" gives 50, because the plus sign is removed first (from_chars
// doesn't accept one); "50x", "-1", "0" and an empty setting all give 1000.
std::uint64_t drime_page_size(std::string_view setting) {
  std::string_view text = core::trim_unicode_whitespace(setting);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer rejects trailing characters, which from_chars leaves unread without
  // reporting an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 4294967295ull) {
    return kDefaultPage;
  }
  return value;
}

// Gives an empty text when the id is missing or is neither a text nor a whole number, so a caller
// has to treat an empty result as "no id".
std::string drime_id_text(const json& entry) {
  const json* id = json_member(entry, "id");
  if (!id) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return {};
}

namespace {

// The members of a listing element the reader takes, in this order.
enum DrimeField : std::size_t { kId, kName, kType, kFileSize, kUpdatedAt, kUrl };
// The order must match DrimeField, whose values index the fields of each record in
// drime_read_page. A name added to one and not to the other shifts every later field.
constexpr std::string_view kEntryFields[] = {"id",        "name",       "type",
                                             "file_size", "updated_at", "url"};
// drime_read_page takes these by position: 0 is the current page, 1 the last one.
constexpr std::string_view kPageFields[] = {"current_page", "last_page"};

// An id as drime_id_text reads one: a text as it is, a whole number in decimal.
std::string id_text(const JsonScalar& value) {
  if (auto text = value.as_text()) return std::string(*text);
  if (auto number = value.as_int64()) return std::to_string(*number);
  if (auto count = value.as_count()) return std::to_string(*count);
  return {};
}

}  // namespace

// Turns one listing reply into entries plus the page numbers and a fingerprint that list_folder
// hands to the page walk. An entry without a name is kept here and dropped later by
// drime_read_item, so the entry count is that of the page as sent.
std::expected<DrimePage, std::string> drime_read_page(std::string& text) {
  auto read = cloud_read_json_records(text, "data", kEntryFields, kPageFields);
  if (!read) return std::unexpected(std::move(read.error()));
  DrimePage page;
  page.current_page = read->top()[0].as_count();
  page.last_page = read->top()[1].as_count();
  page.entries.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto f = read->item(i);
    DrimeEntry entry;
    entry.id = id_text(f[kId]);
    entry.name = cloud_text(f[kName]);
    entry.type = cloud_text(f[kType]);
    entry.file_size = cloud_json_size(f[kFileSize]);
    entry.updated_at = cloud_text(f[kUpdatedAt]);
    entry.url = cloud_text(f[kUrl]);
    // An integer id and a text of its digits print alike here, as they name the same entry.
    page.fingerprint += entry.id;
    // The fingerprint joins id and name of each entry in page order: entries 7 "a" and 8 "b" give
    // "7:a/8:b/". It is built before the entry is moved into the page, since the move may empty
    // its texts.
    page.fingerprint += ':';
    if (entry.name) page.fingerprint += *entry.name;
    page.fingerprint += '/';
    page.entries.push_back(std::move(entry));
  }
  return page;
}

// Gives nothing for an entry without a name, which list_items then leaves out. A folder's size
// stays unset even when the reply states one.
std::optional<CloudListItem> drime_read_item(const DrimeEntry& entry) {
  if (!entry.name) return std::nullopt;
  CloudListItem item;
  item.name = *entry.name;
  item.id = entry.id;
  item.is_dir = entry.is_folder();
  if (!item.is_dir) item.size = entry.file_size;
  if (entry.updated_at) item.modified = parse_cloud_timestamp(*entry.updated_at);
  return item;
}

// Takes the largest of the setting, the 5 MiB minimum and the size that fits the file into 10000
// parts. That last one is rounded up, or the remainder would need one part more: 107374182400
// bytes give 10737419, which wins over a setting of 5242880.
std::uint64_t drime_part_size(std::uint64_t setting, std::uint64_t file_size) {
  const std::uint64_t fitting = file_size / kMaxParts + (file_size % kMaxParts != 0 ? 1 : 0);
  return std::max({setting, fitting, kMinPart});
}

// The text after the last dot, without the dot: "a.tar.gz" gives "gz". A name whose only dot comes
// first, such as ".profile", has no extension, and neither has one without a dot.
std::string drime_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Fills the token, base address and workspace that every later request reads, so it has to run
// before them. It sends nothing itself; the token is first tried in sign_in.
Task<CommandResult> DrimeBackend::configure(const CommandContext& ctx) {
  access_token_ = std::string(core::trim_unicode_whitespace(credentials().password));
  base_url_ = drime_base_url(site().host, site().port);
  workspace_ = setting("workspace_id");
  if (access_token_.empty()) {
    cloud_log_error(ctx, "Enter your Drime access token as the password.");
    co_return CommandResult::FailedFinal;
  }
  // A view into base_url_, so shortening it leaves the stored address and its needed slash alone.
  std::string_view shown = base_url_;
  while (shown.ends_with('/')) shown.remove_suffix(1);
  cloud_log_opening(ctx, shown);
  co_return CommandResult::Ok;
}

void DrimeBackend::authorize(HttpRequest& request) const { request.bearer_auth(access_token_); }

// Asking for the space usage is what tests the token: a refused one comes back as the error
// category chosen in drime_call. The figures are only for the log, and a reply lacking either
// still counts as signed in.
Task<CommandResult> DrimeBackend::sign_in(const CommandContext& ctx) {
  auto usage = co_await drime_send(ctx, "GET", "/user/space-usage");
  if (!usage) co_return usage.error();
  const auto used = json_count_member(*usage, "used");
  const auto available = json_count_member(*usage, "available");
  if (used && available) {
    // Whole division rounds down, so 1572864 bytes used are shown as 1 MiB.
    send_log(ctx, LogKind::Status,
             fmt::format("Signed in. {} MiB used of {} MiB", *used / kMiB, *available / kMiB));
  } else {
    send_log(ctx, LogKind::Status, "Signed in");
  }
  co_return CommandResult::Ok;
}

// Describes a call without sending it. `path` must begin with a slash, and the workspace, when one
// is set, joins the query here so that callers needn't add it.
JsonCall DrimeBackend::drime_call(std::string method, std::string path,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  const json* body,
                                  std::vector<std::pair<std::string, std::string>> headers) const {
  JsonCall call{.method = std::move(method), .url = base_url_ + "api/v1" + path};
  call.query = std::move(query);
  if (!workspace_.empty()) call.query.emplace_back("workspaceId", workspace_);
  call.headers = std::move(headers);
  call.headers.emplace_back("Accept", "application/json");
  if (body) call.set_json(*body);
  // Captures nothing, so it stays valid wherever the call is kept. A 2xx status gives no value,
  // meaning no error; any other status is logged and sorted into a category.
  call.map_error = [](const CommandContext& ctx, std::uint16_t status, const json& reply,
                      std::string_view text) -> std::optional<CommandResult> {
    if (status >= 200 && status <= 299) return std::nullopt;
    // The service's own message is preferred; a reply without one is quoted from its raw text.
    std::string detail =
        json_text_member(reply, "message").value_or(std::string(cloud_reply_excerpt(text)));
    cloud_log_error(ctx, fmt::format("Drime returned {} {}: {}", status,
                                     http_status_reason(status).value_or("<unknown status code>"),
                                     core::trim_unicode_whitespace(detail)));
    if (status == 401) {
      cloud_log_error(ctx,
                      "Drime didn't accept the access token. Create a new one and enter it as the "
                      "password.");
    }
    // A rejected token or missing permission is final, while 429 and 5xx, such as 503, count as
    // TimedOut. The rest, such as 404, are plain failures.
    if (status == 401 || status == 403) return CommandResult::FailedFinal;
    if (status == 429 || (status >= 500 && status <= 599)) return CommandResult::TimedOut;
    return CommandResult::Failed;
  };
  return call;
}

Task<CloudResult<json>> DrimeBackend::drime_send(
    const CommandContext& ctx, std::string method, std::string path,
    std::vector<std::pair<std::string, std::string>> query, const json* body,
    std::vector<std::pair<std::string, std::string>> headers) {
  // Kept in a local so that the call outlives the awaited send. `body` is a bare pointer read
  // here, so the caller must keep the document alive until this coroutine is awaited.
  const JsonCall call =
      drime_call(std::move(method), std::move(path), std::move(query), body, std::move(headers));
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<json>> DrimeBackend::drime_post_json(const CommandContext& ctx, std::string path,
                                                      const json& body) {
  co_return co_await drime_send(ctx, "POST", std::move(path), {}, &body);
}

// Gives a request still to be sent, for callers that handle the reply themselves: the error
// mapping of drime_call isn't attached. It therefore adds the token, the workspace and the Accept
// header on its own.
CloudResult<HttpRequest> DrimeBackend::drime_request(std::string method, std::string path) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CommandResult::NotConnected);
  std::string url = base_url_ + "api/v1" + path;
  if (!workspace_.empty()) url += "?" + join_query_pairs({{"workspaceId", workspace_}});
  HttpRequest request = client->request(std::move(method), std::move(url));
  authorize(request);
  request.header("Accept", "application/json");
  return request;
}

// Collects the entries of all pages, in order. If any page fails, the whole listing fails and the
// entries gathered so far are dropped, so a caller never takes part of a folder for all of it.
Task<CloudResult<std::vector<DrimeEntry>>> DrimeBackend::list_folder(const CommandContext& ctx,
                                                                     std::string id) {
  const std::uint64_t per_page = drime_page_size(setting("list_chunk"));
  std::vector<DrimeEntry> entries;
  const auto fetch = [&](std::uint64_t number) -> Task<CloudResult<NumberedPage>> {
    std::vector<std::pair<std::string, std::string>> query = {{"perPage", std::to_string(per_page)},
                                                              {"page", std::to_string(number)}};
    // An empty id sends no folderId at all.
    if (!id.empty()) query.emplace_back("folderId", id);
    const JsonCall call = drime_call("GET", "/drive/file-entries", std::move(query), nullptr, {});
    auto text = co_await send_json_text(ctx, call);
    if (!text) co_return std::unexpected(text.error());
    auto page = cloud_json_read_result(ctx, drime_read_page(*text));
    if (!page) co_return std::unexpected(page.error());
    // A reply for another page than the one asked for, or one that names no page, ends the listing
    // with an error instead of adding the wrong entries.
    if (page->current_page != number) {
      cloud_log_error(ctx, "This folder has more entries than Drime will list.");
      co_return std::unexpected(CommandResult::Failed);
    }
    // Page numbers never repeat: a server that sends a page again is told by its entries.
    NumberedPage taken;
    taken.items = page->entries.size();
    taken.fingerprint = std::move(page->fingerprint);
    // Without a last_page the walk is told that nothing follows. With last_page 3, page 2 has more
    // and page 3 doesn't.
    taken.more = page->last_page && *page->last_page > number;
    entries.insert(entries.end(), std::make_move_iterator(page->entries.begin()),
                   std::make_move_iterator(page->entries.end()));
    co_return taken;
  };
  auto walked = co_await cloud_walk_numbered_pages(ctx, fetch);
  if (!walked) co_return std::unexpected(walked.error());
  co_return entries;
}

// The entries of the folder the listing can read (drime_read_item), files too.
Task<CloudResult<std::vector<CloudListItem>>> DrimeBackend::list_items(const CommandContext& ctx,
                                                                       const std::string& id) {
  auto listed = co_await list_folder(ctx, id);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<CloudListItem> items;
  for (const auto& entry : *listed) {
    if (auto item = drime_read_item(entry)) items.push_back(std::move(*item));
  }
  co_return items;
}

// The entries of a folder, files too.
Task<CloudResult<std::vector<CachedItem>>> DrimeBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  // The path isn't needed, since the item's id alone picks the folder. The listing's result goes
  // in unopened, and a failure is checked for once, after the names are dealt with.
  auto items = with_usable_names(ctx, co_await list_items(ctx, item.id));
  if (!items) co_return std::unexpected(items.error());
  co_return cached_children(*items);
}

// Resolves the folder to its id, then lists that folder from the server and searches it. An empty
// optional means the folder was read and holds no such name; an error means that couldn't be
// determined.
Task<CloudResult<std::optional<DrimeEntry>>> DrimeBackend::find_entry(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto id = co_await folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto listed = co_await list_folder(ctx, *id);
  if (!listed) co_return std::unexpected(listed.error());
  for (auto& entry : *listed) {
    // The match is exact, including case. Of several entries with the same name the first listed
    // wins, and one without a name never matches.
    if (entry.name == name) co_return std::move(entry);
  }
  co_return std::optional<DrimeEntry>();
}

}  // namespace quillon::engine::cloud::drime
