// S3 listings: the buckets at the root, one level of a bucket's key space below it.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <pugixml.hpp>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/xml_text.hpp"

namespace quillon::engine::cloud::s3 {

namespace asio = boost::asio;

namespace {

// The most keys that S3 returns in one page.
constexpr std::uint32_t kPageKeys = 1000;
// How many HEAD requests read_object_times keeps going at once.
constexpr int kTimeLookups = 8;

// An optional "+" and decimal digits; anything else, or an overflow, reads as 0.
std::uint64_t parse_size(std::string_view text) { return parse_retry_after(text).value_or(0); }

void log_odd_name(const CommandContext& ctx, std::string_view text) {
  send_log(ctx, LogKind::Trace1, fmt::format("Skipping odd name \"{}\"", text));
}

}  // namespace

// Reads one page of either listing version. `next` is set exactly when the server says that more
// follows, so an unset one ends the walk. `url_encoded` has to match what the request asked for,
// or names holding '%' or '+' come out wrong.
std::expected<S3ListPage, std::string> s3_parse_list_page(std::string_view body, bool url_encoded) {
  auto xml = cloud_parse_xml_reply(body);
  if (!xml) return std::unexpected(xml.error());
  const pugi::xml_node root = xml->root();
  S3ListPage page;
  bool truncated = false;
  for (const pugi::xml_node child : root.children()) {
    const std::string_view name = child.name();
    if (name == "CommonPrefixes") {
      page.prefixes.push_back(s3_decode_listing_name(url_encoded, xml_child_text(child, "Prefix")));
    } else if (name == "Contents") {
      S3ListPage::Object object;
      object.key = s3_decode_listing_name(url_encoded, xml_child_text(child, "Key"));
      object.size = parse_size(xml_child_text(child, "Size"));
      object.modified = parse_cloud_timestamp(xml_child_text(child, "LastModified"));
      object.etag = xml_child_text(child, "ETag");
      page.objects.push_back(std::move(object));
    } else if (name == "IsTruncated") {
      truncated = std::string_view(child.text().get()) == "true";
    }
  }
  if (!truncated) return page;
  // Version 2 sends a token, which is opaque and goes back unchanged. Version 1 sends a marker,
  // which is a key and so is decoded like one.
  if (auto token = xml_child_text(root, "NextContinuationToken"); !token.empty()) {
    page.next = std::move(token);
  } else if (auto marker = xml_child_text(root, "NextMarker"); !marker.empty()) {
    page.next = s3_decode_listing_name(url_encoded, marker);
  } else {
    // Version 1 servers may leave out NextMarker. The greatest name seen then serves as the
    // marker, prefixes included: with keys "a.txt" and "c.txt" and the prefix "d/", the next page
    // starts after "d/".
    std::optional<std::string> greatest;
    for (const auto& object : page.objects) {
      if (!greatest || object.key > *greatest) greatest = object.key;
    }
    for (const auto& prefix : page.prefixes) {
      if (!greatest || prefix > *greatest) greatest = prefix;
    }
    // A truncated page without any name gives no place to go on from, and asking again would
    // return the same page. An error ends the walk instead.
    if (!greatest) return std::unexpected("truncated listing without a marker");
    page.next = std::move(greatest);
  }
  return page;
}

// Adds one page to the entries gathered so far. `folders` lives across pages, because a folder can
// appear both as a common prefix and as a marker object, and on more than one page.
void S3ListingEntries::add_page(const CommandContext& ctx, const S3ListPage& page,
                                std::string_view prefix) {
  for (const auto& common : page.prefixes) {
    // With the prefix "photos/", the common prefix "photos/2024/" gives the folder "2024". The
    // size check also keeps the subtraction below from wrapping when a server returns the prefix
    // itself.
    if (!common.starts_with(prefix) || common.size() <= prefix.size() || !common.ends_with('/')) {
      log_odd_name(ctx, common);
      continue;
    }
    // A name that cannot be used ("..", "") stays until the listing's end, where the
    // toolkit's check drops it and says so once.
    std::string name = common.substr(prefix.size(), common.size() - prefix.size() - 1);
    if (folders.insert(name).second)
      entries.push_back(cloud_folder_entry(std::move(name), std::nullopt));
  }
  for (const auto& object : page.objects) {
    if (object.key == prefix) continue;  // the folder's own marker
    if (!object.key.starts_with(prefix)) {
      log_odd_name(ctx, object.key);
      continue;
    }
    std::string rest = object.key.substr(prefix.size());
    // A zero-byte key with a trailing slash is a folder's marker. One that has content stays a
    // file, so that its data remains visible.
    if (object.size == 0 && rest.ends_with('/')) {
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      // Common prefixes are added first, so a folder known from one of them keeps its entry
      // without a time.
      if (folders.insert(rest).second) {
        entries.push_back(cloud_folder_entry(std::move(rest), object.modified));
      }
      continue;
    }
    DirEntry entry;
    entry.name = std::move(rest);
    entry.size = object.size;
    entry.mtime = object.modified;
    entry.mtime_precision = object.modified ? kTimePrecisionSecond : kTimePrecisionNone;
    entry.content_tag = object.etag;
    // The size before the push is the index the entry is about to get. It stays valid because
    // entries are only appended; read_object_times relies on it.
    file_keys.emplace_back(object.key, entries.size());
    entries.push_back(std::move(entry));
  }
}

// Asks for one page. `token` is the `next` of the page before and none for the first; it is sent
// under the name that the configured listing version uses.
Task<CloudResult<S3ListPage>> S3Backend::s3_list_page(const CommandContext& ctx,
                                                      std::string_view bucket,
                                                      std::string_view prefix,
                                                      std::uint32_t max_keys, bool delimiter,
                                                      std::optional<std::string> token) {
  S3Request request;
  request.bucket = std::string(bucket);
  s3_push_query(request, "prefix", prefix);
  s3_push_query(request, "max-keys", std::to_string(max_keys));
  // With the delimiter, deeper keys are folded into common prefixes; without it the page holds the
  // keys of all levels below the prefix.
  if (delimiter) s3_push_query(request, "delimiter", "/");
  if (config_.url_encoded_listing) s3_push_query(request, "encoding-type", "url");
  if (!config_.list_objects_v1) {
    s3_push_query(request, "list-type", "2");
    if (token) s3_push_query(request, "continuation-token", *token);
  } else if (token) {
    s3_push_query(request, "marker", *token);
  }
  auto reply = co_await s3_send_checked(ctx, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  auto page = s3_parse_list_page(*body, config_.url_encoded_listing);
  if (!page) {
    cloud_log_error(ctx,
                    fmt::format("The server's listing reply couldn't be read: {}", page.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*page);
}

// Replaces the upload times in the listing with the times stored in the objects' metadata, which a
// listing doesn't carry. This costs one HEAD request per file. An object whose request fails, or
// whose stored time is missing or unreadable, keeps the time from the listing.
Task<void> S3Backend::read_object_times(const CommandContext& ctx, const std::string& bucket,
                                        S3ListingEntries& listing) {
  std::size_t next = 0;
  auto worker = [&]() -> Task<void> {
    while (next < listing.file_keys.size() && !cancel_requested(ctx)) {
      // The workers share `next`. No suspension lies between the test and the increment, so on a
      // single strand no two workers take the same file.
      const auto& [key, index] = listing.file_keys[next++];
      S3Request head;
      head.method = "HEAD";
      head.bucket = bucket;
      head.key = key;
      auto reply = co_await s3_send_checked(ctx, head);
      if (!reply) continue;
      const auto value = reply->header("x-amz-meta-mtime");
      if (!value) continue;
      if (!s3_visible_ascii(*value)) continue;
      if (auto time = cloud_parse_mtime(*value)) {
        listing.entries[index].mtime = *time;
        listing.entries[index].mtime_precision = kTimePrecisionSecond;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // The chain below spells out its workers one by one; this makes a change of the constant alone
  // fail to build.
  static_assert(kTimeLookups == 8);
  // Waits for all the workers, which also keeps the lambda and the variables it refers to alive
  // while they run.
  co_await (worker() && worker() && worker() && worker() && worker() && worker() && worker() &&
            worker());
}

Task<ListResult> S3Backend::run_list(const CommandContext& ctx, const core::ServerPath& path,
                                     std::string_view text, bool refresh, bool typed,
                                     bool show_hidden) {
  auto listing =
      co_await ObjectStoreBackend::run_list(ctx, path, text, refresh, typed, show_hidden);
  // Tells the caller that the times shown are upload times, not the stored ones.
  if (listing) listing->upload_times = uses_upload_times(ctx, listing->path);
  co_return listing;
}

// The cases in which list_keys skips the stored times though the site wants them. At the bucket
// list there are no objects, hence no times to miss.
bool S3Backend::uses_upload_times(const CommandContext& ctx, const core::ServerPath& folder) const {
  // A listing for a transfer goes without the stored times: a download reads its file's from
  // its own reply, and what must weigh one before asks for the folder in full.
  return !config_.use_server_modtime && ctx.listing_for_transfer &&
         !address_of(folder).bucket.empty();
}

Task<CloudResult<std::vector<DirEntry>>> S3Backend::list_bucket_entries(const CommandContext& ctx) {
  // A request without bucket and key addresses the service root, which answers with the bucket
  // list.
  S3Request request;
  auto reply = co_await s3_send_checked(ctx, request);
  if (!reply) co_return std::unexpected(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  auto xml = cloud_parse_xml_reply(*body);
  const pugi::xml_node buckets = xml ? xml->root().child("Buckets") : pugi::xml_node();
  // An empty Buckets element is a valid answer and gives an empty list; a missing one means that
  // the reply is something else, and is an error.
  if (!xml || !buckets) {
    cloud_log_error(ctx, fmt::format("The server's bucket list couldn't be read: {}",
                                     xml ? std::string("missing Buckets element") : xml.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  std::vector<DirEntry> entries;
  for (const pugi::xml_node bucket : buckets.children("Bucket")) {
    entries.push_back(
        cloud_folder_entry(xml_child_text(bucket, "Name"),
                           parse_cloud_timestamp(xml_child_text(bucket, "CreationDate"))));
  }
  co_return entries;
}

// Walks all pages of one folder level, then reads the stored times if they are wanted.
Task<CloudResult<std::vector<DirEntry>>> S3Backend::list_keys(const CommandContext& ctx,
                                                              const std::string& bucket,
                                                              const std::string& prefix) {
  S3ListingEntries listing;
  auto step = [&](const std::optional<std::string>& token) -> Task<CloudResult<PageStep>> {
    auto page = co_await s3_list_page(ctx, bucket, prefix, kPageKeys, true, token);
    if (!page) co_return std::unexpected(page.error());
    listing.add_page(ctx, *page, prefix);
    // Keys and prefixes both count towards the page's size, since a level may hold nothing but
    // folders.
    co_return PageStep{page->objects.size() + page->prefixes.size(), std::move(page->next)};
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  if (!walked) co_return std::unexpected(walked.error());
  // The lookups wait until the last page is in, because they hold references into the listing
  // while they run.
  if (!config_.use_server_modtime && !ctx.listing_for_transfer && !listing.file_keys.empty()) {
    co_await read_object_times(ctx, bucket, listing);
    // On a cancel the workers just stop, leaving some times replaced and others not. Without this
    // check such a listing would pass for a finished one.
    if (cancel_requested(ctx)) co_return std::unexpected(CommandResult::Cancelled);
  }
  co_return std::move(listing.entries);
}

}  // namespace quillon::engine::cloud::s3
