// Yandex Disk transfers: content moves to and from a link the interface hands out for each
// transfer, without the token; an upload then stores the local file's time.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/yandex/backend.hpp"

namespace quillon::engine::cloud::yandex {

// The download link of the path; the link is the authorisation, no token goes with it.
Task<CommandResult> YandexBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  const std::vector<QueryPair> query = {
      {"path", disk_path(request.remote_dir.segments, request.remote_name)}};
  auto link = co_await transfer_link(ctx, "/resources/download", query);
  if (!link) co_return link.error();
  co_return link_download(download, link->first);
}

// The upload link's PUT, the wait for its operation, then the file's time kept. The server
// gives no link into a folder that is not there (a 409): the folder is made then, where the
// request allows, and the link asked for again, so that an upload into a folder that is there
// asks nothing more.
Task<CommandResult> YandexBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::string where = disk_path(request.remote_dir.segments, request.remote_name);
  const std::vector<QueryPair> query = {{"path", where}, {"overwrite", "true"}};
  const std::string asked = yandex_api_url(endpoints().api_base, "/resources/upload", query);
  auto reply = co_await send(ctx, "GET", asked);
  if (reply && reply->status() == 409 && request.settings.make_remote_dir) {
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return made.error();
    reply = co_await send(ctx, "GET", asked);
  }
  if (!reply) co_return reply.error();
  auto link = co_await read_transfer_link(ctx, std::move(*reply));
  if (!link) co_return link.error();

  auto source = co_await cloud_open_upload_source(ctx, request.local_path, 0, local.size);
  if (!source) co_return source.error();
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  HttpRequest put = client->put(link->first);
  put.header("Content-Type", "application/octet-stream");
  put.body_stream(std::move(*source), local.size);
  auto sent = co_await cloud_send_checked(ctx, std::move(put));
  if (!sent) co_return sent.error();

  if (const auto operation = json_text_member(link->second, "operation_id");
      operation && !operation->empty()) {
    auto finished = co_await wait_operation(
        ctx, endpoints().api_base + "/operations/" + core::percent_encode_component(*operation));
    if (!finished) co_return finished.error();
  }

  const json body = {
      {"custom_properties",
       {{"rclone_modified", yandex_time_text(local.modified.value_or(core::FileTime{}))}}}};
  const std::vector<QueryPair> target = {{"path", where}};
  auto kept = co_await send_checked(
      ctx, "PATCH", yandex_api_url(endpoints().api_base, "/resources", target), body.dump());
  if (!kept) {
    if (kept.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
    send_log(ctx, LogKind::Status, "Could not keep the file's modified time");
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::yandex
