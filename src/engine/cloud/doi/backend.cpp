/*
 * Shows the dataset behind a DOI as a tree of folders. Configuring stores the normalized DOI and
 * empties the file list, and signing in asks the resolver for the landing page and fills the list
 * from the repository found there. Listing a folder and preparing a download then work from that
 * list in memory, so they see the dataset as it was at sign-in. Until a sign-in succeeds after
 * configuring, the root lists as empty and any other folder or file is not found.
 */
#include "engine/cloud/doi/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "engine/cloud/doi/repository.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud::doi {

namespace {

// The path must be strictly longer than the folder: a path equal to it does not count. The size
// test also has to come first, since std::equal would otherwise read past the end of a shorter
// path.
bool starts_with_segments(const std::vector<std::string>& path,
                          const std::vector<std::string>& folder) {
  return path.size() > folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

}  // namespace

std::optional<std::vector<DirEntry>> doi_folder_entries(const std::vector<DoiFile>& files,
                                                        const std::vector<std::string>& folder) {
  std::vector<DirEntry> entries;
  // The views point into the paths in `files`, which stay put during the loop; views of the names
  // in `entries` would dangle when that vector grows.
  std::unordered_set<std::string_view> folders;
  bool any = false;
  const std::size_t depth = folder.size();
  for (const DoiFile& file : files) {
    if (!starts_with_segments(file.path, folder)) continue;
    any = true;
    // This index exists because the path is longer than the folder. It is the last segment for a
    // file directly here, and a subfolder's name otherwise.
    const std::string& name = file.path[depth];
    if (file.path.size() == depth + 1) {
      DirEntry entry;
      entry.name = name;
      entry.size = file.size;
      if (file.modified) {
        entry.mtime = std::chrono::time_point_cast<std::chrono::seconds>(*file.modified);
        entry.mtime_precision = kTimePrecisionSecond;
      }
      entries.push_back(std::move(entry));
    } else if (folders.insert(name).second) {
      DirEntry entry;
      entry.name = name;
      entry.is_dir = true;
      entries.push_back(std::move(entry));
    }
  }
  // A folder exists only through the files below it, so one without any is unknown, as is a path
  // that names a file. The root always exists, even for an empty dataset.
  if (!any && depth > 0) return std::nullopt;
  return entries;
}

// The DOI from the settings; the file list is emptied.
Task<CommandResult> DoiBackend::configure(const CommandContext& ctx) {
  // Emptied before the DOI is checked, so a refused DOI does not leave the previous dataset's
  // files to be listed.
  files_.clear();
  doi_ = doi_normalize(setting("doi"));
  if (doi_.empty()) {
    cloud_log_error(ctx, "Enter the DOI of the dataset in the site settings.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

// Resolves the DOI and reads the repository's file list.
Task<CommandResult> DoiBackend::sign_in(const CommandContext& ctx) {
  const std::string resolver =
      doi_resolver_address(core::server_get_extra_setting(site(), "doi_resolver_api_url"));
  send_log(ctx, LogKind::Status, fmt::format("Looking up DOI {}\u2026", doi_));
  auto handle_url = doi_handle_url(resolver, doi_);
  if (!handle_url) {
    cloud_log_error(ctx, "The DOI resolver address isn't a valid http(s) URL.");
    co_return CommandResult::FailedFinal;
  }
  auto client = connected_client(ctx);
  if (!client) co_return client.error();
  // The resolver answers an unknown DOI with 404 and its own code, which says more than the
  // status does.
  auto sent = co_await cloud_send_request(ctx, (*client)->get(std::move(*handle_url)));
  if (!sent) co_return sent.error();
  if (sent->status() != 404) {
    sent = co_await cloud_check_status(std::move(*sent), ctx);
    if (!sent) co_return sent.error();
  }
  auto reply = co_await cloud_parse_json_reply(std::move(*sent), ctx);
  if (!reply) co_return reply.error();
  const nlohmann::json* code = json_member(*reply, "responseCode");
  // The type is tested before get, which throws on a string. Only the integer 1 passes: "1", 1.0
  // or a missing code count as unresolved.
  const bool resolved = code && (code->is_number_integer() || code->is_number_unsigned()) &&
                        code->get<std::int64_t>() == 1;
  if (!resolved) {
    cloud_log_error(ctx, fmt::format("Could not resolve DOI {} (error code {}). Check the DOI.",
                                     doi_, code ? code->dump() : "null"));
    co_return CommandResult::FailedFinal;
  }
  auto landing = doi_find_landing_url(*reply);
  if (!landing) {
    cloud_log_error(ctx, fmt::format("DOI {} doesn't point to a web page", doi_));
    co_return CommandResult::FailedFinal;
  }
  // The provider is compared as stored: a stray space or capital means detection.
  const std::string provider = core::server_get_extra_setting(site(), "provider");
  auto files = co_await doi_read_repository(ctx, *client, doi_, *landing, provider);
  if (!files) co_return files.error();
  // Replaced only once the whole list was read; a sign-in that fails earlier leaves the list as it
  // was.
  files_ = std::move(*files);
  send_log(ctx, LogKind::Status, fmt::format("Connected, the dataset has {} files", files_.size()));
  co_return CommandResult::Ok;
}

Task<CloudResult<std::vector<DirEntry>>> DoiBackend::list_folder(const CommandContext& ctx,
                                                                 const core::ServerPath& folder) {
  auto entries = doi_folder_entries(files_, folder.segments);
  if (!entries) {
    cloud_log_error(ctx, fmt::format("Folder {} not found", core::server_path_display(folder)));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*entries);
}

Task<CommandResult> DoiBackend::prepare_download(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 CloudDownload& download) {
  std::vector<std::string> wanted = request.remote_dir.segments;
  wanted.push_back(request.remote_name);
  // The full path is compared segment by segment, case included; if two files share a path, the
  // first one is taken.
  const auto found = std::find_if(files_.begin(), files_.end(),
                                  [&](const DoiFile& file) { return file.path == wanted; });
  if (found == files_.end()) {
    cloud_log_error(
        ctx, fmt::format("File {} not found",
                         core::server_path_format_file(request.remote_dir, request.remote_name)));
    co_return CommandResult::Failed;
  }
  auto client = connected_client(ctx);
  if (!client) co_return client.error();
  // A size the caller already set is kept; the listed one only fills the gap.
  if (!download.size) download.size = found->size;
  httpindex_plan_download((*client)->get(found->download_url), download);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::doi
