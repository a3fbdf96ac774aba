// Files.com transfers. A download reads the file's record for its link and size, then fetches
// the link (without the sign-in, which never leaves the API) through the one download entry,
// resumed by range. An upload begins at the API, which describes the parts: each is read into
// a record before anything is sent, then sent straight to its link with its own headers, more
// descriptors asked for when they run out, and the upload finished with the parts' ETags and
// the file's time. The service keeps the old file until the upload is finished.
#include <fmt/format.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::filescom {

// The file's record for its link and size; the link gets no sign-in.
Task<CommandResult> FilesComBackend::prepare_download(const CommandContext& ctx,
                                                      const TransferRequest& request,
                                                      CloudDownload& download) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto where = api_path(ctx, request.remote_dir.segments, request.remote_name);
  if (!where) co_return where.error();
  auto record = co_await filescom_send_json(ctx, "GET", "files/" + *where);
  if (!record) co_return record.error();
  if (json_text_member(*record, "type") == "directory") {
    cloud_log_error(ctx, fmt::format("{} is a folder.", shown));
    co_return CommandResult::Failed;
  }
  const std::string link = json_text_member(*record, "download_uri").value_or("");
  if (!cloud_link_trusted(base_, link)) {
    cloud_log_error(ctx, "Files.com returned no usable download link for this file.");
    co_return CommandResult::Failed;
  }
  if (auto size = cloud_json_size_member(*record, "size")) download.size = size;
  co_return link_download(download, link);
}

// Begun at the API, the parts sent to the links it describes, then finished with their ETags
// and the file's time.
Task<CommandResult> FilesComBackend::send_file(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  auto where = api_path(ctx, request.remote_dir.segments, request.remote_name);
  if (!where) co_return where.error();
  const std::string begin_path = "file_actions/begin_upload/" + *where;

  const json begin_body{{"mkdir_parents", true}, {"size", size}};
  auto begun = co_await filescom_send_json(ctx, "POST", begin_path, &begin_body);
  if (!begun) co_return begun.error();
  const json* head = begun->is_array() ? (begun->empty() ? nullptr : &begun->front()) : &*begun;
  const auto reference = head ? json_text_member(*head, "ref") : std::nullopt;
  if (!reference) {
    cloud_log_error(ctx, "Files.com didn't start the upload.");
    co_return CommandResult::Failed;
  }
  const std::string ref = *reference;
  const std::vector<FilesComPart> first = filescom_read_parts(*begun);
  std::deque<FilesComPart> queue(first.begin(), first.end());

  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  auto progress = cloud_start_upload_progress(ctx, size);
  json etags = json::array();
  std::uint64_t offset = 0;
  std::uint64_t counter = 1;
  do {
    if (queue.empty()) {
      const json more_body{{"part", counter}, {"ref", ref}};
      auto more = co_await filescom_send_json(ctx, "POST", begin_path, &more_body);
      if (!more) co_return more.error();
      const std::vector<FilesComPart> parts = filescom_read_parts(*more);
      if (parts.empty()) {
        cloud_log_error(ctx, "Files.com didn't return the next upload part.");
        co_return CommandResult::Failed;
      }
      queue.assign(parts.begin(), parts.end());
    }
    const FilesComPart part = std::move(queue.front());
    queue.pop_front();
    if (!cloud_link_trusted(base_, part.upload_uri)) {
      cloud_log_error(ctx, "Files.com returned no usable upload link.");
      co_return CommandResult::Failed;
    }
    const std::uint64_t remaining = size - offset;
    const std::uint64_t length =
        part.part_size && *part.part_size > 0 ? std::min(*part.part_size, remaining) : remaining;
    auto body = co_await cloud_open_upload_range(ctx, metadata.path, offset, length, progress);
    if (!body) co_return body.error();
    // The part goes to the link alone: no sign-in header, no "Accept".
    HttpRequest put = client->request(part.method, part.upload_uri);
    for (const auto& [name, value] : part.headers) put.header(name, value);
    put.body_stream(std::move(*body), length);
    auto sent = co_await cloud_send_checked(ctx, std::move(put));
    if (!sent) co_return sent.error();
    if (auto etag = sent->header("ETag"); etag && cloud_header_token(*etag)) {
      etags.push_back(filescom_etag_record(*etag, part.part_number.value_or(counter)));
    }
    offset += length;
    ++counter;
  } while (offset < size);

  json finish{
      {"action", "end"},
      {"provided_mtime", cloud_utc_seconds_text(metadata.modified.value_or(core::FileTime{}))},
      {"ref", ref}};
  if (!etags.empty()) finish["etags"] = std::move(etags);
  auto finished = co_await filescom_send_json(ctx, "POST", "files/" + *where, &finish);
  if (!finished) co_return finished.error();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::filescom
