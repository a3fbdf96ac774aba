// pCloud transfers: downloads from the content host a file link names (resumed by range),
// uploads to the uploadfile method, streamed, or as an empty multipart form for an empty file.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::pcloud {

// The file's link on a content host; the link is the authorisation.
Task<CommandResult> PCloudBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  const std::vector<QueryPair> query = {
      {"path", pcloud_path_text(request.remote_dir.segments, request.remote_name)},
      {"forcedownload", "1"}};
  auto link = co_await api_call(ctx, "GET", "getfilelink", query);
  if (!link) co_return fail(link.error());
  std::string host;
  if (const json* hosts = json_member(*link, "hosts"); hosts && hosts->is_array()) {
    for (const auto& item : *hosts) {
      if (item.is_string()) {
        host = item.get<std::string>();
        break;
      }
    }
  }
  const auto url = pcloud_download_url(api_base(), host,
                                       json_text_member(*link, "path").value_or(""), hosts_.domain);
  if (!url) {
    cloud_log_error(ctx, "pCloud returned a download link Quillon doesn't trust.");
    co_return CommandResult::Failed;
  }
  if (!download.size) download.size = cloud_json_size_member(*link, "size");
  // The link is the authorisation: no token goes to the content host.
  co_return link_download(download, *url);
}

// uploadfile: the file streamed, or an empty form for an empty file.
Task<CommandResult> PCloudBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  if (auto made = co_await make_upload_folder(ctx, request); made != CommandResult::Ok) {
    co_return made;
  }
  const std::uint64_t size = local.size;
  const std::string url =
      fmt::format("{}/uploadfile?{}", api_base(),
                  join_query_pairs(pcloud_upload_query(request.remote_dir.segments,
                                                       request.remote_name, local.modified)));

  RequestBuilder build;
  if (size > 0) {
    build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return co_await cloud_file_range_request(ctx, client, "PUT", url, request.local_path, 0,
                                                  size);
    };
  } else {
    // An empty file goes as a form whose one part is empty.
    std::string name = request.remote_name;
    for (char& c : name) {
      if (c == '"' || c == '\r' || c == '\n') c = '_';
    }
    const MultipartBody form =
        build_multipart({}, MultipartFile{"content", name}, MultipartNames::Strip);
    build = [&url, form](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      Bytes body = form.head;
      body.insert(body.end(), form.tail.begin(), form.tail.end());
      co_return client->post(url).body(std::move(body), form.content_type);
    };
  }
  auto reply = co_await send_authorized_checked(ctx, build);
  if (!reply) co_return reply.error();
  auto value = co_await cloud_parse_json_reply(std::move(*reply), ctx);
  if (!value) co_return value.error();
  if (const auto result = pcloud_check_reply(ctx, *value)) co_return fail(PCloudError{*result});
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::pcloud
