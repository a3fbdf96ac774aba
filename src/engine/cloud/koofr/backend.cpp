// Koofr's addresses, sign-in with the mount chosen, and every operation of the file and content
// interfaces.
#include "engine/cloud/koofr/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/slash_path.hpp"

namespace quillon::engine::cloud::koofr {

namespace {

// The path goes in unencoded: koofr_api_url encodes it, and encoding it here too would do it
// twice.
std::vector<QueryPair> path_pair(std::string path) { return {{"path", std::move(path)}}; }

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string koofr_base_url(std::string_view site_host, std::uint16_t port,
                           std::string_view provider, const KoofrHosts& hosts) {
  // A host of nothing but white space counts as empty. The port is then ignored, and any provider
  // other than "digistorage" gets the Koofr host.
  std::string_view host = core::trim_unicode_whitespace(site_host);
  if (host.empty()) {
    return "https://" + (provider == "digistorage" ? hosts.digistorage : hosts.koofr);
  }
  return cloud_site_base_url(host, port);
}

std::string koofr_api_url(std::string_view base, std::string_view mount_id, bool content,
                          std::string_view operation, const std::vector<QueryPair>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    // The service takes this flag as a bare key: "=" with nothing after it is not the same.
    if (key == "overwriteIgnoreNonexisting" && value.empty()) {
      query += key;
      continue;
    }
    // Key and value are encoded separately, so an "&" or "=" in a file name can't split the query.
    query += core::percent_encode_component(key) + "=" + core::percent_encode_component(value);
  }
  return fmt::format("{}{}/api/v2/mounts/{}/files/{}?{}", base, content ? "/content" : "",
                     core::percent_encode_component(mount_id), operation, query);
}

// Only the name is required. An item whose type is missing or is anything but "dir" is taken as a
// file, and only files get a size.
std::optional<DirEntry> koofr_read_item(const json& item) {
  const auto name = json_text_member(item, "name");
  if (!name) return std::nullopt;
  DirEntry entry;
  entry.name = *name;
  entry.is_dir = json_text_member(item, "type") == "dir";
  if (!entry.is_dir) entry.size = cloud_json_size_member(item, "size");
  // The time comes as epoch milliseconds, yet the entry is marked as precise to the second.
  // Without an integer here the entry simply has no time.
  if (const json* modified = json_member(item, "modified"); modified && json_int64(*modified)) {
    entry.mtime = cloud_time_from_epoch_millis(*json_int64(*modified));
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

std::optional<json> koofr_pick_mount(const json& reply, std::string_view id) {
  const json* mounts = json_member(reply, "mounts");
  if (!mounts || !mounts->is_array()) return std::nullopt;
  for (const auto& mount : *mounts) {
    // With no id, "isPrimary" must be the JSON value true; the text "true" doesn't match. With an
    // id the flag plays no part.
    const bool wanted =
        id.empty() ? json_member(mount, "isPrimary") && *json_member(mount, "isPrimary") == true
                   : json_text_member(mount, "id") == id;
    if (!wanted) continue;
    // Can only apply to a primary mount, since one found by id has its id. Giving none here lets
    // sign_in read the id of any mount it receives without a test.
    if (!json_text_member(mount, "id")) return std::nullopt;
    return mount;
  }
  return std::nullopt;
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> KoofrBackend::configure(const CommandContext& ctx) {
  // Set first, because the question below shows this address as its host and sign_in builds its
  // request from it.
  base_url_ = koofr_base_url(site().host, site().port,
                             core::server_get_extra_setting(site(), "provider"), hosts_);
  std::string user = credentials().user;
  password_ = credentials().password;
  SecretQuestion question;
  question.host = base_url_;
  const CommandResult asked = co_await ask_secret(ctx, question, user, password_);
  if (asked != CommandResult::Ok) co_return asked;
  // The user name is trimmed but the password is kept as given, since spaces may belong to it. A
  // name of only white space ends up empty and is refused below.
  user_ = std::string(core::trim_unicode_whitespace(user));
  if (user_.empty() || password_.empty()) {
    cloud_log_error(ctx, "Enter your email address and an app password.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

// Relies on configure() having stored both values before the first request goes out.
void KoofrBackend::authorize(HttpRequest& request) const { request.basic_auth(user_, password_); }

// Fetches the account's mounts, which tests the credentials as well, and keeps the id of the
// chosen one. Every later operation needs that id.
Task<CommandResult> KoofrBackend::sign_in(const CommandContext& ctx) {
  cloud_log_opening(ctx, cloud_split_address(base_url_).rest);
  // The address is put together by hand because url() writes mount_id_ into it, and that is not
  // known until this reply has been read.
  auto reply = co_await send_checked(ctx, "GET", base_url_ + "/api/v2/mounts");
  if (reply) {
    auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (value) {
      const std::string wanted = setting("mount_id");
      const auto mount = koofr_pick_mount(*value, wanted);
      if (!mount) {
        cloud_log_error(ctx, wanted.empty() ? std::string("No primary mount was found on this "
                                                          "account.")
                                            : fmt::format("There's no mount with ID {} on this "
                                                          "account.",
                                                          wanted));
        co_return CommandResult::FailedFinal;
      }
      // koofr_pick_mount returns only mounts with a text id, so the optional holds a value here.
      mount_id_ = *json_text_member(*mount, "id");
      send_log(ctx, LogKind::Status,
               fmt::format("Signed in, using {}",
                           json_text_member(*mount, "name").value_or("the primary mount")));
      co_return CommandResult::Ok;
    }
    // `reply` was moved from above. Storing the parse error in it lets the code below treat a
    // failed request and an unreadable reply alike.
    reply = std::unexpected(value.error());
  }
  // Only a final failure gets this advice; any other result is passed on without it.
  if (reply.error() == CommandResult::FailedFinal) {
    cloud_log_error(ctx,
                    "The sign-in was refused. Check the email address and use an app password, "
                    "not your account password.");
  }
  co_return reply.error();
}

// --- Listing and changes -----------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> KoofrBackend::list_folder(const CommandContext& ctx,
                                                                   const core::ServerPath& folder) {
  auto reply = co_await send_checked(
      ctx, "GET", url(false, "list", path_pair(cloud_slash_path(folder.segments))));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return std::unexpected(value.error());
  std::vector<DirEntry> entries;
  // A reply without a "files" array gives an empty listing, and an item without a text name is
  // left out without failing the rest.
  if (const json* files = json_member(*value, "files"); files && files->is_array()) {
    for (const auto& item : *files) {
      if (auto entry = koofr_read_item(item)) entries.push_back(std::move(*entry));
    }
  }
  co_return entries;
}

// The info of the path: 404 for none, else its type.
Task<CloudResult<PathKind>> KoofrBackend::stat_path(const CommandContext& ctx,
                                                    const std::vector<std::string>& path) {
  // Uses send, not send_checked, so that a 404 arrives as a reply and can be told from a failure.
  // It has to be handled before the body is parsed, because a missing path is a normal answer
  // here.
  auto info = co_await send(ctx, "GET", url(false, "info", path_pair(cloud_slash_path(path))));
  if (!info) co_return std::unexpected(info.error());
  if (info->status() == 404) co_return PathKind::None;
  auto value = co_await cloud_parse_checked_json(std::move(*info), ctx);
  if (!value) co_return std::unexpected(value.error());
  // Anything whose type isn't "dir" counts as a file, the same rule as in koofr_read_item.
  co_return json_text_member(*value, "type") == "dir" ? PathKind::Folder : PathKind::File;
}

// A folder in its parent, by name.
Task<CloudResult<std::string>> KoofrBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem&) {
  // The path must have at least one segment, as both end() - 1 and back() need one. For {a, b} the
  // query names the folder {a} and the body carries the name "b".
  const std::vector<std::string> parent(path.begin(), path.end() - 1);
  const std::string body = json{{"name", path.back()}}.dump();
  auto created = co_await send_checked(
      ctx, "POST", url(false, "folder", path_pair(cloud_slash_path(parent))), body);
  if (!created) co_return std::unexpected(created.error());
  // The empty string stands for success with no id to report, as items here are addressed by path.
  co_return std::string();
}

// A reply that can't be read as a list of files counts as a folder that holds some.
Task<CloudResult<bool>> KoofrBackend::path_holds_entries(const CommandContext& ctx,
                                                         const core::ServerPath& folder) {
  auto reply = co_await send_checked(
      ctx, "GET", url(false, "list", path_pair(cloud_slash_path(folder.segments))));
  if (!reply) co_return std::unexpected(reply.error());
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  // A failed request was already returned as an error above; only a reply that did arrive but
  // can't be understood counts as holding entries. Only an array that is really empty gives false.
  const json* files = value ? json_member(*value, "files") : nullptr;
  co_return !files || !files->is_array() || !files->empty();
}

// The kind is ignored: files and folders are removed by the same request.
Task<CloudResult<void>> KoofrBackend::remove_path(const CommandContext& ctx,
                                                  const std::vector<std::string>& path, PathKind) {
  auto removed =
      co_await send_checked(ctx, "DELETE", url(false, "remove", path_pair(cloud_slash_path(path))));
  if (!removed) co_return std::unexpected(removed.error());
  co_return CloudResult<void>{};
}

// Renaming and moving are one request: the source path goes in the query and the full target path,
// new name included, in the body. Moving x in folder a to y in folder b needs no second step. The
// target mount is always the one signed in to.
Task<CommandResult> KoofrBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  const std::string target = cloud_slash_path(to_dir.segments, to_name);
  const std::string body = json{{"toMountId", mount_id_}, {"toPath", target}}.dump();
  auto moved = co_await send_checked(
      ctx, "PUT", url(false, "move", path_pair(cloud_slash_path(from_dir.segments, from_name))),
      body);
  co_return moved ? CommandResult::Ok : moved.error();
}

// --- Transfers ---------------------------------------------------------------------------

Task<CommandResult> KoofrBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   CloudDownload& download) {
  // Here the full path of the file goes into the single "path" pair, unlike in send_file, which
  // names the folder and the file apart.
  download_signed(
      ctx, request, download,
      url(true, "get",
          path_pair(cloud_slash_path(request.remote_dir.segments, request.remote_name))));
  co_return CommandResult::Ok;
}

Task<CommandResult> KoofrBackend::send_file(const CommandContext& ctx,
                                            const TransferRequest& request,
                                            const LocalFileMetadata& local) {
  // Comes before the upload, whose query names the folder by path; if this fails, its result is
  // returned and no file is sent.
  if (auto made = co_await make_upload_folder(ctx, request); made != CommandResult::Ok) {
    co_return made;
  }
  const std::uint64_t size = local.size;
  // The empty value of "overwriteIgnoreNonexisting" is what makes koofr_api_url write it as a bare
  // key.
  std::vector<QueryPair> query = {{"path", cloud_slash_path(request.remote_dir.segments)},
                                  {"filename", request.remote_name},
                                  {"info", "true"},
                                  {"overwriteIgnoreNonexisting", ""},
                                  {"autorename", "false"},
                                  {"overwrite", "true"}};
  if (local.modified) {
    // Floor rounds down on both sides of 1970: 1.2345 s gives 1234, and 1.5 ms before the epoch
    // gives -2. Without a local time the pair is left out altogether.
    query.emplace_back("modified",
                       std::to_string(std::chrono::floor<std::chrono::milliseconds>(*local.modified)
                                          .time_since_epoch()
                                          .count()));
  }
  const std::string address = url(true, "put", query);
  // The form's file name is a placeholder: the name travels in the query.
  const MultipartBody form =
      build_multipart({}, MultipartFile{"file", "dummy"}, MultipartNames::Strip);
  // The body is the form's head, the file's bytes and the form's tail, so 150 + 1000 + 50 bytes
  // make a length of 1200. The file part uses the same `size` that is passed to
  // cloud_open_upload_file below; the two must stay equal for the length to match the body.
  const std::uint64_t length = form.head.size() + size + form.tail.size();
  auto reply = co_await send_authorized_checked(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        // Each call opens the file again from offset 0 and copies the tail, so a request never
        // depends on a stream that an earlier one consumed. The captures by reference hold because
        // this coroutine awaits the send, which keeps `form`, `address` and `request` alive.
        auto body = co_await cloud_open_upload_file(
            form.head, Bytes(form.tail.begin(), form.tail.end()), ctx, request.local_path, 0, size);
        if (!body) co_return std::unexpected(body.error());
        HttpRequest post = client->post(address);
        post.header("Content-Type", form.content_type);
        post.body_stream(std::move(*body), length);
        co_return std::move(post);
      });
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::koofr
