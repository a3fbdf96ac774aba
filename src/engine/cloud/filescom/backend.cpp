// The Files.com backend's address, sign-in, requests and error replies, listings in cursor pages,
// and the folder and file operations, with deletions tried again while a folder empties and
// moves the service finishes later polled.
#include "engine/cloud/filescom/backend.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::filescom {

namespace {

constexpr std::string_view kApiPath = "/api/rest/v1";
constexpr std::string_view kDestinationExists = "processing-failure/destination-exists";
constexpr std::string_view kFolderNotEmpty = "processing-failure/folder-not-empty";
constexpr int kDeleteTries = 4;
constexpr int kMigrationPolls = 600;
constexpr std::chrono::milliseconds kMigrationWait{500};

bool kept_in_segment(unsigned char c) {
  if (c < 0x20 || c >= 0x7f) return false;
  return std::string_view(" \"#%/<>?\\`{}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Headers a part request sets itself, or that belong to the connection.
bool header_set_by_request(std::string_view name) {
  for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection",
                               "expect", "te", "upgrade", "keep-alive", "proxy-connection"}) {
    if (core::ascii_iequals(name, own)) return true;
  }
  return false;
}

bool token_text(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- Pure pieces -------------------------------------------------------------------------

std::string filescom_base_url(std::string_view host, std::uint16_t port) {
  const AddressParts parts = cloud_split_address(core::trim_unicode_whitespace(host));
  std::string_view rest = parts.rest;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string site(rest);
  if (site.empty()) {
    site = kDefaultHost;
  } else if (site.find_first_of(".:") == std::string::npos) {
    site = fmt::format("{}.{}", site, kAccountDomain);
  }
  if (parts.has_scheme) site = fmt::format("{}://{}", parts.scheme, site);
  return cloud_site_base_url(site, port) + std::string(kApiPath);
}

std::expected<std::string, std::string> filescom_api_url(const std::vector<std::string>& segments,
                                                         const std::optional<std::string>& name) {
  std::vector<std::string_view> parts(segments.begin(), segments.end());
  if (name) parts.push_back(*name);
  std::string out;
  for (const std::string_view part : parts) {
    if (part == "." || part == ".." || part.find_first_of("\t\n\r") != std::string_view::npos) {
      return std::unexpected(fmt::format("Files.com can't take the name {}.", quoted_name(part)));
    }
    if (!out.empty()) out += '/';
    for (unsigned char c : part) {
      if (kept_in_segment(c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

std::optional<std::string> filescom_next_cursor(const HttpHeaders& headers) {
  auto value = headers.get("x-files-cursor-next");
  if (!value) value = headers.get("x-files-cursor");
  if (!value || value->empty() || !cloud_header_token(*value)) return std::nullopt;
  return std::string(*value);
}

std::expected<FilesComPage, std::string> filescom_read_page(std::string& text) {
  enum Field { kName, kType, kSize, kProvidedTime, kTime };
  static constexpr std::string_view kFields[] = {"display_name", "type", "size", "provided_mtime",
                                                 "mtime"};
  auto read = cloud_read_json_records(text, "", kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<CloudListItem> items;
  FilesComPage page;
  page.skipped = cloud_take_records(*read, items, [](auto f) -> std::optional<CloudListItem> {
    const auto name = f[kName].as_text();
    if (!name) return std::nullopt;
    CloudListItem item;
    item.name = std::string(*name);
    item.is_dir = f[kType].as_text() == "directory";
    if (!item.is_dir) item.size = cloud_json_size(f[kSize]);
    auto time = f[kProvidedTime].as_text();
    if (!time) time = f[kTime].as_text();
    if (time) item.modified = parse_rfc3339(core::trim_unicode_whitespace(*time));
    return item;
  });
  page.entries = cloud_items_to_entries(std::move(items));
  return page;
}

std::vector<FilesComPart> filescom_read_parts(const json& reply) {
  std::vector<const json*> values;
  if (reply.is_array()) {
    for (const auto& value : reply) values.push_back(&value);
  } else {
    values.push_back(&reply);
  }
  std::vector<FilesComPart> out;
  for (const json* value : values) {
    if (!value->is_object()) continue;
    FilesComPart part;
    part.ref = json_text_member(*value, "ref");
    part.upload_uri = json_text_member(*value, "upload_uri").value_or("");
    const std::string method =
        core::ascii_upper(json_text_member(*value, "http_method").value_or(""));
    if (token_text(method)) part.method = method;
    part.part_size = json_count_member(*value, "partsize");
    part.part_number = json_count_member(*value, "part_number");
    if (const json* headers = json_member(*value, "headers"); headers && headers->is_object()) {
      for (const auto& [header, text] : headers->items()) {
        if (!text.is_string() || !token_text(header) || header_set_by_request(header)) continue;
        const auto& text_value = text.get_ref<const std::string&>();
        if (!cloud_header_token(text_value)) continue;
        part.headers.emplace_back(header, text_value);
      }
    }
    out.push_back(std::move(part));
  }
  return out;
}

json filescom_etag_record(std::string_view etag, std::uint64_t part) {
  while (etag.starts_with('"')) etag.remove_prefix(1);
  while (etag.ends_with('"')) etag.remove_suffix(1);
  return json{{"etag", etag}, {"part", std::to_string(part)}};
}

// --- Connecting --------------------------------------------------------------------------

Task<CommandResult> FilesComBackend::configure(const CommandContext& ctx) {
  base_ = filescom_base_url(site().host, site().port);
  header_name_.clear();
  header_value_.clear();
  cloud_log_opening(ctx, std::string_view(base_).substr(0, base_.size() - kApiPath.size()));
  co_return CommandResult::Ok;
}

void FilesComBackend::authorize(HttpRequest& request) const {
  if (!header_name_.empty()) request.sensitive_header(header_name_, header_value_);
}

Task<CommandResult> FilesComBackend::sign_in(const CommandContext& ctx) {
  std::string user(core::trim_unicode_whitespace(credentials().user));
  std::string password = credentials().password;
  const SecretQuestion question{.host = site().host};
  const CommandResult asked = co_await ask_secret(ctx, question, user, password);
  if (asked != CommandResult::Ok) co_return asked;
  if (password.empty()) {
    cloud_log_error(ctx,
                    "Enter your Files.com password, or an API key with the user name left empty.");
    co_return CommandResult::FailedFinal;
  }
  // A general failure of the sign-in's own requests means the sign-in is refused.
  auto refused = [](CommandResult kind) {
    return kind == CommandResult::Failed ? CommandResult::FailedFinal : kind;
  };
  if (user.empty()) {
    header_name_ = "X-FilesAPI-Key";
    header_value_ = std::string(core::trim_unicode_whitespace(password));
  } else {
    const json body{{"password", password}, {"username", user}};
    auto session = co_await filescom_send_json(ctx, "POST", "sessions", &body);
    if (!session) co_return refused(session.error());
    auto id = json_text_member(*session, "id");
    if (!id || id->empty()) {
      cloud_log_error(ctx, "Files.com didn't open a session.");
      co_return CommandResult::FailedFinal;
    }
    header_name_ = "X-FilesAPI-Auth";
    header_value_ = std::move(*id);
  }
  auto checked = co_await filescom_send(ctx, "GET", "folders/?per_page=1");
  if (!checked) co_return refused(checked.error().kind);
  send_log(ctx, LogKind::Status, "Signed in");
  co_return CommandResult::Ok;
}

// --- Requests ----------------------------------------------------------------------------

Task<std::expected<HttpReply, FilesComError>> FilesComBackend::filescom_send(
    const CommandContext& ctx, std::string method, std::string path, const json* body) {
  const std::string url = base_ + "/" + path;
  if (!boost::urls::parse_uri(url)) co_return std::unexpected(FilesComError{});
  if (!http_client()) co_return std::unexpected(FilesComError{"", CommandResult::NotConnected});
  const std::optional<std::string> text = body ? std::optional(body->dump()) : std::nullopt;
  auto reply = co_await send_authorized(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest request = client->request(method, url);
        request.header("Accept", "application/json");
        if (text) request.body(*text, "application/json");
        // The sign-in's body holds the password.
        if (path == "sessions") request.mark_secret();
        co_return std::move(request);
      });
  if (!reply) co_return std::unexpected(FilesComError{"", reply.error()});
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return std::move(*reply);
  auto read = co_await cloud_read_body(std::move(*reply), ctx);
  const std::string words = read ? std::move(*read) : std::string();
  FilesComError error;
  error.type = json_text_member(cloud_json_or_null(words), "type").value_or("");
  error.kind = cloud_status_kind(status);
  if (error.type != kDestinationExists) {
    cloud_log_service_error(ctx, "Files.com", status, words, {"error"});
  }
  co_return std::unexpected(std::move(error));
}

Task<CloudResult<json>> FilesComBackend::filescom_send_json(const CommandContext& ctx,
                                                            std::string method, std::string path,
                                                            const json* body) {
  auto reply = co_await filescom_send(ctx, std::move(method), std::move(path), body);
  if (!reply) co_return std::unexpected(reply.error().kind);
  co_return co_await cloud_parse_json_reply(std::move(*reply), ctx);
}

CloudResult<std::string> FilesComBackend::api_path(const CommandContext& ctx,
                                                   const std::vector<std::string>& segments,
                                                   const std::optional<std::string>& name) const {
  auto path = filescom_api_url(segments, name);
  if (!path) {
    cloud_log_error(ctx, std::move(path.error()));
    return std::unexpected(CommandResult::Failed);
  }
  return std::move(*path);
}

Task<CloudResult<void>> FilesComBackend::filescom_delete_path(const CommandContext& ctx,
                                                              const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    auto deleted = co_await filescom_send(ctx, "DELETE", "files/" + path);
    if (deleted) co_return CloudResult<void>{};
    if (deleted.error().type != kFolderNotEmpty || attempt + 1 == kDeleteTries) {
      co_return std::unexpected(deleted.error().kind);
    }
    if (!co_await cloud_wait(ctx, std::chrono::milliseconds(500) * (1 << attempt))) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
}

Task<CloudResult<void>> FilesComBackend::filescom_wait_migration(const CommandContext& ctx,
                                                                 std::uint64_t id) {
  for (int poll = 0; poll < kMigrationPolls; ++poll) {
    auto state = co_await filescom_send_json(ctx, "GET", fmt::format("file_migrations/{}", id));
    if (!state) co_return std::unexpected(state.error());
    const auto status = json_text_member(*state, "status");
    if (status == "completed") co_return CloudResult<void>{};
    if (status == "failed") {
      cloud_log_error(ctx, "Files.com couldn't finish the move.");
      co_return std::unexpected(CommandResult::Failed);
    }
    if (!co_await cloud_wait(ctx, kMigrationWait)) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
  }
  cloud_log_error(ctx, "Files.com is taking too long to finish the move.");
  co_return std::unexpected(CommandResult::Failed);
}

// --- Listings ----------------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> FilesComBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto where = api_path(ctx, folder.segments);
  if (!where) co_return std::unexpected(where.error());
  auto fetch = [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<DirEntry>>> {
    std::vector<QueryPair> query = {{"per_page", "1000"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    auto reply = co_await filescom_send(
        ctx, "GET", fmt::format("folders/{}?{}", *where, form_urlencode(query)));
    if (!reply) co_return std::unexpected(reply.error().kind);
    auto next = filescom_next_cursor(reply->headers());
    auto text = co_await cloud_read_body(std::move(*reply), ctx);
    if (!text) co_return std::unexpected(text.error());
    // The cursor came in the headers: the items are read while the next page is fetched.
    co_return cloud_page_read_later<DirEntry>(ctx, std::move(*text), std::move(next),
                                              filescom_read_page);
  };
  co_return co_await cloud_fetch_pages<DirEntry>(ctx, fetch);
}

// --- Folder and file operations ----------------------------------------------------------

Task<CloudResult<std::string>> FilesComBackend::make_folder(const CommandContext& ctx,
                                                            const std::vector<std::string>& path,
                                                            const CachedItem&) {
  auto where = api_path(ctx, path);
  if (!where) co_return std::unexpected(where.error());
  const json body{{"mkdir_parents", true}};
  auto made = co_await filescom_send(ctx, "POST", "folders/" + *where, &body);
  if (!made && made.error().type != kDestinationExists)
    co_return std::unexpected(made.error().kind);
  co_return std::string();
}

Task<CommandResult> FilesComBackend::delete_file(const CommandContext& ctx,
                                                 const core::ServerPath& directory,
                                                 const std::string& name) {
  auto where = api_path(ctx, directory.segments, name);
  if (!where) co_return where.error();
  auto deleted = co_await filescom_delete_path(ctx, *where);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> FilesComBackend::remove_folder(const CommandContext& ctx,
                                                   const core::ServerPath& folder) {
  auto where = api_path(ctx, folder.segments);
  if (!where) co_return where.error();
  auto deleted = co_await filescom_delete_path(ctx, *where);
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> FilesComBackend::move(const CommandContext& ctx,
                                          const core::ServerPath& from_dir,
                                          std::string_view from_name,
                                          const core::ServerPath& to_dir,
                                          std::string_view to_name) {
  auto source = api_path(ctx, from_dir.segments, std::string(from_name));
  if (!source) co_return source.error();
  // The destination travels as text: its names must be names the service can take as well.
  if (auto checked = api_path(ctx, to_dir.segments, std::string(to_name)); !checked) {
    co_return checked.error();
  }
  std::string destination;
  for (const auto& segment : to_dir.segments) destination += segment + "/";
  destination += to_name;
  const json body{{"destination", destination}};
  auto moved = co_await filescom_send(ctx, "POST", "file_actions/move/" + *source, &body);
  if (!moved) {
    // The service moves nothing onto an existing item.
    if (moved.error().type == kDestinationExists) {
      cloud_log_taken(ctx, core::server_path_format_file(to_dir, to_name));
    }
    co_return moved.error().kind;
  }
  auto reply = co_await cloud_parse_json_reply(std::move(*moved), ctx);
  if (!reply) co_return reply.error();
  const auto migration = json_count_member(*reply, "file_migration_id");
  if (!migration || *migration == 0) co_return CommandResult::Ok;
  auto finished = co_await filescom_wait_migration(ctx, *migration);
  co_return finished ? CommandResult::Ok : finished.error();
}

}  // namespace quillon::engine::cloud::filescom
