// Seafile transfers: the server hands out a one-time link per file, downloads stream from it
// (resuming by range), uploads post a multipart form that streams the file between its head
// and tail.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/seafile/backend.hpp"

namespace quillon::engine::cloud::seafile {

namespace {

std::vector<QueryPair> upload_fields(const std::string& inner_path) {
  std::vector<QueryPair> fields;
  fields.emplace_back("parent_dir", "/");
  fields.emplace_back("replace", "1");
  std::string folder = seafile_split_parent(inner_path).first;
  while (folder.starts_with('/')) folder.erase(0, 1);
  if (!folder.empty()) fields.emplace_back("relative_path", std::move(folder));
  return fields;
}

// The size the server reports for the first uploaded file; none when it reports none.
std::optional<std::uint64_t> uploaded_size(const json& reply) {
  if (!reply.is_array() || reply.empty() || !reply.front().is_object()) return std::nullopt;
  return cloud_json_size_member(reply.front(), "size");
}

// A transfer names a file inside a library; a path that names a library itself is refused.
bool names_a_file(const CommandContext& ctx, const SeafilePath& where) {
  if (where.inner != "/") return true;
  cloud_log_error(ctx, "Files can only be stored inside a library. Open a library first.");
  return false;
}

}  // namespace

Task<CommandResult> SeafileBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& download) {
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  const SeafilePath where = seafile_path(request.remote_dir.segments, request.remote_name);
  if (!names_a_file(ctx, where)) co_return CommandResult::Failed;
  auto id = co_await seafile_open_library(ctx, where.library);
  if (!id) co_return id.error().kind;
  std::vector<QueryPair> query;
  query.emplace_back("p", where.inner);
  auto reply = co_await seafile_send_checked(
      ctx, seafile_call("GET", fmt::format("api2/repos/{}/file/", *id), std::move(query)));
  if (!reply) {
    if (reply.error().status == 404) {
      cloud_log_error(ctx, fmt::format("File not found: {}", remote));
      co_return CommandResult::Failed;
    }
    co_return reply.error().kind;
  }
  auto parsed = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!parsed) co_return parsed.error();
  std::optional<std::string> link;
  if (parsed->is_string()) link = seafile_base_url(parsed->get<std::string>());
  if (!link) {
    cloud_log_error(ctx, "Seafile returned no usable download link.");
    co_return CommandResult::Failed;
  }
  // The link carries its own authorisation: no token goes with it.
  co_return link_download(download, *link);
}

Task<CommandResult> SeafileBackend::refuse_folder_at_target(const CommandContext& ctx,
                                                            const TransferRequest& request,
                                                            const LocalFileMetadata& local) {
  if (!names_a_file(ctx, seafile_path(request.remote_dir.segments, request.remote_name))) {
    co_return CommandResult::Failed;
  }
  co_return co_await CloudBackend::refuse_folder_at_target(ctx, request, local);
}

Task<CommandResult> SeafileBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const SeafilePath where = seafile_path(request.remote_dir.segments, request.remote_name);
  auto id = co_await seafile_open_library(ctx, where.library);
  if (!id) co_return id.error().kind;
  auto reply = co_await seafile_send_json(
      ctx, seafile_call("GET", fmt::format("api2/repos/{}/upload-link/", *id)));
  if (!reply) co_return reply.error().kind;
  std::optional<std::string> link;
  if (reply->is_string()) link = seafile_base_url(reply->get<std::string>());
  auto link_url = detail::parse_http_url(link.value_or(""));
  auto base_url = detail::parse_http_url(base_url_);
  if (!link || !link_url || !base_url) {
    cloud_log_error(ctx, "Seafile returned no usable upload link.");
    co_return CommandResult::Failed;
  }
  std::string address = link_url->text;
  address += address.find('?') == std::string::npos ? "?ret-json=1" : "&ret-json=1";

  MultipartBody form =
      build_multipart(upload_fields(where.inner), MultipartFile{"file", request.remote_name},
                      MultipartNames::Escape, "quillon-");
  const std::uint64_t length = form.head.size() + size + form.tail.size();
  const Bytes head(form.head.begin(), form.head.end());
  const Bytes tail(form.tail.begin(), form.tail.end());
  const bool same_server = link_url->same_origin(*base_url);
  // Each attempt streams the file from its start again.
  auto build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto source = co_await cloud_open_upload_file(head, tail, ctx, local.path, 0, size);
    if (!source) co_return std::unexpected(source.error());
    HttpRequest post = client->post(address);
    // The token goes only to the server it was issued by; an upload service elsewhere gets
    // the link alone, which carries its own authorisation.
    if (same_server) post.header("Authorization", "Token " + token_);
    post.header("Content-Type", form.content_type);
    post.body_stream(std::move(*source), length);
    co_return std::move(post);
  };
  auto uploaded = co_await seafile_send_json(ctx, build);
  if (!uploaded) co_return uploaded.error().kind;
  if (const auto kept = uploaded_size(*uploaded); kept && *kept != size) {
    cloud_log_error(ctx, "The upload is incomplete.");
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::seafile
