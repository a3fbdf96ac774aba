// OpenDrive transfers. A download fetches the file by its id with the session id in the query,
// resumed by range. An upload creates the file (or reuses one of the same name), opens an
// upload session, sends the file in chunks as multipart forms, each checked against what the
// service says it stored, closes the session and keeps the file's time. A file created for an
// upload that then fails is removed again.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/percent.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::opendrive {

// Moves file contents in both directions by file id. A download is only prepared here: the name is
// resolved once and a send function is left in download, to be called with a start offset. An
// upload runs in a fixed order: settle the file id, open the upload, send the chunks, close it,
// then set the time. The file id and the temporary location from the opening reply tie these
// requests together, and a failure before or at the close skips the remaining steps and leads to
// the clean-up.
Task<CommandResult> OpenDriveBackend::prepare_download(const CommandContext& ctx,
                                                       const TransferRequest& request,
                                                       CloudDownload& download) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto found = co_await find_item(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return found.error();
  if (!found->item || found->item->is_dir) {
    cloud_log_error(ctx, fmt::format("{} doesn't exist.", shown));
    co_return CommandResult::Failed;
  }
  const std::string id = core::percent_encode_component(found->item->id);
  // A size that is already known is kept; the listing's size only fills the gap.
  if (!download.size) download.size = found->item->size;
  // The function is stored in download and runs after this coroutine has returned, so it holds its
  // own copy of id. It also holds this, so the backend must outlive it.
  download.send = [this, id](const CommandContext& ctx,
                             std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      const std::string path = "/download/file.json/" + id + "?session_id=";
      // session_id_ is read while the request is being built, so an attempt after a renewed
      // sign-in carries the new id.
      HttpRequest get = client->get(base_url_ + path + core::percent_encode_component(session_id_));
      get.mark_secret();
      // A start at 0 sends no Range and asks for the whole file. A start at 1048576 sends
      // "bytes=1048576-", everything from that byte on.
      if (from > 0) get.header("Range", fmt::format("bytes={}-", from));
      co_return std::move(get);
    };
    // The reply is handed back without a status check here, unlike in opendrive_call, so the
    // caller of send sees the status itself.
    co_return co_await send_authorized(ctx, build);
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> OpenDriveBackend::send_file(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const LocalFileMetadata& metadata) {
  const std::string& name = request.remote_name;
  if (name.size() > kMaxNameBytes) {
    cloud_log_error(ctx, "This file name is too long for OpenDrive (255 bytes at most).");
    co_return CommandResult::FailedFinal;
  }
  const std::uint64_t size = metadata.size;
  auto folder =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!folder) co_return folder.error();
  // This starts as a success holding no item. When the listing already shows the name to be free,
  // the search is skipped and that start value reads as "no such file".
  std::expected<std::optional<CloudListItem>, std::string> existing;
  if (!listing_shows_name_free(request)) {
    auto items = co_await list_folder(ctx, *folder);
    if (!items) co_return items.error();
    // Folders are removed before the match, so a folder's id can't be taken for the file to write
    // into.
    std::erase_if(*items, [](const CloudListItem& i) { return i.is_dir; });
    existing = opendrive_find_by_name(*items, name);
    if (!existing) {
      cloud_log_error(ctx, std::move(existing.error()));
      co_return CommandResult::Failed;
    }
  }

  // A file of that name is written in place; otherwise one is made for the upload.
  std::string file_id;
  // Remembered for the failure path: a file that was there before the upload must not be deleted
  // when the upload fails.
  const bool created = !*existing;
  if (*existing) {
    file_id = (*existing)->id;
  } else {
    const json body{{"file_name", name}, {"folder_id", *folder}, {"session_id", ""}};
    auto made = co_await opendrive_call_json(ctx, "POST", "/upload/create_file.json", body);
    if (!made) co_return made.error();
    auto id = cloud_new_item_id(ctx, json_text_member(*made, "FileId"),
                                "OpenDrive returned no ID for the new file.");
    if (!id) co_return CommandResult::Failed;
    file_id = std::move(*id);
  }
  // The size is declared at the opening and again at the close, and send_chunks covers exactly
  // that many bytes. A file of 0 bytes is opened and closed with no chunk between.
  const json opening{{"file_id", file_id}, {"file_size", size}, {"session_id", ""}};
  auto opened = co_await opendrive_call_json(ctx, "POST", "/upload/open_file_upload.json", opening);
  // sent carries the first failure through the steps below. A failed opening skips both the chunks
  // and the close.
  CommandResult sent = opened ? CommandResult::Ok : opened.error();
  std::string temp_location;
  if (opened) {
    temp_location = json_text_member(*opened, "TempLocation").value_or("");
    sent = co_await send_chunks(ctx, request, file_id, temp_location, size);
  }
  if (sent == CommandResult::Ok) {
    const json closing{{"file_id", file_id},
                       {"file_size", size},
                       {"session_id", ""},
                       {"temp_location", temp_location}};
    auto closed =
        co_await opendrive_call_json(ctx, "POST", "/upload/close_file_upload.json", closing);
    if (!closed) {
      sent = closed.error();
    } else if (auto id = json_text_member(*closed, "FileID")) {
      file_id = std::move(*id);
    }
  }
  if (sent != CommandResult::Ok) {
    // The file made for this upload is not left behind half written.
    if (created && http_client()) {
      // This request is built directly instead of through opendrive_call, so the session id has to
      // be put into the path and hidden from the log here. The upload's own error is returned
      // whatever becomes of the removal.
      HttpRequest remove = http_client()->delete_(
          base_url_ + with_session("/file.json/{sid}/" + core::percent_encode_component(file_id)));
      remove.hide_in_log(session_id_).mark_secret();
      cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(remove),
                     fmt::format("the unfinished file {}",
                                 core::server_path_format_file(request.remote_dir, name)));
    }
    co_return sent;
  }
  const json settings{{"file_id", file_id},
                      {"file_modification_time",
                       cloud_epoch_seconds_text(metadata.modified.value_or(core::FileTime{}))},
                      {"session_id", ""}};
  auto kept = co_await opendrive_call(ctx, "PUT", "/file/filesettings.json", settings);
  // The content is complete by now, so a time that can't be set is only logged and the upload
  // still counts as done.
  if (!kept) send_log(ctx, LogKind::Status, "Could not keep the file's modified time");
  co_return CommandResult::Ok;
}

// Sends the bytes from 0 to size in order and stops at the first failure. Closing the upload and
// removing an unfinished file are left to send_file.
Task<CommandResult> OpenDriveBackend::send_chunks(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const std::string& file_id,
                                                  const std::string& temp_location,
                                                  std::uint64_t size) {
  const std::uint64_t chunk = site_setting_mib(site(), "chunk_size", 10);
  // The name's characters that would end its header line stand as "_".
  std::string file_name = request.remote_name;
  // A quote would close the quoted file name early and a line break would end the header, so
  // 'a"b.txt' is sent as "a_b.txt". This changes only the form's label; the chunk belongs to the
  // file named by file_id.
  for (char& c : file_name) {
    if (c == '\r' || c == '\n' || c == '"') c = '_';
  }
  for (std::uint64_t offset = 0; offset < size;) {
    // The last chunk takes what is left. With a chunk of 10485760 bytes, a file of 26214400 goes
    // out from offsets 0, 10485760 and 20971520, the last one 5242880 bytes long.
    const std::uint64_t length = std::min(size - offset, chunk);
    // The form is built anew for each chunk because offset and length change, and so that it takes
    // session_id_ as it stands at that moment.
    const MultipartBody form =
        build_multipart({{"session_id", session_id_},
                         {"file_id", file_id},
                         {"temp_location", temp_location},
                         {"chunk_offset", std::to_string(offset)},
                         {"chunk_size", std::to_string(length)}},
                        MultipartFile{"file_data", file_name}, MultipartNames::Strip);
    // The client is fetched again for every chunk, since the connection can go away during the
    // waits in between.
    const HttpClientPtr client = http_client();
    if (!client) co_return CommandResult::NotConnected;
    auto framed =
        co_await cloud_open_upload_file(form.head, Bytes(form.tail.begin(), form.tail.end()), ctx,
                                        request.local_path, offset, length);
    if (!framed) co_return framed.error();
    HttpRequest post = client->post(base_url_ + "/upload/upload_file_chunk.json");
    post.header("Content-Type", form.content_type).mark_secret();
    // The declared length must equal the bytes streamed: the form's head, the piece of the file
    // and the form's tail. A head of 600 and a tail of 50 around 10485760 bytes make 10486410.
    post.body_stream(std::move(*framed), form.head.size() + length + form.tail.size());
    auto reply = co_await cloud_send_checked(ctx, std::move(post));
    if (!reply) co_return reply.error();
    auto stored = co_await cloud_parse_json_reply(std::move(*reply), ctx);
    if (!stored) co_return stored.error();
    const auto written = json_as_integer(json_member(*stored, "TotalWritten"));
    // "TotalWritten" is compared with this chunk's length, not with the running total, so the
    // second full chunk of 10485760 must report 10485760 again. A missing or unreadable number
    // also differs from length, and the log then shows it as 0.
    if (written != static_cast<std::int64_t>(length)) {
      cloud_log_error(ctx, fmt::format("OpenDrive stored only part of a chunk ({} of {} bytes).",
                                       written.value_or(0), length));
      co_return CommandResult::Failed;
    }
    // The offset moves on only after the stored count has matched, so no gap can arise between
    // chunks.
    offset += length;
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::opendrive
