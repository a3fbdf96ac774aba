// Listings of the account (its containers) and of one level of a container's object names in
// pages of 1000, and the folder operations: containers, directory markers and the deletion of
// objects with the segments of the large ones.
#include <fmt/format.h>

#include <algorithm>

#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::swift {

namespace {

// Entries per listing request, the most a Swift server answers with.
constexpr std::size_t kPageSize = 1000;

// Turns JSON listing pages into directory entries and carries out the container and folder
// operations around them. list_objects is the shared source: it walks the pages by marker and
// collects raw records, which list_keys reduces through swift_folder_entries, while
// list_bucket_entries and keys_under take the names as they come. The container operations share
// known_containers_: ensure_container fills it to save repeated HEAD requests, and delete_bucket
// has to erase from it, or a later put_folder_marker would skip creating the container. Failures
// travel up as CommandResult values, and the operations stop at the first one.
std::optional<core::FileTime> item_time(const SwiftListed& item) {
  return item.last_modified ? swift_listing_time(*item.last_modified) : std::nullopt;
}

DirEntry file_entry(std::string name, std::optional<std::uint64_t> size,
                    std::optional<core::FileTime> time) {
  DirEntry entry;
  entry.name = std::move(name);
  entry.size = size;
  if (time) {
    // The fraction of a second is dropped so that the value agrees with the precision declared on
    // the next line. floor rounds towards the earlier second, also for times before the epoch.
    entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
    entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

// Two digits of a date-time text at `at`.
std::optional<int> two_digits(std::string_view text, std::size_t at) {
  // Tested first because substr throws when its start lies beyond the end, and would quietly
  // return a single character when just one is left.
  if (at + 2 > text.size()) return std::nullopt;
  const auto value = core::parse_decimal_u64(text.substr(at, 2));
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

// Tries the shared timestamp parser first and reads fixed columns by hand when that gives nothing.
// Text that fits neither layout yields nullopt, so the entry simply has no time.
std::optional<core::FileTime> swift_listing_time(std::string_view text) {
  if (auto time = parse_cloud_timestamp(text)) return time;
  // The listing's own layout: "2024-05-01T13:45:01.123456", no zone, in UTC.
  const std::string_view t = core::trim_unicode_whitespace(text);
  // The length test has to come first: 19 characters reach to the end of the seconds, which keeps
  // the fixed positions checked here and read below inside the text.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto year = core::parse_decimal_u64(t.substr(0, 4));
  const auto month = two_digits(t, 5), day = two_digits(t, 8);
  const auto hour = two_digits(t, 11), minute = two_digits(t, 14), second = two_digits(t, 17);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::uint64_t nanos = 0;
  // The fraction is optional, but whatever follows the seconds must be a dot and at least one
  // digit, so a bare dot or a trailing zone rejects the whole text. With exactly 20 characters
  // substr(20) is still valid and gives an empty fraction.
  if (t.size() > 19) {
    const std::string_view fraction = t.substr(20);
    if (t[19] != '.' || fraction.empty() ||
        !std::all_of(fraction.begin(), fraction.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Brings the fraction to exactly nine digits by padding with zeros or cutting: ".123456"
    // becomes 123456000 nanoseconds, and a tenth digit would be ignored.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos =
          nanos * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    }
  }
  return cloud_time_from_civil({.year = static_cast<int>(*year),
                                .month = static_cast<unsigned>(*month),
                                .day = static_cast<unsigned>(*day),
                                .hour = static_cast<unsigned>(*hour),
                                .minute = static_cast<unsigned>(*minute),
                                .second = static_cast<unsigned>(*second),
                                .fraction = std::chrono::nanoseconds(nanos)});
}

// Reads one page into records. When the text can't be read or isn't an array, the reason comes
// back as text, which list_objects puts into its log message.
std::expected<std::vector<SwiftListed>, std::string> swift_read_listing_page(std::string& text) {
  // The enumerators index the fields of a record by position, so they must stay in the same order
  // as kFields.
  enum Field { kName, kSubdir, kContentType, kBytes, kLastModified, kHash };
  static constexpr std::string_view kFields[] = {"name",  "subdir",        "content_type",
                                                 "bytes", "last_modified", "hash"};
  auto read = cloud_read_json_records(text, "", kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->array()) return std::unexpected(std::string("it is not a list"));
  std::vector<SwiftListed> items;
  items.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto f = read->item(i);
    items.push_back({.name = cloud_text(f[kName]),
                     .subdir = cloud_text(f[kSubdir]),
                     .content_type = cloud_text(f[kContentType]),
                     .bytes = cloud_json_size(f[kBytes]),
                     .last_modified = cloud_text(f[kLastModified]),
                     .hash = cloud_text(f[kHash])});
  }
  return items;
}

// Keeps just the direct children of the prefix. With the prefix "a/", the subdir "a/b/" gives the
// folder "b" and the name "a/c.txt" the file "c.txt", while "a/b/d" gives nothing because a slash
// remains after the prefix is cut.
std::vector<DirEntry> swift_folder_entries(std::string_view prefix,
                                           const std::vector<SwiftListed>& items) {
  std::vector<DirEntry> entries;
  for (const auto& item : items) {
    if (const auto& subdir = item.subdir) {
      if (!subdir->starts_with(prefix)) continue;
      std::string_view rest = std::string_view(*subdir).substr(prefix.size());
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      // The rest is empty when nothing but slashes followed the prefix, such as "a//" under "a/";
      // a folder without a name can't be shown.
      if (!rest.empty() && rest.find('/') == std::string_view::npos) {
        entries.push_back(cloud_folder_entry(std::string(rest), std::nullopt));
      }
      continue;
    }
    const auto& name = item.name;
    // A name equal to the prefix is the listed folder's own marker. Requiring a longer name also
    // keeps the rest non-empty, which the call to rest.back() below depends on.
    if (!name || name->size() <= prefix.size() || !name->starts_with(prefix)) continue;
    // Objects of this type are directory markers, the same type put_folder_marker writes, and must
    // not show up as files.
    if (item.content_type == "application/directory") continue;
    std::string_view rest = std::string_view(*name).substr(prefix.size());
    // A name ending in a slash stands for a folder. One slash is removed here, so "x//" still
    // contains a slash and is skipped.
    if (rest.back() == '/') {
      rest.remove_suffix(1);
      if (!rest.empty() && rest.find('/') == std::string_view::npos) {
        entries.push_back(cloud_folder_entry(std::string(rest), std::nullopt));
      }
      continue;
    }
    if (rest.find('/') != std::string_view::npos) continue;
    entries.push_back(file_entry(std::string(rest), item.bytes, item_time(item)));
    entries.back().content_tag = item.hash.value_or("");
  }
  return entries;
}

// Gathers the raw records of all pages. An empty container lists the account, and without the
// delimiter the names at every depth below the prefix come back. max doesn't cut the result: it
// only stops further page requests, so a max of 1 can still return a full page of 1000. When a
// page fails, the records gathered so far are dropped.
Task<CloudResult<std::vector<SwiftListed>>> SwiftBackend::list_objects(
    const CommandContext& ctx, const std::string& container, const std::string& prefix,
    bool delimiter, std::optional<std::size_t> max) {
  std::vector<SwiftListed> out;
  // The account is the storage URL itself, so its path must be empty; swift_object_path would turn
  // an empty container into "/".
  const std::string path = container.empty() ? std::string() : swift_object_path(container, "");
  // The lambda is a coroutine that captures locals by reference, so it is kept in a named object
  // that outlives the walk over the pages.
  const std::function<Task<CloudResult<PageStep>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& marker) -> Task<CloudResult<PageStep>> {
    std::string query = fmt::format("?format=json&limit={}&prefix={}", kPageSize,
                                    core::percent_encode_component(prefix));
    if (delimiter) query += "&delimiter=%2F";
    if (marker) query += "&marker=" + core::percent_encode_component(*marker);
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const Request get{.method = "GET", .path = path, .query = query};
    auto reply = co_await send_checked(ctx, get);
    if (!reply) co_return std::unexpected(reply.error());
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    if (!body) co_return std::unexpected(body.error());
    // A blank body isn't valid JSON. It is taken as a page without items, which ends the walk,
    // rather than as a parse failure.
    if (core::trim_unicode_whitespace(*body).empty()) co_return PageStep{};
    auto page = swift_read_listing_page(*body);
    if (!page) {
      cloud_log_error(ctx,
                      fmt::format("The server's listing reply couldn't be read: {}", page.error()));
      co_return std::unexpected(CommandResult::Failed);
    }
    PageStep step{.items = page->size(), .next = std::nullopt};
    std::optional<std::string> next;
    // The marker has to be copied before the loop below moves the strings away. With a delimiter
    // the last record may be a subdir without a name, and then the subdir text marks the place.
    if (!page->empty()) next = page->back().name ? page->back().name : page->back().subdir;
    for (auto& item : *page) out.push_back(std::move(item));
    // A page with fewer than 1000 records is taken as the last one. Exactly 1000 objects therefore
    // cost a second request when no max is set. An empty marker is refused because it would start
    // the listing from the top again.
    if (step.items >= kPageSize && next && !next->empty() && (!max || out.size() < *max)) {
      step.next = std::move(next);
    }
    co_return step;
  };
  auto walked = co_await cloud_walk_pages(ctx, fetch);
  if (!walked) co_return std::unexpected(walked.error());
  co_return out;
}

Task<CloudResult<std::vector<DirEntry>>> SwiftBackend::list_bucket_entries(
    const CommandContext& ctx) {
  const std::string account;
  // The same empty text serves as container and prefix, which selects the account and leaves its
  // containers unfiltered.
  auto items = co_await list_objects(ctx, account, account, false, std::nullopt);
  if (!items) co_return std::unexpected(items.error());
  std::vector<DirEntry> entries;
  for (auto& item : *items) {
    if (item.name) entries.push_back(cloud_folder_entry(std::move(*item.name), item_time(item)));
  }
  co_return entries;
}

Task<CloudResult<std::vector<DirEntry>>> SwiftBackend::list_keys(const CommandContext& ctx,
                                                                 const std::string& container,
                                                                 const std::string& prefix) {
  auto items = co_await list_objects(ctx, container, prefix, true, std::nullopt);
  if (!items) co_return std::unexpected(items.error());
  std::vector<DirEntry> entries = swift_folder_entries(prefix, *items);
  drop_unusable_entries(ctx, entries);

  // A large object lists the bytes of its manifest, none: its own HEAD gives the joined size.
  for (auto& entry : entries) {
    // The size is optional, and an unknown size compares unequal to 0. So the extra HEAD is spent
    // only on files listed with exactly 0 bytes, truly empty ones included.
    if (entry.is_dir || entry.size != 0u) continue;
    const std::string key_of_entry = prefix + entry.name;
    auto about = co_await head(ctx, container, key_of_entry);
    if (!about) co_return std::unexpected(about.error());
    // The object vanished between the listing and the HEAD; its entry stays as listed.
    if (about->found == Found::No) continue;
    if (auto length = swift_reply_header(about->reply, "content-length")) {
      if (auto size = core::parse_decimal_u64(*length, core::DecimalSign::PlusAllowed)) {
        entry.size = size;
      }
    }
  }
  co_return entries;
}

// Makes sure the container exists, asking the server only when it isn't in known_containers_. A
// name enters that set after a successful HEAD or PUT, so a failed attempt is made again on the
// next call.
Task<CloudResult<void>> SwiftBackend::ensure_container(const CommandContext& ctx,
                                                       const std::string& container,
                                                       const std::string& policy_source) {
  if (known_containers_.contains(container)) co_return CloudResult<void>{};
  // An empty key makes swift_object_path address the container itself.
  const std::string itself;
  auto about = co_await head(ctx, container, itself);
  if (!about) co_return std::unexpected(about.error());
  if (about->found == Found::Yes) {
    known_containers_.insert(container);
    co_return CloudResult<void>{};
  }
  // The configured policy wins; without one, the policy of the container named by policy_source is
  // taken over. If neither gives a value, the header is left out and the server applies its
  // default.
  std::string policy = setting("storage_policy");
  if (policy.empty() && !policy_source.empty()) {
    auto source = co_await head(ctx, policy_source, itself);
    if (!source) co_return std::unexpected(source.error());
    if (source->found == Found::Yes) {
      policy = swift_reply_header(source->reply, "x-storage-policy").value_or("");
    }
  }
  send_log(ctx, LogKind::Status, fmt::format("Creating container {}", container));
  Request put{.method = "PUT",
              .path = swift_object_path(container, ""),
              .headers = Headers{{"Content-Length", "0"}}};
  if (!policy.empty()) put.headers.emplace_back("X-Storage-Policy", policy);
  auto created = co_await send_checked(ctx, put);
  if (!created) co_return std::unexpected(created.error());
  known_containers_.insert(container);
  co_return CloudResult<void>{};
}

// A container that already exists counts as success, since ensure_container returns early for it.
Task<CommandResult> SwiftBackend::create_bucket(const CommandContext& ctx,
                                                const std::string& container) {
  const std::string no_policy_source;
  auto ensured = co_await ensure_container(ctx, container, no_policy_source);
  co_return ensured ? CommandResult::Ok : ensured.error();
}

Task<CommandResult> SwiftBackend::put_folder_marker(const CommandContext& ctx,
                                                    const ObjectAddress& marker) {
  // The container comes first because a PUT of an object into a missing container is refused.
  const CommandResult container = co_await create_bucket(ctx, marker.bucket);
  if (container != CommandResult::Ok) co_return container;
  const Request put{
      .method = "PUT",
      .path = swift_object_path(marker.bucket, marker.key),
      .headers = Headers{{"Content-Type", "application/directory"}, {"Content-Length", "0"}}};
  auto made = co_await send_checked(ctx, put);
  co_return made ? CommandResult::Ok : made.error();
}

Task<CommandResult> SwiftBackend::delete_bucket(const CommandContext& ctx,
                                                const std::string& container) {
  const Request removal{.method = "DELETE", .path = swift_object_path(container, "")};
  // Uses send rather than send_checked to see the 409 before the general status check; Swift
  // answers so when the container still holds objects.
  auto reply = co_await send(ctx, removal);
  if (!reply) co_return reply.error();
  if (reply->status() == 409) {
    cloud_log_error(ctx, fmt::format("Container {} isn't empty", container));
    co_return CommandResult::Failed;
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  known_containers_.erase(container);
  co_return CommandResult::Ok;
}

// The limit goes to list_objects as its max and so bounds the paging, not the count: callers may
// get more keys than they asked for.
Task<CloudResult<std::vector<std::string>>> SwiftBackend::keys_under(const CommandContext& ctx,
                                                                     const ObjectAddress& prefix,
                                                                     std::uint32_t limit) {
  const std::optional<std::size_t> at_most = limit;
  auto inside = co_await list_objects(ctx, prefix.bucket, prefix.key, false, at_most);
  if (!inside) co_return std::unexpected(inside.error());
  std::vector<std::string> keys;
  for (const auto& item : *inside) keys.push_back(item.name.value_or(""));
  co_return keys;
}

// A marker already gone is no failure: the folder is gone with it.
Task<CommandResult> SwiftBackend::delete_folder_marker(const CommandContext& ctx,
                                                       const ObjectAddress& marker, bool) {
  // delete_key is called directly, without the manifest lookup that delete_object makes first.
  auto removed = co_await delete_key(ctx, marker.bucket, marker.key);
  co_return removed ? CommandResult::Ok : removed.error();
}

// The segments must be looked up before the manifest goes, because its header is what leads to
// them. The manifest is then deleted ahead of the segments, so a failure midway leaves segments
// without a manifest rather than a large object with holes in its content.
Task<CommandResult> SwiftBackend::delete_object(const CommandContext& ctx,
                                                const ObjectAddress& object) {
  auto segments = co_await manifest_segments(ctx, object.bucket, object.key);
  if (!segments) co_return segments.error();
  auto removed = co_await delete_key(ctx, object.bucket, object.key);
  if (!removed) co_return removed.error();
  // delete_key treats a missing object as done, so a segment that is already gone doesn't stop the
  // loop.
  for (const auto& [segment_container, segment] : *segments) {
    auto gone = co_await delete_key(ctx, segment_container, segment);
    if (!gone) co_return gone.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::swift
