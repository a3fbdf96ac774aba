// The Oracle Object Storage backend: settings, key and sign-in, listings and the folder and
// object operations.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/key_file.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::oracle {

namespace {

// Turns the site's settings into a session, then serves listings and the folder and object
// operations as requests on namespace, bucket and object paths. configure has to run first, as it
// builds session_; sign_in then fills in the namespace, which goes into the paths built
// afterwards. Requests mostly go through send, which signs them and turns a status outside 200-299
// into an error, while the folder marker and the rename call sign_request and send the result
// themselves. Listings gather their pages through cloud_walk_pages, with OracleListing::add_page
// turning pages of objects into entries.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint32_t kPageLimit = 1000;

// Names go through here before they enter a path or query, so that a slash inside a key isn't read
// as a path separator: "a/b" becomes "a%2Fb".
std::string encode(std::string_view value) { return core::percent_encode_component(value); }

// The status isn't looked at here, so this fits only calls that already turn a bad status into an
// error, as send does.
CommandResult sent(const CloudResult<HttpReply>& reply) {
  return reply ? CommandResult::Ok : reply.error();
}

// Without text in the member the result is nullopt, and the entry is then listed without a time
// instead of failing the whole page.
std::optional<core::FileTime> time_member(const json& value, const char* name) {
  auto text = json_text_member(value, name);
  return text ? parse_cloud_timestamp(*text) : std::nullopt;
}

}  // namespace

// Prefixes are read before objects, so a marker "docs/" finds "docs" already in folders and is
// dropped. An item of the wrong shape is skipped by itself and the rest of the page still counts.
void OracleListing::add_page(const json& page, std::string_view prefix) {
  if (const json* prefixes = json_member(page, "prefixes"); prefixes && prefixes->is_array()) {
    for (const auto& item : *prefixes) {
      if (!item.is_string()) continue;
      const std::string& text = item.get_ref<const std::string&>();
      // The size test refuses an empty name, such as "a//" under the prefix "a/", and keeps the
      // subtraction below from wrapping when the text is the prefix itself.
      if (!text.starts_with(prefix) || !text.ends_with('/') || text.size() <= prefix.size() + 1) {
        continue;
      }
      // Cuts off the prefix and the closing slash: "a/docs/" under "a/" has 7 characters, so 7 - 2
      // - 1 = 4 of them are taken from position 2, giving "docs".
      std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 1);
      if (name.find('/') != std::string::npos || names.contains(name)) continue;
      // The sets take their copies before the name is moved into the entry.
      names.insert(name);
      folders.insert(name);
      entries.push_back(cloud_folder_entry(std::move(name), std::nullopt));
    }
  }
  // A page may hold only prefixes; the entries made from them above stay when this returns.
  const json* objects = json_member(page, "objects");
  if (!objects || !objects->is_array()) return;
  for (const auto& item : *objects) {
    const json* name = json_member(item, "name");
    if (!name || !name->is_string()) continue;
    const std::string& key = name->get_ref<const std::string&>();
    // A key equal to the prefix is the marker of the folder being listed, not something inside it.
    if (!key.starts_with(prefix) || key.size() <= prefix.size()) continue;
    std::string rest = key.substr(prefix.size());
    const auto modified = time_member(item, "timeModified");
    if (rest.ends_with('/')) {
      // A folder marker.
      rest.pop_back();
      // Under "a/", the marker "a/b/" leaves "b" and is listed, while "a/b/c/" leaves "b/c", which
      // lies a level deeper and is skipped. A marker "a//" leaves an empty name.
      if (rest.empty() || rest.find('/') != std::string::npos || folders.contains(rest)) continue;
      names.insert(rest);
      folders.insert(rest);
      entries.push_back(cloud_folder_entry(std::move(rest), modified));
      continue;
    }
    // Holds the rule of one level below the prefix even if a page contains deeper keys.
    if (rest.find('/') != std::string::npos) continue;
    DirEntry entry;
    entry.size = 0;
    // A size that can't be read leaves the entry at 0 bytes instead of dropping it.
    if (auto size = cloud_json_size_member(item, "size")) entry.size = *size;
    entry.mtime = modified;
    // The precision goes with the time: an entry without a time must not claim seconds.
    entry.mtime_precision = modified ? kTimePrecisionSecond : kTimePrecisionNone;
    names.insert(rest);
    entry.name = std::move(rest);
    entries.push_back(std::move(entry));
  }
}

// The view points into session_, so it must not be kept past a disconnect or a new configure. It
// is empty both without a session and when the site isn't fixed to one bucket.
std::string_view OracleBackend::fixed_bucket() const {
  return session_ ? std::string_view(session_->bucket) : std::string_view();
}

// With namespace "n1", bucket "pics" and key "x/y" this gives "/n/n1/b/pics/o/x%2Fy". Without a
// session the namespace part is left empty.
std::string OracleBackend::object_path(std::string_view bucket, std::string_view key) const {
  const std::string ns = session_ ? session_->namespace_name : std::string();
  return fmt::format("/n/{}/b/{}/o/{}", encode(ns), encode(bucket), encode(key));
}

// Drops the session, and with it the decoded private key, as well as the client.
Task<void> OracleBackend::disconnect(const CommandContext& ctx) {
  // From here on sign_request answers TimedOut, even while the base class is still disconnecting.
  session_.reset();
  co_await CloudBackend::disconnect(ctx);
}

// The session is put together in a local and stored only at the end, so a failure on the way never
// leaves a half-filled session_. Each problem is logged and ends in FailedFinal.
Task<CommandResult> OracleBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  const std::string endpoint = cloud_endpoint_text(server);
  if (endpoint.empty()) {
    cloud_log_error(ctx, "Enter the endpoint, e.g. objectstorage.eu-frankfurt-1.oraclecloud.com.");
    co_return CommandResult::FailedFinal;
  }
  auto url = cloud_parse_endpoint(endpoint, server.port);
  if (!url) {
    cloud_log_error(ctx, fmt::format("The endpoint {} isn't a valid address", endpoint));
    co_return CommandResult::FailedFinal;
  }
  const std::string tenancy = site_setting(server, "tenancy");
  const std::string fingerprint = site_setting(server, "fingerprint");
  const std::string key_file = site_setting(server, "key_file");
  // The user becomes part of the key id sent with each signature, where stray whitespace would
  // make it a different id.
  const std::string user(core::trim_unicode_whitespace(credentials().user));
  if (tenancy.empty() || fingerprint.empty() || key_file.empty() || user.empty()) {
    cloud_log_error(ctx,
                    "Enter your user OCID, and the tenancy OCID, key fingerprint and private key "
                    "file in the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  auto pem = co_await cloud_read_key_file(ctx, key_file);
  if (!pem) {
    cloud_log_error(
        ctx, fmt::format("Could not read the private key file {}: {}", key_file, pem.error()));
    co_return CommandResult::FailedFinal;
  }
  // The site's password serves as the key's passphrase; it matters only when the key is encrypted.
  auto key = oracle_load_private_key(pem->view(), credentials().password);
  if (!key) {
    cloud_log_error(ctx, key.error());
    co_return CommandResult::FailedFinal;
  }
  OracleSession session;
  session.base_url = url->base_url();
  session.host = url->authority();
  session.key_id = fmt::format("{}/{}/{}", tenancy, user, fingerprint);
  session.private_key = std::move(*key);
  session.compartment = site_setting(server, "compartment");
  // Buckets are listed and created in this compartment, so it can't stay empty; the tenancy stands
  // in for it.
  if (session.compartment.empty()) session.compartment = tenancy;
  const std::string bucket_setting = core::server_get_extra_setting(server, "bucket");
  // This view points into bucket_setting, which has to stay alive until the copy into
  // session.bucket. Slashes at both ends are dropped, so "/photos/" gives "photos", and "/" gives
  // an empty name, which means no fixed bucket.
  std::string_view bucket = core::trim_unicode_whitespace(bucket_setting);
  while (!bucket.empty() && bucket.front() == '/') bucket.remove_prefix(1);
  while (!bucket.empty() && bucket.back() == '/') bucket.remove_suffix(1);
  session.bucket = std::string(bucket);
  session.storage_tier = site_setting(server, "storage_tier");
  // Parts are never smaller than 5 MiB (5 * 1048576 = 5242880 bytes); a smaller setting is raised
  // to that.
  session.part_size = std::max(site_setting_mib(server, "chunk_size", 5), 5 * kMiB);
  session.upload_cutoff = site_setting_mib(server, "upload_cutoff", 200);
  session_ = std::move(session);
  co_return CommandResult::Ok;
}

// Needs the session from configure. The namespace set for the site wins over the one the server
// returns.
Task<CommandResult> OracleBackend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Signing in to Oracle Object Storage\u2026");
  // Sent even when the site names its namespace, so a refused key or signature shows up at sign-in
  // and not at the first listing.
  OracleRequest req1{.method = "GET", .path = "/n/"};
  auto reply = co_await send(ctx, std::move(req1));
  if (!reply) co_return reply.error();
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return value.error();
  std::string name = site_setting(site(), "namespace");
  // The service answers with a bare JSON string; a value of another type leaves the name empty and
  // ends in the error below.
  if (name.empty() && value->is_string()) name = value->get<std::string>();
  if (name.empty()) {
    cloud_log_error(ctx, "The server didn't name your namespace; enter it in the site's settings.");
    co_return CommandResult::FailedFinal;
  }
  session_->namespace_name = std::move(name);
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

Task<CloudResult<json>> OracleBackend::list_objects_page(const CommandContext& ctx,
                                                         std::string_view bucket,
                                                         std::string_view prefix,
                                                         std::uint32_t limit, bool delimiter,
                                                         std::optional<std::string> start) {
  // The commas between the fields are already written as %2C, because sign_request signs and sends
  // this text as it stands.
  std::string path = fmt::format(
      "/n/{}/b/{}/o?prefix={}&fields=name%2Csize%2CtimeModified&limit={}",
      encode(session_ ? session_->namespace_name : ""), encode(bucket), encode(prefix), limit);
  // With the delimiter, deeper keys are folded into "prefixes"; without it, the page lists keys
  // from all depths under the prefix.
  if (delimiter) path += "&delimiter=%2F";
  if (start) path += "&start=" + encode(*start);
  OracleRequest req2{.method = "GET", .path = std::move(path)};
  auto reply = co_await send(ctx, std::move(req2));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

Task<CloudResult<std::vector<DirEntry>>> OracleBackend::list_bucket_entries(
    const CommandContext& ctx) {
  std::vector<DirEntry> entries;
  // Captures entries by reference, so the pages add to one list; it is returned only if the whole
  // walk succeeds.
  auto step = [&](const std::optional<std::string>& page) -> Task<CloudResult<PageStep>> {
    std::string request_path =
        fmt::format("/n/{}/b/?compartmentId={}&limit={}", encode(session_->namespace_name),
                    encode(session_->compartment), kPageLimit);
    if (page) request_path += "&page=" + encode(*page);
    OracleRequest req3{.method = "GET", .path = std::move(request_path)};
    auto reply = co_await send(ctx, std::move(req3));
    if (!reply) co_return std::unexpected(reply.error());
    std::optional<std::string> next;
    // The token is copied out here because the reply is moved into the JSON parser just below.
    if (auto header = reply->header("opc-next-page"); header && cloud_header_token(*header)) {
      next = std::string(*header);
    }
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!value) co_return std::unexpected(value.error());
    std::size_t items = 0;
    if (value->is_array()) {
      // Counts the items the page held, including those without a name that add no entry.
      items = value->size();
      for (const auto& item : *value) {
        if (auto name = json_text_member(item, "name")) {
          entries.push_back(cloud_folder_entry(std::move(*name), time_member(item, "timeCreated")));
        }
      }
    }
    // An empty token counts as none; otherwise it could go out as "&page=" with no value.
    if (next && next->empty()) next.reset();
    co_return PageStep{items, std::move(next)};
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  if (!walked) co_return std::unexpected(walked.error());
  co_return entries;
}

// Asks for pages with the delimiter, so folders arrive as prefixes. One OracleListing lives
// through the whole walk, which is how a folder repeated on a later page is recognised.
Task<CloudResult<std::vector<DirEntry>>> OracleBackend::list_keys(const CommandContext& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& prefix) {
  OracleListing listing;
  auto step = [&](const std::optional<std::string>& start_key) -> Task<CloudResult<PageStep>> {
    auto value = co_await list_objects_page(ctx, bucket, prefix, kPageLimit, true, start_key);
    if (!value) co_return std::unexpected(value.error());
    listing.add_page(*value, prefix);
    auto next = json_text_member(*value, "nextStartWith");
    if (next && next->empty()) next.reset();
    // A page with 3 objects and 2 prefixes counts as 5 items, whatever add_page skipped.
    co_return PageStep{json_array_size(*value, "objects") + json_array_size(*value, "prefixes"),
                       std::move(next)};
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  if (!walked) co_return std::unexpected(walked.error());
  // A member of a local isn't moved implicitly on return, so without std::move the whole list
  // would be copied.
  co_return std::move(listing.entries);
}

Task<CommandResult> OracleBackend::put_folder_marker(const CommandContext& ctx,
                                                     const ObjectAddress& marker) {
  // A zero-length object; its failure is read by the shared status check.
  OracleRequest put{.method = "PUT", .path = object_path(marker.bucket, marker.key)};
  auto request = co_await sign_request(ctx, std::move(put));
  if (!request) co_return request.error();
  // An OracleRequest without a body leaves the HTTP request's body alone, so the empty one is set
  // here, after signing; the signature doesn't cover it.
  request->body(std::string_view());
  co_return sent(co_await cloud_send_checked(ctx, std::move(*request)));
}

Task<CommandResult> OracleBackend::create_bucket(const CommandContext& ctx,
                                                 const std::string& bucket) {
  json body = {{"name", bucket}, {"compartmentId", session_->compartment}};
  // Only this exact spelling is passed on. For other values the field is left out and the service
  // applies its default tier.
  if (session_->storage_tier == "Archive") body["storageTier"] = "Archive";
  OracleRequest create{.method = "POST",
                       .path = fmt::format("/n/{}/b/", encode(session_->namespace_name)),
                       .body = OracleJson{body.dump()}};
  co_return sent(co_await send(ctx, std::move(create)));
}

Task<CommandResult> OracleBackend::delete_bucket(const CommandContext& ctx,
                                                 const std::string& bucket) {
  // The service refuses to delete a bucket that still holds objects; that refusal comes back
  // through send as an error.
  OracleRequest remove{
      .method = "DELETE",
      .path = fmt::format("/n/{}/b/{}", encode(session_->namespace_name), encode(bucket))};
  co_return sent(co_await send(ctx, std::move(remove)));
}

Task<CommandResult> OracleBackend::delete_object(const CommandContext& ctx,
                                                 const ObjectAddress& object) {
  // Removes this one key only: deleting the marker "docs/" leaves "docs/a.txt" in place.
  OracleRequest remove{.method = "DELETE", .path = object_path(object.bucket, object.key)};
  co_return sent(co_await send(ctx, std::move(remove)));
}

// Reads a single page and follows no continuation, so a result of limit keys may not be all there
// are. Without the delimiter it includes keys at any depth, and the folder's own marker.
Task<CloudResult<std::vector<std::string>>> OracleBackend::keys_under(const CommandContext& ctx,
                                                                      const ObjectAddress& prefix,
                                                                      std::uint32_t limit) {
  auto page =
      co_await list_objects_page(ctx, prefix.bucket, prefix.key, limit, false, std::nullopt);
  if (!page) co_return std::unexpected(page.error());
  co_return json_array_texts(*page, "objects", "name");
}

Task<CommandResult> OracleBackend::move_object(const CommandContext& ctx, const ObjectAddress& from,
                                               const ObjectAddress& to,
                                               const std::string& /*source*/,
                                               const std::string& target) {
  // The service's no-overwrite flag: a rename onto an object that exists fails with 412.
  const json body = {{"sourceName", from.key}, {"newName", to.key}, {"newObjIfNoneMatchETag", "*"}};
  OracleRequest rename{.method = "POST",
                       .path = fmt::format("/n/{}/b/{}/actions/renameObject",
                                           encode(session_->namespace_name), encode(from.bucket)),
                       .body = OracleJson{body.dump()}};
  // Signed and sent by hand instead of through send, which would log a 412 as a server error
  // before it could be reported as a taken name.
  auto signed_request = co_await sign_request(ctx, std::move(rename));
  if (!signed_request) co_return signed_request.error();
  auto reply = co_await cloud_send_request(ctx, std::move(*signed_request));
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return CommandResult::Ok;
  if (status == 412) {
    co_return cloud_refuse_taken(ctx, target);
  }
  const CommandResult failed = co_await read_error_reply(ctx, std::move(*reply));
  // Only the general Failed is looked into further: the source may be a folder, which gets its own
  // refusal. More specific results go back unchanged.
  if (failed != CommandResult::Failed) co_return failed;
  if (auto folder = co_await refuse_folder_rename(ctx, from)) co_return *folder;
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud::oracle
