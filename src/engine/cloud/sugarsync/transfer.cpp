// SugarSync transfers. A file's content lives at its reference followed by "/data". A download
// finds the entry in its folder and fetches the content through the one download entry, resumed
// with a "range" header. An upload reuses the entry of the same name or creates one, then sends
// the whole file in one PUT; an entry this upload created is removed again when the content
// does not arrive, outside the cancel.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::sugarsync {

Task<CommandResult> SugarSyncBackend::prepare_download(const CommandContext& ctx,
                                                       const TransferRequest& request,
                                                       CloudDownload& download) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto found = co_await sugarsync_find_entry(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return found.error();
  if (!found->entry || found->entry->is_dir) {
    cloud_log_error(ctx, fmt::format("{} doesn't exist.", shown));
    co_return CommandResult::Failed;
  }
  if (!download.size) download.size = found->entry->size;
  download.send = [this, data = found->entry->ref + "/data"](
                      const CommandContext& c, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    Header range;
    if (from > 0) range.emplace("range", fmt::format("bytes={}-", from));
    co_return co_await sugarsync_send(c, "GET", data, std::nullopt, std::move(range));
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> SugarSyncBackend::send_file(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  if (request.settings.make_remote_dir && !request.remote_dir.segments.empty()) {
    auto folder = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!folder) co_return folder.error();
  }
  CloudResult<Found> found;
  if (listing_shows_name_free(request)) {
    auto ref = co_await folder_id(ctx, request.remote_dir);
    if (!ref) co_return ref.error();
    found = Found{std::move(*ref), std::nullopt};
  } else {
    found = co_await sugarsync_find_entry(ctx, request.remote_dir, request.remote_name);
    if (!found) co_return found.error();
  }
  if (found->entry && found->entry->is_dir) {
    cloud_log_error(
        ctx, fmt::format("{} is a folder.",
                         core::server_path_format_file(request.remote_dir, request.remote_name)));
    co_return CommandResult::Failed;
  }
  std::string ref;
  bool created = false;
  if (found->entry) {
    ref = found->entry->ref;
  } else {
    const std::string body = sugarsync_xml_body(
        fmt::format("<file><displayName>{}</displayName><mediaType>application/octet-stream"
                    "</mediaType></file>",
                    sugarsync_xml_escape(request.remote_name)));
    auto made = co_await sugarsync_request(ctx, "POST", found->folder_ref, body);
    if (!made) co_return made.error();
    auto location = sugarsync_location(*made);
    if (!location) {
      cloud_log_error(ctx, "SugarSync returned no address for the new file.");
      co_return CommandResult::Failed;
    }
    ref = std::move(*location);
    created = true;
  }

  // From here on an entry this upload made is removed again when its content does not arrive.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto fail = [&](CommandResult kind) -> CommandResult {
    if (cancel_requested(ctx)) kind = CommandResult::Cancelled;
    const HttpClientPtr& client = http_client();
    if (created && client && sugarsync_same_server(base_url_, ref)) {
      HttpRequest remove = client->request("DELETE", ref);
      remove.sensitive_header("Authorization", access_token_);
      cloud_clean_up(ctx, executor, std::move(remove),
                     fmt::format("the unfinished upload {}", request.remote_name));
    }
    return kind;
  };
  const std::string data = ref + "/data";
  if (!sugarsync_same_server(base_url_, data)) {
    cloud_log_error(ctx, "SugarSync returned a link to another server; Quillon won't follow it.");
    co_return CommandResult::Failed;
  }
  if (auto token = co_await sugarsync_ensure_access_token(ctx); !token) {
    co_return fail(token.error());
  }
  // Each attempt opens the file anew: a 401 renews the access token and sends it again.
  auto sent = co_await send_authorized_checked(
      ctx,
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        co_return co_await cloud_file_range_request(ctx, client, "PUT", data, metadata.path, 0,
                                                    size);
      },
      sugarsync_classify);
  if (!sent) co_return fail(sent.error());
  forget_below(path_components_with_child(request.remote_dir.segments, request.remote_name));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::sugarsync
