// The request layer of the storage URL (every request carries the token; a rejected token signs
// in again once), object paths, and the requests on single objects: HEAD, DELETE and the
// segments behind a manifest.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud::swift {

// Maps names to request paths and sends the requests that the other operations are built from.
// send puts storage_url_ in front of the path and leaves the token to send_authorized;
// send_checked adds the status check, while head and delete_key look at the raw status first
// because 404 is an ordinary answer for them. manifest_segments ties the parts together: HEAD,
// parse the manifest header, test the ownership, list the segments. Its result decides what
// delete_object removes besides the object, so swift_owns_segments keeps other objects from being
// deleted.
std::pair<std::string, std::string> swift_split_path(std::string_view site_container,
                                                     const std::vector<std::string>& segments) {
  if (site_container.empty()) return split_bucket_and_key(segments);
  std::string key;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '/';
    key += segments[i];
  }
  return {std::string(site_container), std::move(key)};
}

// Encodes the parts between the slashes and keeps the slashes themselves: "a b/c" becomes
// "a%20b/c".
std::string swift_encode_key(std::string_view key) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = key.find('/', start);
    // For the last part slash is npos, and npos - start is at least the remaining length, so
    // substr takes everything that is left.
    out += core::percent_encode_component(key.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// An empty key gives the path of the container alone, without a trailing slash; the container
// requests rely on this.
std::string swift_object_path(std::string_view container, std::string_view key) {
  std::string out = "/" + core::percent_encode_component(container);
  if (!key.empty()) out += "/" + swift_encode_key(key);
  return out;
}

std::string swift_object_key(std::string_view folder_key, std::string_view name) {
  return folder_key.empty() ? std::string(name) : fmt::format("{}/{}", folder_key, name);
}

// Splits the decoded value at its first slash, so "c/a/b/" gives the container "c" and the prefix
// "a/b/". A value without a slash names no prefix and yields nullopt.
std::optional<SwiftSegments> swift_parse_manifest(std::string_view value) {
  const std::string decoded = core::percent_decode_lossy(value);
  const std::size_t slash = decoded.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return SwiftSegments{decoded.substr(0, slash), decoded.substr(slash + 1)};
}

// Accepts two layouts: segments below the object's key in the container that
// swift_segment_container names, or below ".file-segments/" and the key in the object's own
// container.
bool swift_owns_segments(const SwiftSegments& segments, std::string_view container,
                         std::string_view key) {
  const auto below = [&](std::string_view base) {
    // The slash right after the base keeps the key "a" from claiming "ab/1", and at least one more
    // character must follow: "a/1" passes, "a/" alone doesn't.
    return segments.prefix.size() > base.size() + 1 && segments.prefix.starts_with(base) &&
           segments.prefix[base.size()] == '/';
  };
  if (segments.container == swift_segment_container(container, false)) return below(key);
  if (segments.container == container) return below(".file-segments/" + std::string(key));
  return false;
}

Task<CloudResult<HttpReply>> SwiftBackend::send(const CommandContext& ctx, const Request& request) {
  // The request is made in a callback so that it can be built anew after a fresh sign-in.
  // storage_url_ is read at that moment, and the upload range is opened again from its offset,
  // since a stream already sent can't be reused.
  const RequestBuilder build =
      [this, &ctx, &request](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest out = client->request(request.method, storage_url_ + request.path + request.query);
    for (const auto& [name, value] : request.headers) out.header(name, value);
    if (request.body) {
      const auto& file = *request.body;
      auto stream = co_await cloud_open_upload_range(ctx, file.local_path, file.offset, file.length,
                                                     file.progress);
      if (!stream) co_return std::unexpected(stream.error());
      out.body_stream(std::move(*stream), file.length);
    }
    co_return std::move(out);
  };
  co_return co_await send_authorized(ctx, build);
}

Task<CloudResult<HttpReply>> SwiftBackend::send_checked(const CommandContext& ctx,
                                                        const Request& request) {
  auto reply = co_await send(ctx, request);
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_check_status(std::move(*reply), ctx);
}

Task<CloudResult<SwiftBackend::Head>> SwiftBackend::head(const CommandContext& ctx,
                                                         const std::string& container,
                                                         const std::string& key) {
  const Request ask{.method = "HEAD", .path = swift_object_path(container, key)};
  auto reply = co_await send(ctx, ask);
  if (!reply) co_return std::unexpected(reply.error());
  // A missing object is a result, not an error, so callers can tell it from a failed request.
  if (reply->status() == 404) co_return Head{};
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return Head{Found::Yes, std::move(*checked)};
}

Task<CloudResult<void>> SwiftBackend::delete_key(const CommandContext& ctx,
                                                 const std::string& container,
                                                 const std::string& key) {
  const Request removal{.method = "DELETE", .path = swift_object_path(container, key)};
  auto reply = co_await send(ctx, removal);
  if (!reply) co_return std::unexpected(reply.error());
  // A missing object counts as deleted, which lets an interrupted deletion be repeated.
  if (reply->status() == 404) {
    send_log(ctx, LogKind::Trace1, fmt::format("Object {} was already gone", quoted_name(key)));
    co_return CloudResult<void>{};
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return CloudResult<void>{};
}

// An empty list stands for several cases: no such object, no manifest header, a value that can't
// be split, or segments laid out by another program. In all of them delete_object goes on to
// delete just the object's own key.
Task<CloudResult<std::vector<std::pair<std::string, std::string>>>> SwiftBackend::manifest_segments(
    const CommandContext& ctx, const std::string& container, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto about = co_await head(ctx, container, key);
  if (!about) co_return std::unexpected(about.error());
  if (about->found == Found::No) co_return out;
  const auto value = swift_reply_header(about->reply, "X-Object-Manifest");
  if (!value) co_return out;
  const auto segments = swift_parse_manifest(*value);
  if (!segments) co_return out;
  if (!swift_owns_segments(*segments, container, key)) {
    send_log(ctx, LogKind::Status,
             fmt::format("The large object {} joins the objects named {}… in {}, which this "
                         "program didn't lay out; they are left in place.",
                         quoted_name(key), quoted_name(segments->prefix),
                         quoted_name(segments->container)));
    co_return out;
  }
  // Without a delimiter, segments at any depth below the prefix are found, and without a max all
  // pages are read.
  auto listed =
      co_await list_objects(ctx, segments->container, segments->prefix, false, std::nullopt);
  if (!listed) co_return std::unexpected(listed.error());
  for (const auto& item : *listed) {
    if (item.name) out.emplace_back(segments->container, *item.name);
  }
  co_return out;
}

}  // namespace quillon::engine::cloud::swift
