// The QingStor backend: settings and the check request, listings, and the folder and object
// operations.
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::qingstor {

namespace {

// Turns bucket, folder and object operations into QingStor requests and their replies into listing
// entries. configure fills settings_, which sign_in and the requests after it read, so it has to
// succeed first. Listings are built on list_objects_page: list_keys walks its pages and gathers
// them in one QingStorListing, while sign_in and keys_under read a single page. Operations that
// need nothing from the reply go through send_discard. A folder exists here either as a common
// prefix or as an object whose key ends in "/".
constexpr std::uint64_t kMiB = 1048576;
// The lower bound for chunk_size, 4194304 bytes; configure raises smaller settings to it.
constexpr std::uint64_t kMinChunkSize = 4 * kMiB;
// The upper bound for upload_cutoff, 5 GiB; configure lowers larger settings to it.
constexpr std::uint64_t kMaxUploadCutoff = 5120 * kMiB;
constexpr std::uint32_t kPageLimit = 1000;

// Seconds since 1970 as a JSON integer, negative ones included, within the dates a FileTime
// holds; none for fractions and anything else.
std::optional<core::FileTime> seconds_time(const json* value) {
  // A null pointer gives no time, so the result of json_member can be passed in unchecked.
  const auto seconds = value ? json_int64(*value) : std::nullopt;
  return seconds ? cloud_time_from_epoch_seconds(*seconds) : std::nullopt;
}

// An empty zone passes, and configure then puts the default in its place. "sh1a" passes, "sh1.a"
// fails at the dot.
bool ascii_zone(std::string_view zone) {
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// Adds one page to entries. The sets of names outlive the call, so a folder repeated on a later
// page is recognised. Returns the page's last key, skipped ones included, for list_keys to
// continue from; it is empty when the page has no keys.
std::string QingStorListing::add_page(const json& page, std::string_view prefix) {
  if (const json* prefixes = json_member(page, "common_prefixes");
      prefixes && prefixes->is_array()) {
    for (const auto& item : *prefixes) {
      if (!item.is_string()) continue;
      const std::string& text = item.get_ref<const std::string&>();
      // The text must be longer than the prefix and end in "/", which keeps the length computed
      // below from wrapping.
      if (!text.starts_with(prefix) || text.size() <= prefix.size() || !text.ends_with('/')) {
        continue;
      }
      // With the prefix "a/", the text "a/b/" gives 4 - 2 - 1 = 1 character, the name "b".
      std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 1);
      if (name.empty() || name.find('/') != std::string::npos || names.contains(name)) continue;
      names.insert(name);
      folders.insert(name);
      entries.push_back(cloud_folder_entry(std::move(name), std::nullopt));
    }
  }
  std::string last_key;
  const json* keys = json_member(page, "keys");
  if (!keys || !keys->is_array()) return last_key;
  for (const auto& item : *keys) {
    const json* key_value = json_member(item, "key");
    if (key_value == nullptr || !key_value->is_string()) continue;
    const std::string& key = key_value->get_ref<const std::string&>();
    // Taken before the filters, because a key that isn't shown still marks how far the page
    // reached.
    last_key = key;
    // A key equal to the prefix is the marker of the listed folder itself and no entry in it.
    if (!key.starts_with(prefix) || key.size() <= prefix.size()) continue;
    std::string name = key.substr(prefix.size());
    // An object with a trailing "/" is a folder marker: below "a/", the key "a/b/" becomes the
    // folder "b".
    const bool folder = name.ends_with('/');
    if (folder) name.pop_back();
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // The prefixes were read first, so a marker whose folder they already gave isn't listed twice.
    // A file isn't held back by a folder of the same name.
    if (folder && folders.contains(name)) continue;
    DirEntry entry;
    entry.is_dir = folder;
    entry.mtime = seconds_time(json_member(item, "modified"));
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    if (!folder) entry.size = cloud_json_size_member(item, "size");
    names.insert(name);
    if (folder) folders.insert(name);
    // The name is moved only now, after the sets have taken their copies.
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return last_key;
}

// The view points into settings_ and is valid only until configure replaces them. It is empty when
// the site names no bucket.
std::string_view QingStorBackend::fixed_bucket() const { return settings_.bucket; }

// Checks the site's settings one by one and gathers them in a local object. settings_ is replaced
// in one step at the end, so a failed check leaves the former values untouched. Invalid input ends
// with FailedFinal.
Task<CommandResult> QingStorBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  std::string endpoint_text = cloud_endpoint_text(server);
  if (endpoint_text.empty()) endpoint_text = "qingstor.com";
  auto url = cloud_parse_endpoint(endpoint_text, server.port);
  if (!url) {
    cloud_log_error(ctx, fmt::format("The endpoint {} isn't a valid address", endpoint_text));
    co_return CommandResult::FailedFinal;
  }
  std::string access_key_id(core::trim_unicode_whitespace(credentials().user));
  std::string typed = credentials().password;
  const SecretQuestion question{.host = server.host};
  const CommandResult asked = co_await ask_secret(ctx, question, access_key_id, typed);
  if (asked != CommandResult::Ok) co_return asked;
  SecretString secret(typed);
  // The plain text is overwritten as soon as the SecretString has been made from it; typed holds
  // nothing usable after this.
  secure_wipe(typed.data(), typed.size());
  const auto logon = credentials().logon_type;
  // An anonymous logon drops both parts of the key. For the other logon types only half a pair is
  // refused; an ID and a secret that are both empty pass.
  if (logon == core::LogonType::Anonymous) {
    access_key_id.clear();
    secret = SecretString();
  } else if (!access_key_id.empty() && secret.empty()) {
    cloud_log_error(ctx, "Enter the secret access key.");
    co_return CommandResult::FailedFinal;
  } else if (access_key_id.empty() && !secret.empty()) {
    cloud_log_error(ctx, "Enter the access key ID.");
    co_return CommandResult::FailedFinal;
  }
  const std::string zone = setting("zone");
  if (!ascii_zone(zone)) {
    cloud_log_error(ctx, fmt::format("The zone {} isn't valid", zone));
    co_return CommandResult::FailedFinal;
  }
  const std::string bucket_setting = core::server_get_extra_setting(server, "bucket");
  // The view points into bucket_setting, which has to live until the name is stored. The spaces go
  // first, then the slashes: " /photos/ " becomes "photos".
  std::string_view bucket = core::trim_unicode_whitespace(bucket_setting);
  while (!bucket.empty() && bucket.front() == '/') bucket.remove_prefix(1);
  while (!bucket.empty() && bucket.back() == '/') bucket.remove_suffix(1);

  QingStorSettings s;
  s.endpoint.scheme = url->scheme;
  s.endpoint.host = url->host;
  // The colon is part of the text, as in ":8443", so an address without a port needs no special
  // case.
  s.endpoint.port_text = url->port ? fmt::format(":{}", *url->port) : std::string();
  s.endpoint.zone = zone.empty() ? std::string(kQingStorDefaultZone) : zone;
  s.access_key_id = std::move(access_key_id);
  s.secret_access_key = std::move(secret);
  s.bucket = std::string(bucket);
  // A chunk_size of 1 becomes 4 MiB and an upload_cutoff of 6000 becomes 5120 MiB; both are kept
  // in bytes.
  s.chunk_size = std::max(site_setting_mib(server, "chunk_size", 4), kMinChunkSize);
  s.upload_cutoff = std::min(site_setting_mib(server, "upload_cutoff", 200), kMaxUploadCutoff);
  settings_ = std::move(s);
  co_return CommandResult::Ok;
}

Task<CommandResult> QingStorBackend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status,
           fmt::format("Connecting to QingStor zone {}\u2026", settings_.endpoint.zone));
  CommandResult failure = CommandResult::Failed;
  bool ok = false;
  if (!settings_.bucket.empty()) {
    // One key is enough: only the success of the request counts, so an empty bucket passes as
    // well.
    auto page = co_await list_objects_page(ctx, settings_.bucket, "", 1, false, std::nullopt);
    ok = page.has_value();
    if (!ok) failure = page.error();
  } else {
    // Without a bucket there is nothing to list keys in, so the list of buckets serves as the
    // check.
    auto buckets = co_await list_buckets(ctx);
    ok = buckets.has_value();
    if (!ok) failure = buckets.error();
  }
  if (!ok) {
    // A refused check never mends by itself: the engine stops trying.
    co_return failure == CommandResult::Failed ? CommandResult::FailedFinal : failure;
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<DirEntry>>> QingStorBackend::list_buckets(const CommandContext& ctx) {
  // Neither bucket nor key is set, so the request concerns the account's buckets; the zone travels
  // in the Location header.
  QingStorRequest request{.headers = {{"Location", settings_.endpoint.zone}}};
  auto reply = co_await send(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  std::vector<DirEntry> entries;
  if (const json* buckets = json_member(*value, "buckets"); buckets && buckets->is_array()) {
    for (const auto& item : *buckets) {
      // An item that can't be read as a bucket is left out and doesn't fail the listing.
      if (auto entry = qingstor_read_bucket(item)) entries.push_back(std::move(*entry));
    }
  }
  co_return entries;
}

Task<CloudResult<json>> QingStorBackend::list_objects_page(const CommandContext& ctx,
                                                           std::string_view bucket,
                                                           std::string_view prefix,
                                                           std::uint32_t limit, bool delimiter,
                                                           std::optional<std::string> marker) {
  QingStorRequest request;
  request.bucket = std::string(bucket);
  request.query.emplace_back("prefix", std::string(prefix));
  request.query.emplace_back("limit", std::to_string(limit));
  // The delimiter makes the service fold deeper keys into common_prefixes. Without it the keys of
  // every depth below the prefix come back.
  if (delimiter) request.query.emplace_back("delimiter", "/");
  if (marker) request.query.emplace_back("marker", std::move(*marker));
  auto reply = co_await send(ctx, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

Task<CloudResult<std::vector<DirEntry>>> QingStorBackend::list_keys(const CommandContext& ctx,
                                                                    const std::string& bucket,
                                                                    const std::string& prefix) {
  // Shared by all steps of the walk, which refer to it; it has to outlive cloud_walk_pages.
  QingStorListing pages;
  auto step = [&](const std::optional<std::string>& marker) -> Task<CloudResult<PageStep>> {
    auto value = co_await list_objects_page(ctx, bucket, prefix, kPageLimit, true, marker);
    if (!value) co_return std::unexpected(value.error());
    std::string last_key = pages.add_page(*value, prefix);
    // Counts what the service sent, not what add_page kept, so a page whose items were all skipped
    // doesn't pass for an empty one.
    const std::size_t items =
        json_array_size(*value, "keys") + json_array_size(*value, "common_prefixes");
    // Only a JSON true asks for another page; a missing member or any other value ends the walk.
    if (const json* more = json_member(*value, "has_more"); more == nullptr || *more != true) {
      co_return PageStep{items, std::nullopt};
    }
    std::string next = json_text_member(*value, "next_marker").value_or("");
    // A page that ends with the key "a/2" and names no next_marker is continued from "a/2".
    if (next.empty()) next = std::move(last_key);
    // An empty page that says more follow is refused by the walk as such.
    if (next.empty() && items > 0) co_return std::unexpected(cloud_listing_without_marker(ctx));
    co_return PageStep{items, std::move(next)};
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  // A page that fails discards the entries of the earlier ones, so a partial listing is never
  // returned.
  if (!walked) co_return std::unexpected(walked.error());
  co_return std::move(pages.entries);
}

Task<CommandResult> QingStorBackend::create_bucket(const CommandContext& ctx,
                                                   const std::string& bucket) {
  QingStorRequest create{.method = "PUT", .bucket = bucket};
  co_return co_await send_discard(ctx, std::move(create));
}

Task<CommandResult> QingStorBackend::delete_bucket(const CommandContext& ctx,
                                                   const std::string& bucket) {
  QingStorRequest remove{.method = "DELETE", .bucket = bucket};
  co_return co_await send_discard(ctx, std::move(remove));
}

Task<CommandResult> QingStorBackend::put_folder_marker(const CommandContext& ctx,
                                                       const ObjectAddress& marker) {
  // The object is empty. Its key has to end in "/", or add_page would list it as a file.
  QingStorRequest put{.body = QingStorBytes{std::string(), "application/octet-stream"},
                      .method = "PUT",
                      .bucket = marker.bucket,
                      .key = marker.key};
  co_return co_await send_discard(ctx, std::move(put));
}

Task<CommandResult> QingStorBackend::delete_object(const CommandContext& ctx,
                                                   const ObjectAddress& object) {
  QingStorRequest remove{.method = "DELETE", .bucket = object.bucket, .key = object.key};
  co_return co_await send_discard(ctx, std::move(remove));
}

Task<CloudResult<std::vector<std::string>>> QingStorBackend::keys_under(const CommandContext& ctx,
                                                                        const ObjectAddress& prefix,
                                                                        std::uint32_t limit) {
  // Without a delimiter this finds keys at any depth, the folder's own marker among them. Only one
  // page is read, so the result holds no more than the service returned for this limit.
  auto page =
      co_await list_objects_page(ctx, prefix.bucket, prefix.key, limit, false, std::nullopt);
  if (!page) co_return std::unexpected(page.error());
  co_return json_array_texts(*page, "keys", "key");
}

Task<CloudResult<bool>> QingStorBackend::object_exists(const CommandContext& ctx,
                                                       const ObjectAddress& object) {
  QingStorRequest head{.method = "HEAD", .bucket = object.bucket, .key = object.key};
  auto look = co_await build_request(ctx, std::move(head));
  if (!look) co_return std::unexpected(look.error());
  // The status is judged here so that a 404 can be an answer, false, and not an error. Anything
  // outside 2xx and 404 is reported and returned as a failure, never as a missing object.
  auto looked = co_await cloud_send_request(ctx, std::move(*look));
  if (!looked) co_return std::unexpected(looked.error());
  const std::uint16_t found = looked->status();
  if (found >= 200 && found <= 299) co_return true;
  if (found == 404) co_return false;
  co_return std::unexpected(co_await cloud_report_json_error(ctx, std::move(*looked)));
}

// A move is a copy followed by a delete, two separate requests; between them the object exists
// under both keys.
Task<CommandResult> QingStorBackend::move_object(const CommandContext& ctx,
                                                 const ObjectAddress& from, const ObjectAddress& to,
                                                 const std::string& /*source*/,
                                                 const std::string& target) {
  // A copy replaces whatever the target key holds: the target is looked at first.
  const CommandResult free = co_await target_is_free(ctx, to, target);
  if (free != CommandResult::Ok) co_return free;
  // The source is named in a header as "/bucket/key", with the two parts encoded separately.
  const std::string source =
      fmt::format("/{}/{}", s3_uri_encode(from.bucket, false), s3_uri_encode(from.key, true));
  QingStorRequest copy{.method = "PUT",
                       .bucket = to.bucket,
                       .key = to.key,
                       .headers = {{"x-qs-copy-source", source}}};
  auto copied = co_await send(ctx, std::move(copy));
  // The original is deleted only after the copy succeeded. If the delete fails, its error is
  // returned and both objects remain.
  if (copied) co_return co_await delete_object(ctx, from);
  // Only a plain failure is looked into further; a cancellation, for one, is passed on at once.
  if (copied.error() != CommandResult::Failed) co_return copied.error();
  // The source may be a folder and not an object. If so, the result from refuse_folder_rename is
  // returned, otherwise the copy's failure stands.
  if (auto folder = co_await refuse_folder_rename(ctx, from)) co_return *folder;
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud::qingstor
