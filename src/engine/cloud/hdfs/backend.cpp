#include "engine/cloud/hdfs/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/hdfs/paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::hdfs {

namespace {

constexpr std::uint16_t kDefaultPort = 9870;
constexpr std::string_view kInvalidDataNode = "The name node sent an invalid data node address";

// The value at the keys in turn; none when a level is missing or not an object. (A parameter
// pack, not an initializer list: g++ 12 cannot keep the list's array in a coroutine frame.)
template <class... Keys>
const json* find_path(const json& root, const Keys&... keys) {
  const json* at = &root;
  const auto step = [&](std::string_view key) {
    if (at == nullptr || !at->is_object()) {
      at = nullptr;
      return;
    }
    const auto found = at->find(key);
    at = found == at->end() ? nullptr : &*found;
  };
  (step(keys), ...);
  return at;
}

// One query pair (built without a braced list, which g++ 12 mishandles in coroutines).
QueryPairs one_pair(std::string name, std::string value) {
  QueryPairs out;
  out.emplace_back(std::move(name), std::move(value));
  return out;
}

std::optional<std::int64_t> json_int64(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string hdfs_path_text(const std::vector<std::string>& segments,
                           std::optional<std::string_view> name) {
  std::string text;
  for (const auto& segment : segments) text += "/" + segment;
  if (name) text += "/" + std::string(*name);
  return text.empty() ? "/" : text;
}

std::string hdfs_form_encode(const QueryPairs& pairs) { return form_urlencode(pairs); }

std::optional<DirEntry> hdfs_parse_file_status(const json& status) {
  if (!status.is_object()) return std::nullopt;
  const json* suffix = find_path(status, "pathSuffix");
  if (suffix == nullptr || !suffix->is_string() || suffix->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  DirEntry entry;
  entry.name = suffix->get<std::string>();
  const json* type = find_path(status, "type");
  entry.is_dir = type != nullptr && *type == "DIRECTORY";
  if (!entry.is_dir) {
    if (const json* length = find_path(status, "length")) entry.size = cloud_json_size(*length);
  }
  if (auto millis = json_int64(find_path(status, "modificationTime"))) {
    entry.mtime = cloud_time_from_epoch_millis(*millis);
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
  }
  if (const json* permission = find_path(status, "permission");
      permission != nullptr && permission->is_string()) {
    entry.permissions = (entry.is_dir ? "d" : "-") + permission->get<std::string>();
  }
  const auto text_of = [&](std::string_view key) {
    const json* value = find_path(status, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  entry.owner =
      std::string(core::trim_unicode_whitespace(text_of("owner") + " " + text_of("group")));
  return entry;
}

std::optional<HttpRequest> HdfsBackend::request(std::string_view method, std::string_view path,
                                                std::string_view op,
                                                const QueryPairs& extra) const {
  const HttpClientPtr& client = http_client();
  if (!client || !base_url_) return std::nullopt;
  std::string url = *base_url_ + "webhdfs/v1/";
  const auto segments = hdfs_path_segments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) url += '/';
    url += segments[i];
  }
  QueryPairs pairs = one_pair("op", std::string(op));
  if (!user_.empty()) pairs.emplace_back("user.name", user_);
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  HttpRequest out = client->request(std::string(method), url + "?" + hdfs_form_encode(pairs));
  if (!password_.empty()) out.basic_auth(user_, password_);
  return out;
}

// The name node's address and the Hadoop user; nothing is sent.
Task<CommandResult> HdfsBackend::configure(const CommandContext& ctx) {
  user_.clear();
  password_.clear();
  base_url_.reset();
  batch_unsupported_ = false;
  core::Server with_port = site();
  if (with_port.port == 0) with_port.port = kDefaultPort;
  auto base = cloud_announce_base_url(ctx, with_port, "http");
  if (!base) co_return CommandResult::FailedFinal;
  base_url_ = std::move(*base);
  if (credentials().logon_type != core::LogonType::Anonymous) {
    user_ = std::string(core::trim_unicode_whitespace(credentials().user));
    password_ = credentials().password;
  }
  co_return CommandResult::Ok;
}

// The status of the root proves the address and the user.
Task<CommandResult> HdfsBackend::sign_in(const CommandContext& ctx) {
  auto root_status = request("GET", "/", "GETFILESTATUS");
  auto reply = co_await cloud_send_request(ctx, std::move(*root_status));
  if (!reply) co_return reply.error();
  if (reply->status() == 401 || reply->status() == 403) {
    cloud_log_error(ctx,
                    "The name node refused the sign-in. Check the user name (and password, "
                    "behind a gateway).");
    co_return CommandResult::FailedFinal;
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  auto status = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!status) co_return status.error();
  const json* found = find_path(*status, "FileStatus");
  if (found == nullptr || found->is_null()) {
    cloud_log_error(ctx,
                    "This doesn't look like a WebHDFS server. Check the address and HTTP port "
                    "(9870 on Hadoop 3).");
    co_return CommandResult::FailedFinal;
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<DirEntry>>> HdfsBackend::list_folder(const CommandContext& ctx,
                                                                  const core::ServerPath& folder) {
  const std::string folder_path = hdfs_path_text(folder.segments);
  std::vector<DirEntry> entries;
  const auto append = [&](const json* statuses) {
    if (statuses == nullptr || !statuses->is_array()) return;
    for (const auto& status : *statuses) {
      if (auto entry = hdfs_parse_file_status(status)) entries.push_back(std::move(*entry));
    }
  };
  // A server that lists in batches is walked as any paged listing; one that refuses the first
  // batch (400) lists the folder whole.
  auto batch = [&](const std::optional<std::string>& cursor) -> Task<CloudResult<PageStep>> {
    QueryPairs extra;
    if (cursor) extra.emplace_back("startAfter", *cursor);
    auto get = request("GET", folder_path, "LISTSTATUS_BATCH", extra);
    if (!get) co_return std::unexpected(CommandResult::NotConnected);
    auto reply = co_await cloud_send_request(ctx, std::move(*get));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status() == 400 && !cursor) {
      batch_unsupported_ = true;
      co_return PageStep{};
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return std::unexpected(checked.error());
    auto page = co_await cloud_parse_json_reply(std::move(*checked), ctx);
    if (!page) co_return std::unexpected(page.error());
    const json* statuses =
        find_path(*page, "DirectoryListing", "partialListing", "FileStatuses", "FileStatus");
    append(statuses);
    PageStep step;
    if (statuses != nullptr && statuses->is_array()) step.items = statuses->size();
    const auto remaining = json_int64(find_path(*page, "DirectoryListing", "remainingEntries"));
    if (!remaining || *remaining <= 0) co_return step;
    // The next batch starts after the last name of this one; an empty batch that says more
    // remain points on from where it started, and fails.
    step.next = cursor.value_or("");
    if (step.items > 0) {
      const json* last = find_path(statuses->back(), "pathSuffix");
      if (last == nullptr || !last->is_string() || last->get_ref<const std::string&>().empty()) {
        co_return std::unexpected(cloud_listing_without_marker(ctx));
      }
      step.next = last->get<std::string>();
    }
    co_return step;
  };
  if (!batch_unsupported_) {
    auto walked = co_await cloud_walk_pages(ctx, batch);
    if (!walked) co_return std::unexpected(walked.error());
  }
  if (batch_unsupported_) {
    auto get = request("GET", folder_path, "LISTSTATUS");
    if (!get) co_return std::unexpected(CommandResult::NotConnected);
    auto reply = co_await cloud_send_checked(ctx, std::move(*get));
    if (!reply) co_return std::unexpected(reply.error());
    auto whole = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!whole) co_return std::unexpected(whole.error());
    append(find_path(*whole, "FileStatuses", "FileStatus"));
  }
  co_return entries;
}

bool HdfsBackend::data_node_usable(const std::string& url) const {
  const auto origin = url_origin(url);
  const auto base = base_url_ ? url_origin(*base_url_) : std::nullopt;
  // A data node reached in clear from an encrypted name node would see the file in clear.
  return origin && (origin->scheme == "https" ||
                    (origin->scheme == "http" && base && base->scheme == "http"));
}

Task<CloudResult<HdfsBackend::DataNode>> HdfsBackend::resolve_data_node(const CommandContext& ctx,
                                                                        HttpReply reply) const {
  if (reply.status() >= 300 && reply.status() <= 399) {
    if (!base_url_) co_return std::unexpected(CommandResult::NotConnected);
    const std::string location = cloud_visible_header(reply, "Location");
    auto target = location.empty() ? std::nullopt : cloud_resolve_url(*base_url_, location);
    if (!target || !data_node_usable(*target)) {
      cloud_log_error(ctx, std::string(kInvalidDataNode));
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return DataNode(std::move(*target));
  }
  auto checked = co_await cloud_check_status(std::move(reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return DataNode(std::move(*checked));
}

Task<CloudResult<HttpReply>> HdfsBackend::open_at(const CommandContext& ctx,
                                                  const std::string& path, std::uint64_t offset) {
  auto open = request("GET", path, "OPEN", one_pair("offset", std::to_string(offset)));
  if (!open) co_return std::unexpected(CommandResult::NotConnected);
  auto reply = co_await cloud_send_request(ctx, std::move(*open));
  if (!reply) co_return std::unexpected(reply.error());
  auto node = co_await resolve_data_node(ctx, std::move(*reply));
  if (!node) co_return std::unexpected(node.error());
  if (auto* direct = std::get_if<HttpReply>(&*node)) co_return std::move(*direct);
  HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  // The data node gets the URL the name node made, and no sign-in of the site.
  co_return co_await cloud_send_checked(ctx, client->get(std::get<std::string>(*node)));
}

// The server's time is asked for first, so that the local end sets it as it puts the file in
// place; OPEN takes the offset itself and its body runs from there to the end of the file.
Task<CommandResult> HdfsBackend::prepare_download(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  CloudDownload& download) {
  const std::string path = hdfs_path_text(request.remote_dir.segments, request.remote_name);
  if (request.settings.preserve_times) {
    auto stat = this->request("GET", path, "GETFILESTATUS");
    if (!stat) co_return CommandResult::NotConnected;
    auto checked = co_await cloud_send_checked(ctx, std::move(*stat));
    if (!checked) co_return checked.error();
    auto body = co_await cloud_read_body(std::move(*checked), ctx);
    if (!body) co_return body.error();
    const json parsed = cloud_json_or_null(*body);
    const auto millis = json_int64(find_path(parsed, "FileStatus", "modificationTime"));
    if (millis && *millis >= 0) download.time = cloud_time_from_epoch_millis(*millis);
  }
  download.offset_in_request = true;
  download.send = [this, path](const CommandContext& ctx,
                               std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    co_return co_await open_at(ctx, path, from);
  };
  co_return CommandResult::Ok;
}

// CREATE on the name node, the data to the data node it names, then the time (SETTIMES).
Task<CommandResult> HdfsBackend::send_file(const CommandContext& ctx,
                                           const TransferRequest& request,
                                           const LocalFileMetadata& local) {
  const std::string path = hdfs_path_text(request.remote_dir.segments, request.remote_name);
  auto create = this->request("PUT", path, "CREATE", one_pair("overwrite", "true"));
  if (!create) co_return CommandResult::NotConnected;
  create->body(std::string_view());
  auto reply = co_await cloud_send_request(ctx, std::move(*create));
  if (!reply) co_return reply.error();
  auto node = co_await resolve_data_node(ctx, std::move(*reply));
  if (!node) co_return node.error();
  std::string target;
  if (auto* direct = std::get_if<HttpReply>(&*node)) {
    auto answer = co_await cloud_parse_json_reply(std::move(*direct), ctx);
    if (!answer) co_return answer.error();
    const json* location = find_path(*answer, "Location");
    const auto origin = location != nullptr && location->is_string()
                            ? url_origin(location->get<std::string>())
                            : std::nullopt;
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
      cloud_log_error(ctx, "The name node didn't say where to send the file");
      co_return CommandResult::Failed;
    }
    target = location->get<std::string>();
    if (!data_node_usable(target)) {
      cloud_log_error(ctx, std::string(kInvalidDataNode));
      co_return CommandResult::Failed;
    }
  } else {
    target = std::get<std::string>(*node);
  }
  HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  auto put = co_await cloud_file_range_request(ctx, client, "PUT", std::move(target),
                                               local.path.string(), 0, local.size);
  if (!put) co_return put.error();
  auto stored = co_await cloud_send_checked(ctx, std::move(*put));
  if (!stored) co_return stored.error();
  if (!request.settings.preserve_times || !local.modified) co_return CommandResult::Ok;
  // A time before 1970 is not sent.
  const std::int64_t millis =
      std::chrono::floor<std::chrono::milliseconds>(local.modified->time_since_epoch()).count();
  if (millis < 0) co_return CommandResult::Ok;
  auto times =
      this->request("PUT", path, "SETTIMES", one_pair("modificationtime", std::to_string(millis)));
  if (!times) co_return CommandResult::NotConnected;
  auto set = co_await cloud_send_checked(ctx, std::move(*times));
  co_return set ? CommandResult::Ok : set.error();
}

// GETFILESTATUS: 404 for nothing there.
Task<CloudResult<PathKind>> HdfsBackend::stat_path(const CommandContext& ctx,
                                                   const std::vector<std::string>& path) {
  auto probe = request("GET", hdfs_path_text(path), "GETFILESTATUS");
  if (!probe) co_return std::unexpected(CommandResult::NotConnected);
  auto found = co_await cloud_send_request(ctx, std::move(*probe));
  if (!found) co_return std::unexpected(found.error());
  if (found->status() == 404) co_return PathKind::None;
  auto checked = co_await cloud_check_status(std::move(*found), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  auto status = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!status) co_return std::unexpected(status.error());
  const json* type = find_path(*status, "FileStatus", "type");
  co_return type != nullptr&&* type == "DIRECTORY" ? PathKind::Folder : PathKind::File;
}

Task<CommandResult> HdfsBackend::bool_request(const CommandContext& ctx, std::string_view method,
                                              const std::string& path, std::string_view op,
                                              const QueryPairs& extra, std::string failure) {
  auto call = request(method, path, op, extra);
  if (!call) co_return CommandResult::NotConnected;
  auto reply = co_await cloud_send_checked(ctx, std::move(*call));
  if (!reply) co_return reply.error();
  auto answer = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!answer) co_return answer.error();
  const json* value = find_path(*answer, "boolean");
  if (value != nullptr && *value == true) co_return CommandResult::Ok;
  cloud_log_error(ctx, std::move(failure));
  co_return CommandResult::Failed;
}

// MKDIRS, which makes the folders missing above the path too.
Task<CloudResult<std::string>> HdfsBackend::make_folder(const CommandContext& ctx,
                                                        const std::vector<std::string>& path,
                                                        const CachedItem&) {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = path;
  const CommandResult made = co_await bool_request(
      ctx, "PUT", hdfs_path_text(path), "MKDIRS", {},
      fmt::format("Could not create folder {}", core::server_path_display(folder)));
  if (made != CommandResult::Ok) co_return std::unexpected(made);
  co_return std::string();
}

Task<CommandResult> HdfsBackend::remove_folder(const CommandContext& ctx,
                                               const core::ServerPath& folder) {
  co_return co_await bool_request(
      ctx, "DELETE", hdfs_path_text(folder.segments), "DELETE", one_pair("recursive", "false"),
      fmt::format("Folder {} not found", core::server_path_display(folder)));
}

Task<CommandResult> HdfsBackend::delete_file(const CommandContext& ctx,
                                             const core::ServerPath& directory,
                                             const std::string& name) {
  co_return co_await bool_request(
      ctx, "DELETE", hdfs_path_text(directory.segments, name), "DELETE",
      one_pair("recursive", "false"),
      fmt::format("File {} not found", core::server_path_format_file(directory, name)));
}

Task<CommandResult> HdfsBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                      std::string_view from_name, const core::ServerPath& to_dir,
                                      std::string_view to_name) {
  co_return co_await bool_request(
      ctx, "PUT", hdfs_path_text(from_dir.segments, from_name), "RENAME",
      one_pair("destination", hdfs_path_text(to_dir.segments, to_name)),
      fmt::format("Could not rename {} to {}. Check that it exists and the new name isn't taken.",
                  core::server_path_format_file(from_dir, from_name),
                  core::server_path_format_file(to_dir, to_name)));
}

Task<CommandResult> HdfsBackend::run_chmod(const CommandContext& ctx,
                                           const core::ServerPath& directory, std::string_view name,
                                           std::string_view permissions) {
  const std::string_view mode = core::trim_unicode_whitespace(permissions);
  if (mode.empty() || mode.size() > 4 || mode.find_first_not_of("01234567") != std::string::npos) {
    cloud_log_error(ctx, "Enter the permissions as an octal number such as 755");
    co_return CommandResult::Failed;
  }
  const std::string shown = core::server_path_format_file(directory, name);
  send_log(ctx, LogKind::Status, fmt::format("Setting permissions of {} to {}", shown, mode));
  auto call = request("PUT", hdfs_path_text(directory.segments, name), "SETPERMISSION",
                      one_pair("permission", std::string(mode)));
  if (!call) co_return CommandResult::NotConnected;
  auto reply = co_await cloud_send_checked(ctx, std::move(*call));
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::hdfs
