/*
 * Frames the work of a cloud storage session, from connecting and listing to transfers, renames
 * and removals, and leaves the requests themselves to per-service steps such as list_folder, move
 * or send_file, which here log an error and return Unsupported. An operation typically runs
 * begin_operation, then the looks that service_.flows asks for, then the service's step, and hands
 * its result to drop_client_when_busy, which forgets the HTTP client after a timeout. Looks at a
 * single name go through item_at, which lists the parent folder and picks the name out of it. The
 * operations share client_, path_cache_, listed_path_ and upload_folder_seen_, so a step that
 * changes the server has to drop what these remember about it. connect has to succeed before
 * connected_client hands out a client.
 */
#include "engine/cloud/cloud_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_making.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/sentences.hpp"
#include "engine/cloud/signed_download.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/slash_path.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud {

namespace {

// The address the site names for the service's requests: the site's host, unless the service
// takes it from a setting and the site sets it.
std::string site_address(const core::Server& site, const CloudFlows& flows) {
  // An unset or blank setting falls through to the site's host, so a caller gets an empty address
  // only if the host itself is empty.
  if (!flows.address_setting.empty()) {
    std::string named = site_setting(site, flows.address_setting);
    if (!named.empty()) return named;
  }
  return site.host;
}

// A site address that names plain http to another computer: its credentials would travel in
// the clear.
std::optional<std::string> site_plain_http_refusal(std::string_view address) {
  const std::string_view host = core::trim_unicode_whitespace(address);
  if (!core::ascii_istarts_with(host, "http://")) return std::nullopt;
  return plain_http_refusal(host);
}

}  // namespace

Task<CommandResult> CloudBackend::connect(const CommandContext& ctx, const core::Server& server,
                                          const core::Credentials& credentials) {
  // What the last connection learned goes first, so an early return below can't leave a client or
  // remembered folders that belong to another site or account.
  client_.reset();
  if (path_cache_) path_cache_->clear();
  upload_folder_seen_.reset();
  // A token renewed earlier in this backend's life survives a reconnect to the same site:
  // the credentials given are those the site was opened with, older than the token.
  const bool keep_renewed = has_site_ && site_ == server && signed_in_by_oauth_ &&
                            oauth_token_from_json(credentials_.password).has_value();
  // Everything in credentials_ is kept along with the renewed token, so in that case the
  // credentials argument is ignored. A different site, a sign-in that did not go through
  // oauth_token, or a password that doesn't parse as a token makes the argument win.
  if (!keep_renewed) credentials_ = credentials;
  site_ = server;
  has_site_ = true;

  // An anonymous logon without a password has nothing that could be read on the way, so it may use
  // plain http. With a password set it is checked like any other logon.
  const bool anonymous =
      credentials_.logon_type == core::LogonType::Anonymous && credentials_.password.empty();
  // Services with plain_http_form skip this refusal; their client is told to ask before plain http
  // once it exists, further down. This check comes before configure and sign_in, so a refused
  // address ends the connect before either runs.
  if (!service_.capabilities.plain_http_form && !anonymous) {
    if (auto refused = site_plain_http_refusal(site_address(server, service_.flows))) {
      cloud_log_error(ctx, std::move(*refused));
      co_return CommandResult::FailedFinal;
    }
  }
  // configure has to run after site_ is stored, because setting() reads from site_, and before the
  // client is built.
  const CommandResult configured = co_await configure(ctx);
  if (configured != CommandResult::Ok) co_return configured;

  auto client = build_client(ctx);
  if (!client) {
    cloud_log_error(ctx, fmt::format("Could not set up the HTTP client: {}", client.error()));
    co_return CommandResult::FailedFinal;
  }
  client_ = std::move(*client);
  if (service_.capabilities.plain_http_form) client_->ask_before_plain_http();

  // client_ is already set here because signing in may need it: oauth_token takes it through
  // connected_client. After a failed sign-in it is dropped again, so later operations find no
  // half-connected client.
  const CommandResult signed_in = drop_client_when_busy(co_await sign_in(ctx));
  if (signed_in != CommandResult::Ok) client_.reset();
  co_return signed_in;
}

// site_, credentials_ and the sign-in flag stay as they are. connect compares against them to
// decide whether a renewed token may be used again.
Task<void> CloudBackend::disconnect(const CommandContext&) {
  client_.reset();
  listed_path_.reset();
  if (path_cache_) path_cache_->clear();
  upload_folder_seen_.reset();
  co_return;
}

Task<CommandResult> CloudBackend::rename(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  // Renaming an item to its own place counts as done without a request. Past this point a service
  // that looks at targets would look up the same item twice for nothing. The comparison is exact,
  // so "a.txt" to "A.txt" goes on as a real rename.
  if (from_dir.segments == to_dir.segments && from_name == to_name) {
    cloud_log_rename(ctx, from_dir, from_name, to_dir, to_name);
    co_return CommandResult::Ok;
  }
  // The item moved may be the upload folder remembered as present, or one above it. The note is
  // dropped before the request, so it is gone even when the rename fails halfway.
  upload_folder_seen_.reset();
  co_return drop_client_when_busy(co_await rename_item(ctx, from_dir, from_name, to_dir, to_name));
}

Task<CommandResult> CloudBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                        std::string_view name) {
  upload_folder_seen_.reset();
  co_return drop_client_when_busy(co_await run_rmdir(ctx, parent, name));
}

Task<CommandResult> CloudBackend::delete_files(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::vector<std::string>& names) {
  upload_folder_seen_.reset();
  co_return drop_client_when_busy(co_await run_delete_files(ctx, directory, names));
}

// Tells three outcomes apart: an error when the look failed, an empty optional when nothing has
// that name, and an entry otherwise. The entry carries just the kind and the name as the caller
// spelt it, not the server's spelling.
Task<std::expected<std::optional<DirEntry>, CommandResult>> CloudBackend::look_at_name(
    const CommandContext& ctx, const core::ServerPath& dir, std::string_view name) {
  CommandContext quiet = ctx;
  // The look's own log lines are collected in a fresh HeldLog instead of going out with the
  // caller's.
  quiet.held_log = std::make_shared<HeldLog>();
  CommandResult result = co_await begin_operation(quiet);
  std::optional<DirEntry> found;
  if (result == CommandResult::Ok) {
    auto item = co_await item_at(quiet, path_components_with_child(dir.segments, name));
    if (!item) {
      result = item.error();
    } else if (*item) {
      DirEntry& entry = found.emplace();
      entry.name = std::string(name);
      entry.is_dir = (*item)->is_dir;
    }
  }
  // list has already dropped the client if it timed out, but item_at then puts listed_path_ back,
  // so this second call is what clears it.
  if (drop_client_when_busy(result) != CommandResult::Ok) co_return std::unexpected(result);
  co_return found;
}

Task<CommandResult> CloudBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  co_return drop_client_when_busy(co_await run_mkdir(ctx, path));
}

Task<CommandResult> CloudBackend::chmod(const CommandContext& ctx,
                                        const core::ServerPath& directory, std::string_view name,
                                        std::string_view permissions) {
  co_return drop_client_when_busy(co_await run_chmod(ctx, directory, name, permissions));
}

Task<CommandResult> CloudBackend::raw_command(const CommandContext& ctx, std::string_view) {
  send_log(ctx, LogKind::Error, std::string(service_.no_raw_commands));
  co_return drop_client_when_busy(CommandResult::Unsupported);
}

Task<ListResult> CloudBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                    std::string_view text, bool refresh, bool typed,
                                    bool show_hidden) {
  auto listing = co_await run_list(ctx, path, text, refresh, typed, show_hidden);
  // The returned value is not needed: the same error is still in listing, and the call is made for
  // its effect on client_ and listed_path_.
  if (!listing) drop_client_when_busy(listing.error());
  co_return listing;
}

Task<CommandResult> CloudBackend::transfer(const CommandContext& ctx,
                                           const TransferRequest& request) {
  // Not a ?: with an await in each arm: g++ 12 mishandles that expression's temporaries (it freed
  // memory it never held in a coroutine written that way).
  CommandResult result;
  if (request.settings.upload) {
    result = co_await upload(ctx, request);
    // The folder may be what failed it.
    if (result != CommandResult::Ok) upload_folder_seen_.reset();
  } else {
    result = co_await download(ctx, request);
  }
  co_return drop_client_when_busy(result);
}

Task<CommandResult> CloudBackend::run_rmdir(const CommandContext& ctx,
                                            const core::ServerPath& parent, std::string_view name) {
  // A folder that may not be removed, such as the root, ends the call here, before begin_operation
  // and before the cache is touched.
  const auto folder = cloud_folder_to_remove(
      ctx, parent, name, cloud_sentence(service_.protocol, Sentence::RootRemoval));
  if (!folder) co_return folder.error();
  CommandResult result = co_await begin_operation(ctx);
  // On a service whose removal call takes files and folders alike, rmdir on a file's name would
  // delete the file. The kind is looked up first, and anything but a folder is refused.
  if (result == CommandResult::Ok && service_.flows.removes_either_kind) {
    result =
        co_await refuse_other_kind(ctx, folder->segments, core::server_path_display(*folder), true);
  }
  if (result == CommandResult::Ok) result = co_await remove_folder(ctx, *folder);
  // The cached entries go whatever the result, because a removal that failed or timed out may
  // still have taken effect on the server. The cost of erasing too much is another look-up.
  if (path_cache_) path_cache_->erase_subtree(folder->segments);
  co_return result;
}

Task<CommandResult> CloudBackend::run_delete_files(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::vector<std::string>& names) {
  const CommandResult ready = co_await begin_operation(ctx);
  if (ready != CommandResult::Ok) co_return ready;
  // The lambda is a coroutine that reads its captures by reference, so both it and this frame must
  // stay alive while it runs. Awaiting cloud_delete_in below, rather than returning its task,
  // ensures that.
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    const std::vector<std::string> path = path_components_with_child(directory.segments, name);
    if (service_.flows.removes_either_kind) {
      // The mirror of the check in run_rmdir: the last argument false means a file is expected, so
      // a folder of this name is refused instead of being removed with its contents. The refusal
      // is this one name's result and is handed back to cloud_delete_in.
      const CommandResult file = co_await refuse_other_kind(
          ctx, path, core::server_path_format_file(directory, name), false);
      if (file != CommandResult::Ok) co_return file;
    }
    const CommandResult deleted = co_await delete_file(ctx, directory, name);
    if (path_cache_) path_cache_->erase_subtree(path);
    co_return deleted;
  };
  co_return co_await cloud_delete_in(ctx, directory, names, remove);
}

Task<CommandResult> CloudBackend::rename_item(const CommandContext& ctx,
                                              const core::ServerPath& from_dir,
                                              std::string_view from_name,
                                              const core::ServerPath& to_dir,
                                              std::string_view to_name) {
  cloud_log_rename(ctx, from_dir, from_name, to_dir, to_name);
  CommandResult result = co_await begin_operation(ctx);
  if (result == CommandResult::Ok && service_.flows.rename_looks_at_target) {
    // This comes before move, since a service that sets rename_looks_at_target gets its check for
    // a taken name from here. A failed look also stops the rename, as the target's state is then
    // unknown.
    result = co_await refuse_existing_target(ctx, from_dir, from_name, to_dir, to_name);
  }
  if (result == CommandResult::Ok)
    result = co_await move(ctx, from_dir, from_name, to_dir, to_name);
  // Whatever the cache holds for the old path and below is stale once the item has moved: after
  // /a/b becomes /c/b, a cached /a/b/x would lead to an item under the wrong path. It is erased
  // after a failure too, when the item's place is uncertain.
  if (path_cache_) {
    path_cache_->erase_subtree(path_components_with_child(from_dir.segments, from_name));
  }
  co_return result;
}

Task<CommandResult> CloudBackend::run_mkdir(const CommandContext& ctx,
                                            const core::ServerPath& path) {
  // The root has no segments and is there already, so asking for it succeeds without a log line or
  // a request.
  if (path.segments.empty()) co_return CommandResult::Ok;
  send_log(ctx, LogKind::Status,
           fmt::format("Creating folder {}\u2026", core::server_path_display(path)));
  CommandResult result = co_await begin_operation(ctx);
  if (result == CommandResult::Ok) {
    auto made = co_await make_folder_chain(ctx, path.segments);
    if (!made) result = made.error();
  }
  co_return result;
}

// Gives cloud_make_folder_chain the two steps it needs, a look-up and a making, and returns the
// string it ends with or the error that stopped it. The lambdas refer to this frame, so the chain
// is awaited here.
Task<CloudResult<std::string>> CloudBackend::make_folder_chain(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const LookUpChild look_up = [&](const std::vector<std::string>& at, const CachedItem& parent) {
    return look_up_child(ctx, at, parent);
  };
  const MakeFolderAt make = [&](const std::vector<std::string>& at,
                                const CachedItem& parent) -> Task<CloudResult<std::string>> {
    // For at = {a, b, c}, a service that makes missing parents itself has /a, /a/b and /a/b/c
    // checked, from index 0. Otherwise the index is 3 - 1 = 2, and just /a/b/c is looked at.
    if (service_.flows.chain_looks_at_files) {
      // Where the server makes the folders above too, any of them may be a file.
      const CommandResult free = co_await refuse_file_on_path(
          ctx, at, service_.flows.server_makes_parents ? 0 : at.size() - 1);
      if (free != CommandResult::Ok) co_return std::unexpected(free);
    }
    core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
    folder.segments = at;
    // make_folder runs under the context that FolderMaking supplies, not under ctx, and end() has
    // to be told the outcome before the result goes back to the chain.
    FolderMaking making(ctx, std::move(folder));
    auto made = co_await make_folder(making.context(), at, parent);
    making.end(made ? CommandResult::Ok : made.error());
    co_return made;
  };
  const FolderChainRules rules{.server_makes_parents = service_.flows.server_makes_parents,
                               .file_in_the_way = [this](const std::vector<std::string>& at) {
                                 return file_in_the_way(at);
                               }};
  co_return co_await cloud_make_folder_chain(ctx, path_cache_, path, look_up, make, rules);
}

// Wraps an upload in its opening and closing log lines. The checks run from cheap to dear: the
// local file's metadata, then its size, then the look at the target, and send is called only when
// all of them pass.
Task<CommandResult> CloudBackend::framed_upload(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const UploadSteps& send) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  send_log(ctx, LogKind::Status,
           fmt::format("Uploading {}", core::utf8_repair(request.local_path)));
  std::uint64_t size = 0;
  CommandResult result = co_await begin_operation(ctx);
  if (result == CommandResult::Ok) {
    auto local = co_await cloud_local_file_metadata(ctx, request.local_path);
    if (local) {
      // Kept outside the branch because the closing line needs it. If begin_operation or the
      // metadata read fails, the size stays 0.
      size = local->size;
      result = refuse_empty_file(ctx, *local);
      if (result == CommandResult::Ok) {
        result = co_await refuse_folder_at_target(ctx, request, *local);
      }
      if (result == CommandResult::Ok) {
        // The caller's context is copied, so the two upload marks reach send alone. The source
        // opened by the metadata step is passed along with it.
        CommandContext uploading = ctx;
        uploading.makes_upload_folders = true;
        uploading.opened_source = local->opened;
        result = co_await send(uploading, *local);
      }
    } else {
      result = local.error();
    }
  }
  // Reached on every outcome, so an upload that was announced also gets its ending passed to
  // log_transfer_end.
  log_transfer_end(
      ctx, {.upload = true, .result = result, .size = size, .took = clock::now() - started});
  co_return result;
}

// Stops an upload whose target name belongs to a folder. A file of that name, or nothing at all,
// gives Ok: whether a file may be overwritten is not decided here.
Task<CommandResult> CloudBackend::refuse_folder_at_target(const CommandContext& ctx,
                                                          const TransferRequest& request,
                                                          const LocalFileMetadata& local) {
  if (service_.flows.skips_upload_target_look) co_return CommandResult::Ok;
  // A name no item can have, or a local file that is not a plain file, is the upload's own to
  // refuse, before anything is sent: there is nothing to look at.
  if (!listing_name_usable(request.remote_name) || !local.is_regular) co_return CommandResult::Ok;
  bool folder_there = false;
  if (request.listed_namesakes) {
    // The session's own listing of the folder answers: a folder upload asks nothing per file.
    const auto picked = listed_namesake(request);
    // The error means the listing's names give no single answer for this one. It fails the upload
    // rather than guessing which entry is meant.
    if (!picked) {
      cloud_log_error(ctx, picked.error());
      co_return CommandResult::Failed;
    }
    // The first star opens the expected, the second the optional. The index fits listed_namesakes
    // because listed_namesake collects the names in that same order.
    folder_there = *picked && (*request.listed_namesakes)[**picked].is_dir;
  } else {
    // Without a listing in hand the look costs a listing of the remote folder through item_at. If
    // that fails, the upload fails with its reason instead of going ahead blind.
    auto target = co_await item_at(
        ctx, path_components_with_child(request.remote_dir.segments, request.remote_name));
    if (!target) co_return target.error();
    folder_there = *target && (*target)->is_dir;
  }
  if (!folder_there) co_return CommandResult::Ok;
  cloud_log_error(ctx, folder_in_the_way(request.remote_name));
  co_return CommandResult::Failed;
}

// Returns the index of the entry that matches remote_name under the service's name rules. An empty
// optional means either that no entry matches or that the request carries no listing, so a caller
// must test listed_namesakes itself to tell these apart.
std::expected<std::optional<std::size_t>, std::string> CloudBackend::listed_namesake(
    const TransferRequest& request) const {
  if (!request.listed_namesakes) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& entry : *request.listed_namesakes) names.push_back(entry.name);
  return pick_child(names, request.remote_name, service_.flows.names);
}

bool CloudBackend::listing_shows_name_free(const TransferRequest& request) const {
  // No listing is no proof, so the answer is false. False thus means "not known to be free", and
  // it also covers a match and a pick that failed.
  if (!request.listed_namesakes) return false;
  const auto picked = listed_namesake(request);
  return picked && !*picked;
}

// The path needs at least one component, since its last one is read. For {a, b} the folder is /a
// and the name b.
std::string CloudBackend::file_in_the_way(const std::vector<std::string>& path) const {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments.assign(path.begin(), path.end() - 1);
  return cloud_sentence(
      service_.protocol, Sentence::FileInTheWay,
      {.path = core::server_path_format_file(folder, path.back()), .name = path.back()});
}

std::string CloudBackend::folder_in_the_way(std::string_view name) const {
  return fmt::format("A folder named {} already exists", name);
}

CommandResult CloudBackend::refuse_empty_file(const CommandContext& ctx,
                                              const LocalFileMetadata& local) const {
  if (local.size != 0) return CommandResult::Ok;
  std::string refusal = cloud_sentence(service_.protocol, Sentence::EmptyFile);
  // A service without a sentence for empty files accepts them, so the wording doubles as the
  // switch. Where there is one, the result is FailedFinal, not Failed.
  if (refusal.empty()) return CommandResult::Ok;
  cloud_log_error(ctx, std::move(refusal));
  return CommandResult::FailedFinal;
}

// Wraps a download in its log lines. prepare fills in how the bytes are fetched, and
// cloud_download then does the transfer, so nothing is fetched when begin_operation or prepare
// fails.
Task<CommandResult> CloudBackend::framed_download(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const DownloadSteps& prepare,
                                                  std::optional<std::string> named) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  // A name given by the caller wins, then the bare file name if the service shows that, then the
  // full remote path. The same text goes to prepare, so its messages can match the opening line.
  std::string shown = named ? std::move(*named)
                      : service_.flows.shows_file_name_alone
                          ? request.remote_name
                          : core::server_path_format_file(request.remote_dir, request.remote_name);
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}", shown));
  TransferEnding ending;
  ending.result = co_await begin_operation(ctx);
  CloudDownload download = cloud_download_for(request);
  if (ending.result == CommandResult::Ok) ending.result = co_await prepare(download, shown);
  if (ending.result == CommandResult::Ok) {
    auto done = co_await cloud_download(ctx, std::move(download));
    ending.result = done ? CommandResult::Ok : done.error();
    // A local copy that was already whole counts as success, but it is marked so that
    // log_transfer_end doesn't announce a transfer.
    ending.copy_was_complete = done && *done == DownloadOutcome::AlreadyComplete;
  }
  ending.took = clock::now() - started;
  log_transfer_end(ctx, ending);
  co_return ending.result;
}

// The order of the branches decides. closes_every_transfer overrides the rest; otherwise a good
// upload gets the service's sentence with its size, a failed upload the common closing line, and a
// good download "Transfer complete". A failed download matches no branch and gets no line here.
void CloudBackend::log_transfer_end(const CommandContext& ctx, const TransferEnding& ending) const {
  if (service_.flows.closes_every_transfer) {
    cloud_transfer_closing_line(ctx, ending.result);
  } else if (ending.upload && ending.result == CommandResult::Ok) {
    send_log(ctx, LogKind::Status,
             cloud_sentence(service_.protocol, Sentence::UploadComplete, {.size = ending.size}));
  } else if (ending.upload) {
    cloud_transfer_closing_line(ctx, ending.result);
  } else if (ending.result == CommandResult::Ok && !ending.copy_was_complete) {
    send_log(ctx, LogKind::Status, "Transfer complete");
  } else if (ending.result == CommandResult::Ok) {
    const std::string closing = cloud_sentence(service_.protocol, Sentence::CompleteCopyClosing);
    if (!closing.empty()) send_log(ctx, LogKind::Status, closing);
  }
}

// The base answer is "no such child", not an error, so a service that can't look up a single child
// doesn't fail the chain by it.
Task<CloudResult<std::optional<CachedItem>>> CloudBackend::look_up_child(
    const CommandContext&, const std::vector<std::string>&, const CachedItem&) {
  co_return std::optional<CachedItem>();
}

// Walks down from index from and looks at one prefix of the path at a time. With {a, b, c} and
// from 0 it asks for /a, /a/b and /a/b/c, and the first that is a file fails the call. Each step
// costs a look through item_at.
Task<CommandResult> CloudBackend::refuse_file_on_path(const CommandContext& ctx,
                                                      const std::vector<std::string>& path,
                                                      std::size_t from) {
  for (std::size_t level = from; level < path.size(); ++level) {
    // The end of the range is exclusive, hence the + 1: level 0 copies one component, level 1 two.
    const std::vector<std::string> at(path.begin(),
                                      path.begin() + static_cast<std::ptrdiff_t>(level) + 1);
    auto item = co_await item_at(ctx, at);
    if (!item) co_return item.error();
    // Nothing there: nothing can stand below it either.
    if (!*item) break;
    if (!(*item)->is_dir) {
      cloud_log_error(ctx, file_in_the_way(at));
      co_return CommandResult::Failed;
    }
  }
  co_return CommandResult::Ok;
}

Task<CloudResult<std::string>> CloudBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>&,
                                                         const CachedItem&) {
  send_log(ctx, LogKind::Error, "This service can't create folders.");
  co_return std::unexpected(CommandResult::Unsupported);
}

// folder tells which kind the caller means to remove. With true, a file at path is refused with
// FileNotFolder; with false, a folder is refused with FolderNotFile. The path must have at least
// one component.
Task<CommandResult> CloudBackend::refuse_other_kind(const CommandContext& ctx,
                                                    const std::vector<std::string>& path,
                                                    const std::string& shown, bool folder) {
  // A name no item can have is the removal's own to refuse, before anything is sent.
  if (!listing_name_usable(path.back())) co_return CommandResult::Ok;
  auto item = co_await item_at(ctx, path);
  if (!item) co_return item.error();
  // Nothing there is the removal's own to report, in its words.
  if (!*item || (*item)->is_dir == folder) co_return CommandResult::Ok;
  cloud_log_error(ctx, cloud_sentence(service_.protocol,
                                      folder ? Sentence::FileNotFolder : Sentence::FolderNotFile,
                                      {.path = shown}));
  co_return CommandResult::Failed;
}

Task<CommandResult> CloudBackend::refuse_existing_target(const CommandContext& ctx,
                                                         const core::ServerPath& from_dir,
                                                         std::string_view from_name,
                                                         const core::ServerPath& to_dir,
                                                         std::string_view to_name) {
  // The target is looked at first because a free name settles the matter with one look. The source
  // is looked up only when something is already there.
  auto target = co_await item_at(ctx, path_components_with_child(to_dir.segments, to_name));
  if (!target) co_return target.error();
  if (!*target) co_return CommandResult::Ok;
  // A missing source is move's to report, with its own sentence.
  auto source = co_await item_at(ctx, path_components_with_child(from_dir.segments, from_name));
  if (!source) co_return source.error();
  // Equal ids mean both names lead to the same item. Under name rules that ignore case, "report"
  // to "Report" finds the existing entry as its own target, and that rename has to be let through.
  if (!*source || (*source)->id == (*target)->id) co_return CommandResult::Ok;
  co_return cloud_refuse_taken(ctx, to_dir, to_name);
}

// Finds an item by listing its parent, for callers that have just a path. An empty optional means
// nothing is there, while an error means the look could not tell. Callers have to keep the two
// apart, or they might treat an unreadable folder as empty.
Task<CloudResult<std::optional<CachedItem>>> CloudBackend::item_at(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  // The root has no parent to list and no name to pick, so it is reported as no item.
  if (path.empty()) co_return std::optional<CachedItem>();
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments.assign(path.begin(), path.end() - 1);
  CommandContext quiet = ctx;
  quiet.held_log = std::make_shared<HeldLog>();
  // A successful list sets listed_path_ to the folder it read. Without putting the old value back,
  // a hidden look would change the folder that an empty path stands for in open_listing.
  const std::optional<core::ServerPath> listed = listed_path_;
  auto listing = co_await list(quiet, folder, "", false, false, false);
  listed_path_ = listed;
  if (!listing) {
    // A folder that is not there holds nothing; one that is there but could not be listed may
    // hold anything, so the look fails with the listing's reason.
    if (listing.error() == CommandResult::Failed && !folder.segments.empty()) {
      // Say /a/b can't be listed while looking for /a/b/c. The call repeats itself for /a/b, which
      // lists /a; if b is missing or is a file, c can't exist and the answer is "nothing". Each
      // round is one component shorter and the root is not retried, so the recursion ends.
      auto above = co_await item_at(ctx, folder.segments);
      if (!above) co_return std::unexpected(above.error());
      if (!*above || !(*above)->is_dir) co_return std::optional<CachedItem>();
    }
    // Only now is the failure real, so the errors held back during the quiet listing are shown.
    // When the folder proved to be missing they are dropped with quiet.
    send_held_errors(ctx, *quiet.held_log);
    co_return std::unexpected(listing.error());
  }
  // The views point into listing, which has to stay unchanged until the pick is done.
  std::vector<std::string_view> names;
  names.reserve(listing->entries.size());
  for (const auto& entry : listing->entries) names.push_back(entry.name);
  const auto picked = pick_child(names, path.back(), service_.flows.names);
  if (!picked) {
    cloud_log_error(ctx, picked.error());
    co_return std::unexpected(CommandResult::Failed);
  }
  if (!*picked) co_return std::optional<CachedItem>();
  const DirEntry& entry = listing->entries[**picked];
  // The path stands for the item's id, spelt as the server spells it.
  co_return CachedItem{cloud_slash_path(path_components_with_child(folder.segments, entry.name)),
                       entry.name, entry.is_dir};
}

// The base version has nothing to prepare. It can run more than once in one operation, because
// item_at lists a folder and run_list calls it again, so a service's own version must stand
// repeating.
Task<CommandResult> CloudBackend::begin_operation(const CommandContext&) {
  co_return CommandResult::Ok;
}

CommandResult CloudBackend::refuse_full_folder(const CommandContext& ctx,
                                               const core::ServerPath& folder) const {
  cloud_log_error(ctx, cloud_sentence(service_.protocol, Sentence::FolderNotEmpty,
                                      {.path = core::server_path_display(folder)}));
  return CommandResult::Failed;
}

Task<CommandResult> CloudBackend::delete_file(const CommandContext& ctx, const core::ServerPath&,
                                              const std::string&) {
  send_log(ctx, LogKind::Error, "This service can't delete files.");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> CloudBackend::remove_folder(const CommandContext& ctx,
                                                const core::ServerPath&) {
  send_log(ctx, LogKind::Error, "This service can't remove folders.");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> CloudBackend::move(const CommandContext& ctx, const core::ServerPath&,
                                       std::string_view, const core::ServerPath&,
                                       std::string_view) {
  send_log(ctx, LogKind::Error, "This service can't rename or move items.");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> CloudBackend::download(const CommandContext& ctx,
                                           const TransferRequest& request) {
  // Returns prepare_download's task as it is. The task uses ctx and request by reference, and both
  // outlive it because framed_download is awaited in this frame.
  const DownloadSteps prepare = [&](CloudDownload& download, const std::string&) {
    return prepare_download(ctx, request, download);
  };
  co_return co_await framed_download(ctx, request, prepare);
}

Task<CommandResult> CloudBackend::upload(const CommandContext& ctx,
                                         const TransferRequest& request) {
  // The context handed in must be used, not the outer ctx: it alone carries the permission to make
  // upload folders and the opened source file.
  const UploadSteps send = [&](const CommandContext& uploading, const LocalFileMetadata& local) {
    return send_file(uploading, request, local);
  };
  co_return co_await framed_upload(ctx, request, send);
}

// Returning an error here makes framed_download stop before cloud_download, so the transfer itself
// is not started.
Task<CommandResult> CloudBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest&, CloudDownload&) {
  send_log(ctx, LogKind::Error, "This service can't download files.");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> CloudBackend::send_file(const CommandContext& ctx, const TransferRequest&,
                                            const LocalFileMetadata&) {
  send_log(ctx, LogKind::Error, "This service can't upload files.");
  co_return CommandResult::Unsupported;
}

// The sender keeps a pointer to this backend and goes through send_authorized for its requests, so
// it must not outlive the backend.
DownloadSender CloudBackend::authorized_download(std::string url) {
  return cloud_signed_ranged_get(
      [this](const CommandContext& c, const RequestBuilder& build) {
        return send_authorized(c, build);
      },
      std::move(url));
}

void CloudBackend::download_signed(const CommandContext& ctx, const TransferRequest& request,
                                   CloudDownload& download, std::string url) {
  download.send = authorized_download(std::move(url));
  download.report_error = cloud_report_missing_file(
      ctx, core::server_path_format_file(request.remote_dir, request.remote_name));
}

// Fetches the link with a plain GET, not through send_authorized. The sender holds its own handle
// to the client, so it doesn't depend on client_ or on this backend once made.
CloudResult<DownloadSender> CloudBackend::link_sender(std::string link) const {
  HttpClientPtr client = http_client();
  // Nothing is logged here, unlike in connected_client, so the caller receives the bare result.
  if (!client) return std::unexpected(CommandResult::NotConnected);
  return cloud_ranged_get(
      [client = std::move(client), link = std::move(link)]() -> Task<CloudResult<HttpRequest>> {
        co_return client->get(link);
      });
}

CommandResult CloudBackend::link_download(CloudDownload& download, std::string link) const {
  auto sender = link_sender(std::move(link));
  if (!sender) return sender.error();
  // Only the sender is replaced. The other fields of download keep what they held, whereas
  // download_signed also sets report_error.
  download.send = std::move(*sender);
  return CommandResult::Ok;
}

Task<CloudResult<HttpReply>> CloudBackend::send_link_get(const CommandContext& ctx,
                                                         std::string link,
                                                         std::uint64_t from) const {
  auto fetch = link_sender(std::move(link));
  if (!fetch) co_return std::unexpected(fetch.error());
  // The sender lives in this frame, so its task is awaited here and not passed on to the caller.
  // from is the byte offset to begin at.
  co_return co_await (*fetch)(ctx, from);
}

// The last three arguments of list, refresh, typed and show_hidden, have no effect in this
// version.
Task<ListResult> CloudBackend::run_list(const CommandContext& ctx, const core::ServerPath& path,
                                        std::string_view text, bool, bool, bool) {
  const CommandResult ready = co_await begin_operation(ctx);
  if (ready != CommandResult::Ok) co_return std::unexpected(ready);
  const auto folder = open_listing(ctx, path, text);
  if (!folder) co_return std::unexpected(folder.error());
  // A failed result is passed on as well, because finish_listing also has clean-up to do for a
  // failed listing.
  auto entries = co_await list_folder(ctx, *folder);
  co_return finish_listing(ctx, *folder, std::move(entries));
}

CloudResult<core::ServerPath> CloudBackend::open_listing(const CommandContext& ctx,
                                                         const core::ServerPath& path,
                                                         std::string_view text) const {
  // An empty path stands for the last listed folder if the service wants that and one is known. If
  // /docs was listed last, an empty path with the text "old" is resolved from /docs. Both arms are
  // existing objects, so the reference binds without a copy.
  const core::ServerPath& from =
      path.empty && service_.flows.empty_path_is_last_listed && listed_path_ ? *listed_path_ : path;
  auto folder = core::server_path_resolve_in_folder(from, text);
  if (!folder) {
    cloud_log_error(
        ctx, cloud_sentence(service_.protocol, Sentence::ListingPathInvalid,
                            {.path = core::server_path_display(from), .name = std::string(text)}));
    return std::unexpected(CommandResult::Failed);
  }
  if (!service_.flows.lists_quietly) {
    send_log(ctx, LogKind::Status,
             fmt::format("Listing {}\u2026", core::server_path_display(*folder)));
  }
  return std::move(*folder);
}

ListResult CloudBackend::finish_listing(const CommandContext& ctx, const core::ServerPath& folder,
                                        CloudResult<std::vector<DirEntry>> entries) {
  // What a large listing's pages and records held is free now; a failed one may have held up
  // to its bounds.
  if (!entries || entries->size() >= kLargeListingEntries) give_back_free_heap();
  if (!entries) return std::unexpected(entries.error());
  DirListing listing = dir_listing_new(folder);
  listing.entries = std::move(*entries);
  const auto say_listed = [&] {
    if (service_.flows.no_listed_line) return;
    send_log(ctx, LogKind::Status, fmt::format("Listed {}", core::server_path_display(folder)));
  };
  // drop_unusable_entries is given ctx and may write lines of its own, so the flag settles whether
  // "Listed" comes before or after them. Exactly one of the two calls runs.
  if (service_.flows.listed_before_names_checked) say_listed();
  drop_unusable_entries(ctx, listing.entries);
  if (!service_.flows.listed_before_names_checked) say_listed();
  // Comes after the error return, so a failed listing leaves the last good folder in place.
  set_listed_path(folder);
  return listing;
}

Task<CloudResult<std::vector<DirEntry>>> CloudBackend::list_folder(const CommandContext& ctx,
                                                                   const core::ServerPath&) {
  send_log(ctx, LogKind::Error, "This service can't list folders.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CommandResult> CloudBackend::run_chmod(const CommandContext& ctx, const core::ServerPath&,
                                            std::string_view, std::string_view) {
  send_log(ctx, LogKind::Error, std::string(service_.no_permissions));
  co_return CommandResult::Unsupported;
}

Task<CommandResult> CloudBackend::configure(const CommandContext&) { co_return CommandResult::Ok; }

std::string CloudBackend::setting(std::string_view key) const { return site_setting(site_, key); }

// Fills user and secret in place, and only when the logon type calls for asking. Ok without a
// question means that what the caller had is to be used, and on Cancelled both are left as they
// were.
Task<CommandResult> CloudBackend::ask_secret(const CommandContext& ctx,
                                             const SecretQuestion& question, std::string& user,
                                             std::string& secret) const {
  const auto logon = credentials_.logon_type;
  const bool asks = logon == core::LogonType::Ask ||
                    (question.interactive_asks && logon == core::LogonType::Interactive);
  // A secret already at hand, such as one typed earlier, is not asked for again.
  if (!asks || !secret.empty()) co_return CommandResult::Ok;
  constexpr std::uint8_t kAskUserName = 1;
  PasswordPrompt prompt;
  const bool ask_user = question.ask_user_name && user.empty();
  prompt.flags = ask_user ? kAskUserName : 0;
  prompt.host = question.host;
  prompt.message = question.message;
  prompt.user = user;
  EnginePrompt asked = std::move(prompt);
  auto answer = co_await engine_ask_user(ctx, std::move(asked));
  auto* typed = answer ? std::get_if<PasswordAnswer>(&*answer) : nullptr;
  // No answer, an answer of another kind and a declined prompt all count as the user cancelling.
  if (typed == nullptr || typed->declined) co_return CommandResult::Cancelled;
  secret = std::move(typed->password);
  // The user name is replaced only if it was asked for and given; a name the caller already had is
  // never overwritten.
  if (ask_user && typed->user) user = *typed->user;
  co_return CommandResult::Ok;
}

std::expected<HttpClientPtr, std::string> CloudBackend::build_client(const CommandContext& ctx) {
  auto builder = cloud_http_client_builder(*ctx.options, site_);
  if (!builder) return std::unexpected(builder.error());
  // With redirects off, the service's code receives the redirect reply itself and decides what to
  // do with it.
  if (service_.flows.follows_no_redirects) builder->redirect_policy(RedirectPolicy::none());
  return builder->build();
}

CloudResult<HttpClientPtr> CloudBackend::connected_client(const CommandContext& ctx) const {
  if (!client_) {
    cloud_log_error(ctx, "Not connected.");
    return std::unexpected(CommandResult::NotConnected);
  }
  // The caller gets its own handle, so a client_.reset() during a later await doesn't take the
  // client away from a request in progress.
  return client_;
}

// Passes the result through unchanged, so it can wrap an awaited call. After a timeout client_ is
// empty, and connected_client answers NotConnected until connect builds a new one. The path cache
// is left alone.
CommandResult CloudBackend::drop_client_when_busy(CommandResult result) {
  if (result == CommandResult::TimedOut) {
    client_.reset();
    listed_path_.reset();
  }
  return result;
}

Task<CloudResult<Token>> CloudBackend::oauth_token(const CommandContext& ctx,
                                                   const OAuthClient& oauth,
                                                   SignInSettings settings) {
  auto client = connected_client(ctx);
  if (!client) co_return std::unexpected(client.error());
  auto token = co_await oauth_sign_in(ctx, *client, oauth, site_, credentials_, settings);
  if (!token) co_return std::unexpected(token.error());
  // Reached only after a successful sign-in, so a failed one leaves the earlier token and settings
  // as they were.
  token_ = *token;
  signed_in_by_oauth_ = true;
  oauth_client_ = oauth;
  oauth_settings_ = settings;
  // Storing the token as the password is what lets a later connect recognise it: it parses this
  // field with oauth_token_from_json and then keeps it over the older credentials it is given.
  credentials_.password = oauth_token_to_json(token_);
  co_return std::move(*token);
}

}  // namespace quillon::engine::cloud
