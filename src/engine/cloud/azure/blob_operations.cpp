// Containers, folder markers and blobs: making and removing folders, deleting blobs, and
// renaming a blob by a server-side copy followed by the deletion of the source.
#include <fmt/format.h>

#include <chrono>

#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/request.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::azure {

namespace {

// The copy status of a reply; none when the reply does not say.
std::optional<std::string> copy_status(const HttpReply& reply) {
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

Task<CommandResult> AzureBlobBackend::run_mkdir(const CommandContext& ctx,
                                                const core::ServerPath& path) {
  if (!connected_client(ctx)) co_return CommandResult::NotConnected;
  auto [container, prefix] = azureblob_split_path(container_, path.segments);
  if (container.empty()) co_return CommandResult::Ok;
  if (prefix.empty()) {
    send_log(ctx, LogKind::Status, fmt::format("Creating container {}…", container));
    auto put = new_request(ctx, "PUT", azureblob_blob_url(endpoint_, container, ""));
    if (!put) co_return put.error();
    put->query("restype", "container").header("content-length", "0");
    auto reply = co_await send(ctx, std::move(*put));
    if (!reply) co_return reply.error();
    if (reply->status() == 409) {
      send_log(ctx, LogKind::Status, "The container already exists");
      co_return CommandResult::Ok;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return checked ? CommandResult::Ok : checked.error();
  }
  if (!directory_markers_) {
    send_log(ctx, LogKind::Status,
             "Folder markers are off, so the folder appears once it contains a file.");
    co_return CommandResult::Ok;
  }
  // The new folder's marker first, then each missing ancestor's, up to one that has one.
  for (std::string current = prefix;;) {
    const std::string marker = current + "/";
    auto exists = co_await blob_exists(ctx, container, marker);
    if (!exists) co_return exists.error();
    if (*exists) co_return CommandResult::Ok;
    send_log(ctx, LogKind::Status, fmt::format("Creating folder marker {}/{}…", container, marker));
    auto put = new_request(ctx, "PUT", azureblob_blob_url(endpoint_, container, marker));
    if (!put) co_return put.error();
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    put->header("x-ms-blob-type", "BlockBlob")
        .header("content-length", "0")
        .header("x-ms-meta-hdi_isfolder", "true")
        .header("x-ms-meta-mtime", azureblob_format_time(now));
    auto reply = co_await send_checked(ctx, std::move(*put));
    if (!reply) co_return reply.error();
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) co_return CommandResult::Ok;
    current.resize(slash);
  }
}

Task<CommandResult> AzureBlobBackend::run_delete_files(const CommandContext& ctx,
                                                       const core::ServerPath& directory,
                                                       const std::vector<std::string>& names) {
  if (names.empty()) co_return CommandResult::Ok;
  if (auto refused = blob_path(ctx, directory, names.front()); !refused) {
    co_return refused.error();
  }
  if (!connected_client(ctx)) co_return CommandResult::NotConnected;
  AzureDeleteOne delete_one = [&](const std::string& name) -> Task<CloudResult<void>> {
    auto blob = blob_path(ctx, directory, name);
    if (!blob) co_return std::unexpected(blob.error());
    auto request =
        new_request(ctx, "DELETE", azureblob_blob_url(endpoint_, blob->first, blob->second));
    if (!request) co_return std::unexpected(request.error());
    auto reply = co_await send_checked(ctx, std::move(*request));
    if (!reply) co_return std::unexpected(reply.error());
    co_return CloudResult<void>{};
  };
  co_return co_await azure_delete_names(ctx, directory, names, std::move(delete_one));
}

Task<CommandResult> AzureBlobBackend::run_rmdir(const CommandContext& ctx,
                                                const core::ServerPath& parent,
                                                std::string_view name) {
  if (!connected_client(ctx)) co_return CommandResult::NotConnected;
  const auto target = cloud_named_folder(ctx, parent, name, kInvalidFolderPath);
  if (!target) co_return target.error();
  auto [container, prefix] = azureblob_split_path(container_, target->segments);
  if (container.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed.");
    co_return CommandResult::Failed;
  }
  const std::string marker = prefix.empty() ? std::string() : prefix + "/";
  auto names = co_await list_names(ctx, container, marker);
  if (!names) co_return names.error();
  for (const auto& listed : *names) {
    if (listed != marker) {
      cloud_log_error(ctx,
                      fmt::format("Folder {} isn't empty", core::server_path_display(*target)));
      co_return CommandResult::Failed;
    }
  }
  if (!prefix.empty()) {
    auto request = new_request(ctx, "DELETE", azureblob_blob_url(endpoint_, container, marker));
    if (!request) co_return request.error();
    auto reply = co_await send(ctx, std::move(*request));
    if (!reply) co_return reply.error();
    if (reply->status() == 404) co_return CommandResult::Ok;
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return checked ? CommandResult::Ok : checked.error();
  }
  send_log(ctx, LogKind::Status, fmt::format("Deleting container {}…", container));
  auto request = new_request(ctx, "DELETE", azureblob_blob_url(endpoint_, container, ""));
  if (!request) co_return request.error();
  request->query("restype", "container");
  auto reply = co_await send_checked(ctx, std::move(*request));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> AzureBlobBackend::rename_item(const CommandContext& ctx,
                                                  const core::ServerPath& from_dir,
                                                  std::string_view from_name,
                                                  const core::ServerPath& to_dir,
                                                  std::string_view to_name) {
  if (!connected_client(ctx)) co_return CommandResult::NotConnected;
  auto source = blob_path(ctx, from_dir, from_name);
  if (!source) co_return source.error();
  auto destination = blob_path(ctx, to_dir, to_name);
  if (!destination) co_return destination.error();
  // Copying a blob onto itself and then deleting the source would delete the only copy.
  if (*source == *destination) co_return CommandResult::Ok;

  auto exists = co_await blob_exists(ctx, source->first, source->second);
  if (!exists) co_return exists.error();
  const std::string source_text = core::server_path_format_file(from_dir, from_name);
  if (!*exists) {
    auto below = co_await list_names(ctx, source->first, source->second + "/");
    if (!below) co_return below.error();
    if (!below->empty()) {
      cloud_log_error(ctx, "Azure Blob Storage can't rename folders, only files.");
      co_return CommandResult::Unsupported;
    }
    cloud_log_error(ctx, fmt::format("{} doesn't exist", source_text));
    co_return CommandResult::Failed;
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Renaming {} to {}", source_text,
                       core::server_path_format_file(to_dir, to_name)));

  std::string source_url = azureblob_blob_url(endpoint_, source->first, source->second);
  if (const auto* sas = std::get_if<AzureSas>(&auth_)) {
    source_url = azure_append_sas(source_url, sas->query);
  }
  const std::string destination_url =
      azureblob_blob_url(endpoint_, destination->first, destination->second);
  auto copy = new_request(ctx, "PUT", destination_url);
  if (!copy) co_return copy.error();
  // The copy never replaces a blob that is already there.
  copy->sensitive_header("x-ms-copy-source", source_url)
      .header("If-None-Match", "*")
      .header("content-length", "0");
  if (!access_tier_.empty()) copy->header("x-ms-access-tier", access_tier_);
  auto sent = co_await send(ctx, std::move(*copy));
  if (!sent) co_return sent.error();
  if (sent->status() == 409 && sent->header("x-ms-error-code") == "BlobAlreadyExists") {
    co_return cloud_refuse_taken(ctx, to_dir, to_name);
  }
  auto reply = co_await cloud_check_status(std::move(*sent), ctx);
  if (!reply) co_return reply.error();
  std::optional<std::string> status = copy_status(*reply);

  // The source goes only once the copy says it succeeded; a reply without a status is asked
  // again like a pending copy, once.
  bool polled = false;
  bool asked = false;
  const std::function<Task<CloudResult<PollStep>>()> probe = [&]() -> Task<CloudResult<PollStep>> {
    if (asked) {
      auto poll = new_request(ctx, "HEAD", destination_url);
      if (!poll) co_return std::unexpected(poll.error());
      auto head = co_await send_checked(ctx, std::move(*poll));
      if (!head) co_return std::unexpected(head.error());
      status = copy_status(*head);
      polled = true;
    }
    asked = true;
    const bool pending = status ? *status == "pending" : !polled;
    co_return pending ? PollStep::Again : PollStep::Done;
  };
  auto copied = co_await cloud_poll(ctx, kCopyPoll, "The server-side copy", probe);
  if (!copied) co_return copied.error();
  if (status != "success") {
    cloud_log_error(ctx, fmt::format("The server-side copy failed: {}", status.value_or("")));
    co_return CommandResult::Failed;
  }
  auto remove =
      new_request(ctx, "DELETE", azureblob_blob_url(endpoint_, source->first, source->second));
  if (!remove) co_return remove.error();
  auto removed = co_await send_checked(ctx, std::move(*remove));
  co_return removed ? CommandResult::Ok : removed.error();
}

}  // namespace quillon::engine::cloud::azure
