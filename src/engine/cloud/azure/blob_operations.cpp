// Containers, folder markers and blobs: making and removing folders, deleting blobs, and
// renaming a blob by a server-side copy followed by the deletion of the source.
#include <fmt/format.h>

#include <chrono>

#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/request.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::azure {

namespace {

// The copy status of a reply; none when the reply does not say.
std::optional<std::string> copy_status(const HttpReply& reply) {
  // A missing header and one with unprintable characters both count as "not said"; move_object
  // then asks the service again instead of taking the copy as done.
  auto value = reply.header("x-ms-copy-status");
  if (!value || !azure_is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// A copy between blobs of one account is quick; one from elsewhere may take a while.
constexpr PollPlan kCopyPoll{.first_wait = std::chrono::milliseconds(100),
                             .longest_wait = std::chrono::seconds(1),
                             .growth = 2.0,
                             .limit = std::chrono::hours(1)};

}  // namespace

Task<CommandResult> AzureBlobBackend::create_bucket(const CommandContext& ctx,
                                                    const std::string& container) {
  auto put = new_request(ctx, "PUT", blob_url({container, ""}));
  if (!put) co_return put.error();
  put->query("restype", "container").header("content-length", "0");
  // Sent without the status check, because send_checked would log the 409 as a failure before it
  // could be accepted here.
  auto reply = co_await send(ctx, std::move(*put));
  if (!reply) co_return reply.error();
  if (reply->status() == 409) {
    send_log(ctx, LogKind::Status, "The container already exists");
    co_return CommandResult::Ok;
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

Task<CommandResult> AzureBlobBackend::delete_bucket(const CommandContext& ctx,
                                                    const std::string& container) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const ObjectAddress whole{container, ""};
  // The emptiness check has to come before the DELETE, and its own failure ends the removal: a
  // container whose contents couldn't be read is not deleted.
  auto keys = co_await keys_under(ctx, whole, 2);
  if (!keys) co_return keys.error();
  if (!keys->empty()) {
    // The folder the container stands for: the site's root when the site opens it.
    const std::string shown = container_.empty() ? "/" + container : "/";
    cloud_log_error(ctx,
                    cloud_sentence(service().protocol, Sentence::FolderNotEmpty, {.path = shown}));
    co_return CommandResult::Failed;
  }
  send_log(ctx, LogKind::Status, fmt::format("Deleting container {}\u2026", container));
  auto request = new_request(ctx, "DELETE", blob_url({container, ""}));
  if (!request) co_return request.error();
  // With an empty key blob_url gives the container's URL, and restype=container tells the service
  // that the container itself is meant.
  request->query("restype", "container");
  auto reply = co_await send_checked(ctx, std::move(*request));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> AzureBlobBackend::put_folder_marker(const CommandContext& ctx,
                                                        const ObjectAddress& marker) {
  // Succeeds without sending anything, since blob names alone carry the folder structure.
  if (!directory_markers_) {
    send_log(ctx, LogKind::Status,
             "Folder markers are off, so the folder appears once it contains a file.");
    co_return CommandResult::Ok;
  }
  // Works from the innermost folder outwards. For "a/b/c/" it makes that marker, then "a/b/", then
  // "a/". The key must end in "/", because the step to the parent removes one character without
  // looking at it.
  for (ObjectAddress at = marker;;) {
    auto exists = co_await object_exists(ctx, at);
    if (!exists) co_return exists.error();
    // The first marker found ends the climb, and its ancestors are not looked at.
    if (*exists) co_return CommandResult::Ok;
    send_log(ctx, LogKind::Status,
             fmt::format("Creating folder marker {}/{}\u2026", at.bucket, at.key));
    auto put = new_request(ctx, "PUT", blob_url(at));
    if (!put) co_return put.error();
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // An empty blob with hdi_isfolder set to "true" is what read_blobs recognises as a folder, and
    // x-ms-meta-mtime is where it finds the time. Changing either side means changing the other.
    put->header("x-ms-blob-type", "BlockBlob")
        .header("content-length", "0")
        .header("x-ms-meta-hdi_isfolder", "true")
        .header("x-ms-meta-mtime", azureblob_format_time(now));
    auto reply = co_await send_checked(ctx, std::move(*put));
    if (!reply) co_return reply.error();
    // The parent's marker: the key up to the "/" before this folder's name.
    at.key.pop_back();
    // With the last "/" gone, "a/b/c" has its slash at 3 and is cut to 4 characters, "a/b/". "a"
    // has none: the top folder was just made and the work is done.
    const std::size_t slash = at.key.rfind('/');
    if (slash == std::string::npos) co_return CommandResult::Ok;
    at.key.resize(slash + 1);
  }
}

Task<CommandResult> AzureBlobBackend::delete_object(const CommandContext& ctx,
                                                    const ObjectAddress& object) {
  // A 404 is a failure here, unlike in delete_folder_marker: the caller named a blob that was
  // expected to exist.
  auto request = new_request(ctx, "DELETE", blob_url(object));
  if (!request) co_return request.error();
  auto reply = co_await send_checked(ctx, std::move(*request));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> AzureBlobBackend::delete_folder_marker(const CommandContext& ctx,
                                                           const ObjectAddress& marker, bool) {
  auto request = new_request(ctx, "DELETE", blob_url(marker));
  if (!request) co_return request.error();
  // The unchecked send lets the 404 be seen before it is logged as an error; other bad statuses
  // still go through the check below.
  auto reply = co_await send(ctx, std::move(*request));
  if (!reply) co_return reply.error();
  if (reply->status() == 404) co_return CommandResult::Ok;
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

Task<CloudResult<bool>> AzureBlobBackend::object_exists(const CommandContext& ctx,
                                                        const ObjectAddress& object) {
  auto request = new_request(ctx, "HEAD", blob_url(object));
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await send(ctx, std::move(*request));
  if (!reply) co_return std::unexpected(reply.error());
  // Only a 404 means "not there". Any other status outside 2xx is returned as an error, so a
  // refused request is never taken for a missing blob.
  if (reply->status() == 404) co_return false;
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return std::unexpected(checked.error());
  co_return true;
}

Task<CommandResult> AzureBlobBackend::check_rename_source(const CommandContext& ctx,
                                                          const ObjectAddress& from,
                                                          const std::string& source) {
  auto exists = co_await object_exists(ctx, from);
  if (!exists) co_return exists.error();
  if (*exists) co_return CommandResult::Ok;
  // The added "/" keeps siblings out: for "docs", the key "docs/a.txt" shows a folder, but
  // "docs.txt" does not.
  const ObjectAddress folder{from.bucket, from.key + "/"};
  auto below = co_await keys_under(ctx, folder, 2);
  if (!below) co_return below.error();
  if (!below->empty()) co_return refuse_folder(ctx);
  cloud_log_error(ctx, fmt::format("{} doesn't exist", source));
  co_return CommandResult::Failed;
}

Task<CommandResult> AzureBlobBackend::move_object(const CommandContext& ctx,
                                                  const ObjectAddress& from,
                                                  const ObjectAddress& to, const std::string&,
                                                  const std::string& target) {
  std::string source_url = blob_url(from);
  if (const auto* sas = std::get_if<AzureSas>(&auth_)) {
    // The service fetches the source through the URL in the header, not through this request's
    // own, so that URL needs the signature query too. It is therefore sent as a sensitive header.
    source_url = azure_append_sas(source_url, sas->query);
  }
  const std::string destination_url = blob_url(to);
  auto copy = new_request(ctx, "PUT", destination_url);
  if (!copy) co_return copy.error();
  // The copy never replaces a blob that is already there.
  copy->sensitive_header("x-ms-copy-source", source_url)
      .header("If-None-Match", "*")
      .header("content-length", "0");
  if (!access_tier_.empty()) copy->header("x-ms-access-tier", access_tier_);
  auto sent = co_await send(ctx, std::move(*copy));
  if (!sent) co_return sent.error();
  // Only this error code means that the target name is taken. A 409 for another reason falls
  // through to the ordinary status check and is reported as such.
  if (sent->status() == 409 && sent->header("x-ms-error-code") == "BlobAlreadyExists") {
    co_return cloud_refuse_taken(ctx, target);
  }
  auto reply = co_await cloud_check_status(std::move(*sent), ctx);
  if (!reply) co_return reply.error();
  std::optional<std::string> status = copy_status(*reply);

  // The source goes only once the copy says it succeeded; a reply without a status is asked
  // again like a pending copy, once.
  bool polled = false;
  bool asked = false;
  // The first call judges the reply to the copy request itself and sends nothing; later calls ask
  // the destination with HEAD. A copy that starts as "pending" gives Again, and a HEAD saying
  // "success" gives Done.
  const std::function<Task<CloudResult<PollStep>>()> probe = [&]() -> Task<CloudResult<PollStep>> {
    if (asked) {
      auto poll = new_request(ctx, "HEAD", destination_url);
      if (!poll) co_return std::unexpected(poll.error());
      auto head = co_await send_checked(ctx, std::move(*poll));
      if (!head) co_return std::unexpected(head.error());
      // Overwrites the status that the code after the poll decides on, so the last answer counts.
      status = copy_status(*head);
      polled = true;
    }
    asked = true;
    // Without a status the first call gives Again, and after one HEAD polled is true and it gives
    // Done. A status other than "pending" also ends the wait, failures included.
    const bool pending = status ? *status == "pending" : !polled;
    co_return pending ? PollStep::Again : PollStep::Done;
  };
  auto copied = co_await cloud_poll(ctx, kCopyPoll, "The server-side copy", probe);
  // A poll that ends in an error returns before the deletion, so the source is still there.
  if (!copied) co_return copied.error();
  // An absent status is unequal to "success" as well, so a copy that never confirmed itself counts
  // as failed and the source stays.
  if (status != "success") {
    cloud_log_error(ctx, fmt::format("The server-side copy failed: {}", status.value_or("")));
    co_return CommandResult::Failed;
  }
  // Last step of the move. If it fails, the rename reports that error while the finished copy
  // remains at the target.
  co_return co_await delete_object(ctx, from);
}

}  // namespace quillon::engine::cloud::azure
