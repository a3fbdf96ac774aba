// Gofile transfers. A download fetches the file's link, with the token only when the link is
// on the service's own domain or the API's origin, resuming where the local copy ends. An
// upload posts the file as a form into its folder (made when missing) and deletes a file of
// that name only once the new one has its id, so a failed upload never loses the old one.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/form_upload.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::gofile {

Task<CommandResult> GofileBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  auto file = co_await file_record(ctx, request.remote_dir, request.remote_name);
  if (!file) co_return file.error();
  const auto link = usable_link(ctx, json_text_member(*file, "link"));
  if (!link) co_return CommandResult::Failed;
  if (!download.size) download.size = cloud_json_size_member(*file, "size");
  const bool with_token = url_may_carry_service_token(*link, hosts_.domain, api_base_);
  download.send =
      cloud_ranged_get([this, with_token, url = *link]() -> Task<CloudResult<HttpRequest>> {
        co_return link_get(url, with_token);
      });
  co_return CommandResult::Ok;
}

Task<CommandResult> GofileBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  auto folder = co_await folder_id(ctx, request.remote_dir, true);
  if (!folder) co_return folder.error();
  auto old = co_await find_file_record(ctx, *folder, request.remote_name);
  if (!old) co_return old.error();

  const auto modified =
      std::chrono::floor<std::chrono::seconds>(local.modified.value_or(cloud_now()));
  const MultipartBody form = build_multipart(
      {{"folderId", *folder}, {"modTime", std::to_string(modified.time_since_epoch().count())}},
      MultipartFile{"file", request.remote_name}, MultipartNames::Strip);
  const RequestBuilder post =
      cloud_form_upload(ctx, upload_url_, form, request.local_path, local.size);
  auto stored = co_await send(ctx, post);
  if (!stored) co_return stored.error();
  const auto id = json_text_member(*stored, "id");
  if (!id || id->empty()) {
    cloud_log_error(ctx, "Gofile didn't confirm the upload.");
    co_return CommandResult::Failed;
  }
  if (*old) {
    if (auto old_id = json_text_member(**old, "id")) {
      auto gone = co_await delete_content(ctx, *old_id);
      if (!gone) co_return gone.error();
    }
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::gofile
