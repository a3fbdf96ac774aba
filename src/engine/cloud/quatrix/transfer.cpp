// Quatrix transfers. A download finds the file's id and size, asks for a download link and
// fetches it through the one download entry, resumed by range. An upload opens an upload session
// for a new file through an upload link, sends the file in chunks of the site's chunk size with
// their Content-Range, and finalises it with the file's time, checking the size the service
// reports. A file of that name is never emptied first: the new one goes up under a temporary
// name and is moved over the old one once it is complete. A session that fails or is cancelled
// has its new file removed outside the cancel signal.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::quatrix {

Task<CommandResult> QuatrixBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& download) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  std::string path;
  for (const auto& segment : request.remote_dir.segments) path += segment + "/";
  path += request.remote_name;
  auto item = co_await quatrix_lookup_id(ctx, path);
  if (!item) co_return item.error();
  if (!*item || !(*item)->is_file()) {
    cloud_log_error(ctx, fmt::format("File not found: {}", shown));
    co_return CommandResult::Failed;
  }
  auto metadata = co_await quatrix_item_metadata(ctx, (*item)->id, false);
  if (!metadata) co_return metadata.error();
  if (auto size = cloud_json_size_member(*metadata, "size")) download.size = size;
  // The link is asked for only when bytes are wanted: a complete local copy needs none.
  auto link = std::make_shared<std::optional<std::string>>();
  download.send = [this, link, id = (*item)->id](
                      const CommandContext& c, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    if (!*link) {
      const json body{{"ids", json::array({id})}};
      auto reply = co_await quatrix_post_json(c, std::string("file/download-link"), body);
      if (!reply) co_return std::unexpected(reply.error());
      auto text = json_text_member(*reply, "id");
      if (!text || !quatrix_usable_key(*text)) {
        cloud_log_error(c, "Quatrix returned no usable download link.");
        co_return std::unexpected(CommandResult::Failed);
      }
      *link = std::move(*text);
    }
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const DownloadSender get =
        authorized_download(api_url(fmt::format("file/download/{}", **link)));
    co_return co_await get(c, from);
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> QuatrixBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& metadata) {
  // After the session's listing of the folder, an upload of a name it shows free asks nothing
  // before it is sent.
  const bool free = listing_shows_name_free(request);
  std::string folder;
  if (auto listed = free ? listed_folder_id(request.remote_dir) : std::nullopt) {
    folder = std::move(*listed);
  } else {
    auto looked =
        co_await quatrix_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
    if (!looked) co_return looked.error();
    folder = std::move(*looked);
  }
  CloudResult<std::optional<QuatrixItem>> existing;
  if (!free) {
    const std::optional<std::string> in = folder;
    existing = co_await quatrix_lookup_id(ctx, request.remote_name, in);
    if (!existing) co_return existing.error();
  }
  if (*existing && !(*existing)->is_file()) {
    cloud_log_error(ctx,
                    fmt::format("A folder called {} already exists here.", request.remote_name));
    co_return CommandResult::Failed;
  }
  if (!*existing) {
    auto sent = co_await quatrix_send_file(ctx, metadata, folder, request.remote_name);
    co_return sent ? CommandResult::Ok : sent.error();
  }
  const std::string temporary =
      fmt::format("{}.quillon-{}", request.remote_name, random_alnum_string(8));
  auto sent = co_await quatrix_send_file(ctx, metadata, folder, temporary);
  if (!sent) co_return sent.error();
  const QuatrixItem made{*sent, "F"};
  CloudResult<void> replaced = std::unexpected(CommandResult::Failed);
  if (!made.id.empty()) {
    replaced = co_await quatrix_move_one(ctx, made, folder, request.remote_name, true);
  }
  if (!replaced) {
    cloud_log_error(
        ctx, fmt::format("{} was not replaced; the new file is left as {}.",
                         core::server_path_format_file(request.remote_dir, request.remote_name),
                         core::server_path_format_file(request.remote_dir, temporary)));
    co_return replaced.error();
  }
  co_return CommandResult::Ok;
}

Task<CloudResult<std::string>> QuatrixBackend::quatrix_send_file(const CommandContext& ctx,
                                                                 const LocalFileMetadata& metadata,
                                                                 const std::string& folder_id,
                                                                 const std::string& name) {
  const std::uint64_t size = metadata.size;
  const json link_body{{"name", name}, {"parent_id", folder_id}, {"resolve", false}};
  auto link = co_await quatrix_post_json(ctx, "upload/link", link_body);
  if (!link) co_return std::unexpected(link.error());
  const auto key = json_text_member(*link, "upload_key");
  if (!key || !quatrix_usable_key(*key)) {
    cloud_log_error(ctx, "Quatrix didn't start the upload.");
    co_return std::unexpected(CommandResult::Failed);
  }
  const auto file_id = json_text_member(*link, "file_id");

  const auto executor = co_await boost::asio::this_coro::executor;
  // The new file goes again when the upload does not complete, whatever stopped it.
  auto fail = [&](CommandResult kind) -> CloudResult<std::string> {
    if (cancel_requested(ctx)) kind = CommandResult::Cancelled;
    if (file_id && http_client()) {
      const json body{{"delete_permanently", true}, {"ids", json::array({*file_id})}};
      HttpRequest remove = http_client()->post(api_url("file/delete"));
      remove.body(body.dump(), "application/json");
      authorize(remove);
      cloud_clean_up(ctx, executor, std::move(remove),
                     fmt::format("the unfinished upload {}", name));
    }
    return std::unexpected(kind);
  };

  auto progress = cloud_start_upload_progress(ctx, size);
  const std::string chunk_url = fmt::format("{}/upload/chunked/{}", base_url_, *key);
  const std::function<Task<CommandResult>(HttpReply)> report = [&ctx](HttpReply reply) {
    return cloud_status_failure(std::move(reply), ctx);
  };
  std::uint64_t number = 1;
  for (std::uint64_t offset = 0; offset < size; ++number) {
    const std::uint64_t length = std::min(size - offset, chunk_size_);
    const std::function<Task<CloudResult<HttpRequest>>()> build =
        [&, offset, length]() -> Task<CloudResult<HttpRequest>> {
      const HttpClientPtr& client = http_client();
      if (!client) co_return std::unexpected(CommandResult::NotConnected);
      auto body = co_await cloud_open_upload_range(ctx, metadata.path, offset, length, progress);
      if (!body) co_return std::unexpected(body.error());
      HttpRequest post = client->post(chunk_url);
      authorize(post);
      post.header("Content-Range", quatrix_content_range(offset, length, size));
      post.body_stream(std::move(*body), length);
      co_return std::move(post);
    };
    auto sent = co_await cloud_send_part(ctx, number, build, report);
    if (!sent) co_return fail(sent.error());
    offset += length;
  }
  auto finalised = co_await quatrix_get(
      ctx, fmt::format("upload/finalize/{}?mtime={}", *key,
                       quatrix_mtime_text(metadata.modified.value_or(core::FileTime{}))));
  if (!finalised) co_return fail(finalised.error());
  const auto stored = cloud_json_size_member(*finalised, "size");
  if (stored != size) {
    cloud_log_error(ctx, fmt::format("The upload is incomplete: Quatrix has {} of {} bytes.",
                                     stored.value_or(0), size));
    co_return fail(CommandResult::Failed);
  }
  co_return file_id.value_or("");
}

}  // namespace quillon::engine::cloud::quatrix
