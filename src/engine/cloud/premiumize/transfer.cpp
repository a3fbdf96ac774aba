// premiumize.me transfers: downloads from the link a listing names (the link is the
// authorisation), uploads as a multipart form to the address an upload ticket names; a file of
// the same name is moved aside first and deleted only once the new one has arrived.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/restricted_names.hpp"

namespace quillon::engine::cloud::premiumize {

// Resolves the folder, picks the wanted child from its listing and gives the link to
// link_download. A parent that doesn't exist or isn't a folder is no error here: `file` stays
// empty and file_to_download settles what an absent item means.
Task<CommandResult> PremiumizeBackend::prepare_download(const CommandContext& ctx,
                                                        const TransferRequest& request,
                                                        CloudDownload& download) {
  const auto& folder = request.remote_dir.segments;
  auto parent = co_await resolve_path(ctx, folder);
  if (!parent) co_return parent.error();
  std::optional<PremiumizeItem> file;
  if (*parent && (*parent)->is_dir) {
    // The folder is listed afresh, so that the link is a fresh one.
    auto items = co_await premiumize_list_folder(ctx, (*parent)->id, &folder);
    if (!items) co_return items.error();
    std::vector<std::string_view> names;
    for (const auto& item : *items) names.push_back(item.name);
    // Three outcomes: an error, logged here; an empty optional when no name matches; or an index.
    // The index is valid for `items` too, because `names` was filled from it one for one and in
    // the same order.
    auto picked = pick_child(names, request.remote_name, service().flows.names);
    if (!picked) {
      cloud_log_error(ctx, std::move(picked.error()));
      co_return CommandResult::Failed;
    }
    if (*picked) file = (*items)[**picked];
  }
  auto found = file_to_download(ctx, request, download, std::move(file));
  if (!found) co_return found.error();
  // The link comes out of a server reply, so it is checked against the API's own address before
  // anything is fetched from it.
  if (!url_is_secure_or_same_origin(found->link, api_url_)) {
    cloud_log_error(ctx, "The server gave no usable download link for this file");
    co_return CommandResult::Failed;
  }
  co_return link_download(download, found->link);
}

// `item` carries the name the old file has now, `name` the one it should get back. Nothing is
// returned: a failed rename only adds a log line, so the caller's own error stays the result of
// the upload.
Task<void> PremiumizeBackend::restore_name(const CommandContext& ctx, CachedItem item,
                                           std::string name) {
  // Runs after a failure or a cancel: the cancel signal no longer applies.
  CommandContext settled = ctx;
  // The copy gets a signal of its own, marked at its present count, so an earlier cancel isn't
  // seen by the rename. The caller's context is left as it was.
  settled.cancel = std::make_shared<CancelSignal>();
  settled.cancel_mark = settled.cancel->count();
  if (!co_await premiumize_rename_item(settled, item, name)) {
    cloud_log_error(ctx, fmt::format("The old copy is left as {}.", item.name));
  }
}

// The shared way out once the old file may have been moved aside: gives it its name back, drops
// what is cached below the folder and returns `kind` unchanged, so a caller can end with it
// directly.
Task<CommandResult> PremiumizeBackend::upload_failed(const CommandContext& ctx,
                                                     std::optional<CachedItem> existing,
                                                     std::string name,
                                                     std::vector<std::string> folder,
                                                     CommandResult kind) {
  if (existing) co_await restore_name(ctx, *existing, std::move(name));
  forget_below(folder);
  co_return kind;
}

// The order protects the old file. Steps that can fail without touching it (folder, lookup,
// ticket) come first and return their errors directly. After the move aside, each failure up to
// the new file having its name must go through upload_failed, or the old file would keep its
// temporary name.
Task<CommandResult> PremiumizeBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const auto& folder = request.remote_dir.segments;
  const std::string& name = request.remote_name;

  auto target =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!target) co_return target.error();
  const std::string parent_id = std::move(*target);
  std::optional<CachedItem> existing;
  // When the listing already shows the name free, the lookup is saved and `existing` stays empty,
  // which also switches off the move aside, the restore and the final delete.
  if (!listing_shows_name_free(request)) {
    auto found = co_await resolve_path(ctx, path_components_with_child(folder, name));
    if (!found) co_return found.error();
    if (*found && (*found)->is_dir) {
      cloud_log_error(ctx, fmt::format("A folder named {} already exists", name));
      co_return CommandResult::Failed;
    }
    existing = *found;
  }

  std::vector<QueryPair> ticket_form;
  ticket_form.emplace_back("id", parent_id);
  auto ticket = co_await premiumize_call(ctx, "/folder/uploadinfo", {}, std::move(ticket_form));
  if (!ticket) co_return ticket.error();
  const auto token = json_text_member(*ticket, "token");
  const auto url = json_text_member(*ticket, "url");
  if (!token || !url) {
    cloud_log_error(ctx, "The server's upload reply couldn't be read");
    co_return CommandResult::Failed;
  }
  if (!url_is_secure_or_same_origin(*url, api_url_)) {
    cloud_log_error(ctx, "The server gave an upload address that isn't secure");
    co_return CommandResult::Failed;
  }

  // Only the form takes the encoded name; the renames and the log lines are given the plain one.
  const std::string encoded_name = encode_restricted_chars(name, kRestricted);
  std::string aside;
  if (existing) {
    // "report.pdf" becomes, for example, "report.pdf.x7Kq29Zb"; the random ending makes a clash
    // with another file unlikely.
    aside = fmt::format("{}.{}", name, random_alnum_string(8));
    auto moved = co_await premiumize_rename_item(ctx, *existing, aside);
    if (!moved) co_return moved.error();
    // Kept in step with the server, since restore_name reports this name if it can't undo the
    // rename.
    existing->name = aside;
  }
  // A name that still holds a semicolon after encoding isn't put in the form. "a;b.txt" travels as
  // "quillon-upload-" and 16 random characters, and is renamed once it has arrived.
  const bool semicolon = encoded_name.find(';') != std::string::npos;
  const std::string upload_name =
      semicolon ? "quillon-upload-" + random_alnum_string(16) : encoded_name;
  std::vector<QueryPair> fields;
  fields.emplace_back("token", *token);
  const MultipartBody form =
      build_multipart(fields, MultipartFile{"file", upload_name}, MultipartNames::Strip);
  // The length is announced before the body is streamed, so it must match exactly: a head of 300
  // bytes, a file of 1000 and a tail of 50 give 1350. The file is opened for the same `size`
  // bytes.
  const std::uint64_t length = form.head.size() + size + form.tail.size();
  Bytes tail(form.tail.begin(), form.tail.end());
  auto body =
      co_await cloud_open_upload_file(form.head, std::move(tail), ctx, request.local_path, 0, size);
  if (!body) co_return co_await upload_failed(ctx, existing, name, folder, body.error());
  const HttpClientPtr client = http_client();
  if (!client)
    co_return co_await upload_failed(ctx, existing, name, folder, CommandResult::NotConnected);
  HttpRequest post = client->post(*url);
  post.header("Content-Type", form.content_type);
  post.body_stream(std::move(*body), length);
  auto sent = co_await cloud_send_checked(ctx, std::move(post));
  if (!sent) co_return co_await upload_failed(ctx, existing, name, folder, sent.error());
  auto reply = co_await cloud_parse_json_reply(std::move(*sent), ctx);
  if (!reply) co_return co_await upload_failed(ctx, existing, name, folder, reply.error());
  // An accepted HTTP reply isn't enough. A body without a "status" fails as well, since an empty
  // optional never equals "success".
  if (json_text_member(*reply, "status") != "success") {
    cloud_log_error(ctx,
                    fmt::format("premiumize.me refused the request: {}",
                                json_text_member(*reply, "message").value_or("no reason given")));
    co_return co_await upload_failed(ctx, existing, name, folder, CommandResult::Failed);
  }

  if (semicolon) {
    // The rename needs the new file's id, which is found by looking for the temporary name in the
    // folder.
    auto items = co_await premiumize_list_folder(ctx, parent_id, &folder);
    if (!items) co_return co_await upload_failed(ctx, existing, name, folder, items.error());
    std::optional<PremiumizeItem> sent_file;
    for (auto& item : *items) {
      if (!item.is_dir && item.name == upload_name) {
        sent_file = std::move(item);
        break;
      }
    }
    if (!sent_file) {
      cloud_log_error(ctx, "The uploaded file could not be found to give it its name");
      co_return co_await upload_failed(ctx, existing, name, folder, CommandResult::Failed);
    }
    const CachedItem sent_item{sent_file->id, upload_name, false};
    auto named = co_await premiumize_rename_item(ctx, sent_item, name);
    // The upload under its temporary name is removed even after a cancel, hence the fresh signal.
    // The delete's result is ignored, because the rename's error is the one to report.
    if (!named) {
      CommandContext settled = ctx;
      settled.cancel = std::make_shared<CancelSignal>();
      settled.cancel_mark = settled.cancel->count();
      (void)co_await premiumize_delete_item(settled, sent_file->id);
      co_return co_await upload_failed(ctx, existing, name, folder, named.error());
    }
  }
  // Last, when the new file has its final name. A failed delete makes the command fail although
  // the upload is in place, and the log tells which name the old copy has.
  if (existing) {
    auto deleted = co_await premiumize_delete_item(ctx, existing->id);
    if (!deleted) {
      cloud_log_error(ctx, fmt::format("The old copy is left as {}.",
                                       core::server_path_format_file(request.remote_dir, aside)));
      co_return deleted.error();
    }
  }
  forget_below(folder);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::premiumize
