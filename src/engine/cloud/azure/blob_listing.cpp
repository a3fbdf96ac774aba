// Listing the account's containers and one level of a container's blob names.
#include "engine/cloud/azure/blob_listing.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/xml_text.hpp"

namespace quillon::engine::cloud::azure {

namespace {

// Takes off every trailing "/", so "photos//" gives "photos". A name made only of slashes comes
// back empty, and add_folder then drops it.
std::string strip_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

// Adds a folder for a container, a name prefix or a marker blob. All three share folders_, which
// lives as long as the listing object, so a name met on an earlier page is still known on a later
// one.
void AzureBlobListing::add_folder(std::string_view stored_name, std::optional<core::FileTime> time,
                                  bool decode) {
  // Only a direct child of the listed level may pass: "a/b" lies deeper and is left out. The test
  // reads the stored spelling, before any decoding.
  if (stored_name.empty() || stored_name.find('/') != std::string_view::npos) return;
  std::string name = decode ? azureblob_decode_name(stored_name) : std::string(stored_name);
  // The first entry for a name stands, along with its time or lack of one. The set takes a copy
  // here, which is why the name can still be moved into the entry below.
  if (!folders_.insert(name).second) return;
  DirEntry entry;
  entry.name = std::move(name);
  entry.is_dir = true;
  entry.mtime = time;
  entry.mtime_precision = time ? kTimePrecisionSecond : kTimePrecisionNone;
  entries_.push_back(std::move(entry));
}

// Unlike folders, files go in without a duplicate check. An absent time is recorded as precision
// none, so a reader of the entry can tell it from a real one.
void AzureBlobListing::add_file(std::string_view stored_name, std::optional<std::uint64_t> size,
                                std::optional<core::FileTime> time, std::string etag) {
  DirEntry entry;
  entry.content_tag = std::move(etag);
  entry.name = azureblob_decode_name(stored_name);
  entry.size = size;
  entry.mtime = time;
  entry.mtime_precision = time ? kTimePrecisionSecond : kTimePrecisionNone;
  entries_.push_back(std::move(entry));
}

std::size_t AzureBlobListing::read_containers(const pugi::xml_node& root) {
  std::size_t items = 0;
  for (const auto& item : root.child("Containers").children("Container")) {
    // Counted before the name is looked at, so a page of unusable items still reports what it held
    // to the page walk.
    ++items;
    const std::string name = xml_child_text(item, "Name");
    if (name.empty() || name.find('/') != std::string::npos) continue;
    add_folder(name,
               parse_cloud_timestamp(xml_child_text(item.child("Properties"), "Last-Modified")),
               false);
  }
  return items;
}

std::size_t AzureBlobListing::read_blobs(const pugi::xml_node& root, std::string_view prefix) {
  std::size_t items = 0;
  for (const auto& item : root.child("Blobs").children()) {
    ++items;
    const std::string_view kind = item.name();
    const std::string full = xml_child_text(item, "Name");
    // This also keeps the substr below in range. With prefix "docs/", the name "docs/a.txt" leaves
    // "a.txt".
    if (!std::string_view(full).starts_with(prefix)) continue;
    // A view into full, so it is valid only for this turn of the loop; whatever is kept must be
    // copied out.
    const std::string_view relative = std::string_view(full).substr(prefix.size());
    // A prefix such as "docs/sub/" becomes the folder "sub", with no time passed. A blob named
    // exactly like the listed prefix leaves an empty rest and is passed over: it stands for the
    // listed folder itself, not for something in it.
    if (kind == "BlobPrefix") {
      add_folder(strip_trailing_slashes(relative), std::nullopt);
    } else if (kind == "Blob" && !relative.empty()) {
      const auto properties = item.child("Properties");
      const auto size = core::parse_decimal_u64(xml_child_text(properties, "Content-Length"),
                                                core::DecimalSign::PlusAllowed);
      auto time = parse_cloud_timestamp(xml_child_text(properties, "Last-Modified"));
      bool marker = false;
      // Metadata names are matched without regard to case, but the value of hdi_isfolder must be
      // exactly "true". Once one entry has set the marker, a later one can't clear it.
      for (const auto& entry : item.child("Metadata").children()) {
        if (core::ascii_iequals(entry.name(), "hdi_isfolder")) {
          marker = marker || std::string_view(entry.text().get()) == "true";
        } else if (core::ascii_iequals(entry.name(), "mtime")) {
          // The stored time, which this backend's uploads write, goes before Last-Modified; one
          // that can't be parsed leaves Last-Modified in place.
          if (auto stored = parse_cloud_timestamp(entry.text().get())) time = stored;
        }
      }
      // Both signs of a folder need a size known to be 0; a missing size is not equal to 0. An
      // empty "sub/" is the folder "sub", while an empty "note.txt" without the metadata stays a
      // file.
      if (size == 0u && (relative.ends_with('/') || marker)) {
        add_folder(strip_trailing_slashes(relative), time);
      } else if (relative.find('/') == std::string_view::npos) {
        // A blob that has content and a "/" in the rest of its name, such as "sub/" with 5 bytes,
        // fits neither branch and is not listed.
        add_file(relative, size, time, xml_child_text(properties, "Etag"));
      }
    }
  }
  return items;
}

Task<CloudResult<std::vector<DirEntry>>> AzureBlobBackend::list_bucket_entries(
    const CommandContext& ctx) {
  // One default-constructed string serves as container and prefix; list_blobs takes an empty
  // container as the request for the account's container list.
  const std::string account;
  co_return co_await list_blobs(ctx, account, account);
}

Task<CloudResult<std::vector<DirEntry>>> AzureBlobBackend::list_keys(const CommandContext& ctx,
                                                                     const std::string& container,
                                                                     const std::string& prefix) {
  co_return co_await list_blobs(ctx, container, prefix);
}

Task<CloudResult<std::vector<DirEntry>>> AzureBlobBackend::list_blobs(const CommandContext& ctx,
                                                                      const std::string& container,
                                                                      const std::string& prefix) {
  if (!connected_client(ctx)) co_return std::unexpected(CommandResult::NotConnected);
  std::vector<DirEntry> entries;
  // One builder reads all the pages, so its folder set spans them. It holds a reference to
  // entries, which must outlive it.
  AzureBlobListing builder(entries);
  auto send = [&](const std::optional<std::string>& marker) -> Task<CloudResult<HttpReply>> {
    auto request = new_request(ctx, "GET", blob_url({container, ""}));
    if (!request) co_return std::unexpected(request.error());
    if (container.empty()) {
      request->query("comp", "list").query("maxresults", "5000");
    } else {
      // The delimiter makes the service fold deeper names into BlobPrefix items, giving one level.
      // Without include=metadata, read_blobs would see neither hdi_isfolder nor the stored mtime.
      request->query("restype", "container").query("delimiter", "/").query("include", "metadata");
      if (!prefix.empty()) request->query("prefix", prefix);
      request->query("comp", "list").query("maxresults", "5000");
    }
    if (marker) request->query("marker", *marker);
    co_return co_await send_checked(ctx, std::move(*request));
  };
  auto read = [&](const pugi::xml_node& root) {
    return container.empty() ? builder.read_containers(root) : builder.read_blobs(root, prefix);
  };
  // Both lambdas capture locals by reference, which holds because this coroutine waits for the
  // walk to end. On an error the pages already read are dropped with entries.
  auto walked = co_await azure_walk_listing(ctx, send, read);
  if (!walked) co_return std::unexpected(walked.error());
  co_return entries;
}

Task<CloudResult<std::vector<std::string>>> AzureBlobBackend::keys_under(
    const CommandContext& ctx, const ObjectAddress& prefix, std::uint32_t limit) {
  // Asks for a single page and follows no marker, so the result is a sample for "is anything
  // there" questions, not a full listing. No delimiter is sent, so names at every depth count.
  auto request = new_request(ctx, "GET", blob_url({prefix.bucket, ""}));
  if (!request) co_return std::unexpected(request.error());
  request->query("restype", "container")
      .query("comp", "list")
      .query("maxresults", std::to_string(limit));
  // An empty key leaves the prefix out and so covers the whole container, which delete_bucket
  // relies on.
  if (!prefix.key.empty()) request->query("prefix", prefix.key);
  auto reply = co_await send_checked(ctx, std::move(*request));
  if (!reply) co_return std::unexpected(reply.error());
  auto xml = co_await cloud_read_xml_reply(std::move(*reply), ctx);
  if (!xml) co_return std::unexpected(xml.error());
  std::vector<std::string> names;
  for (const auto& blob : xml->root().child("Blobs").children("Blob")) {
    names.push_back(xml_child_text(blob, "Name"));
  }
  co_return names;
}

}  // namespace quillon::engine::cloud::azure
