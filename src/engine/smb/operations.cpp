// The SMB backend's listing and the operations that change a share's tree: making, removing,
// deleting and renaming, each inside one share.
#include <fmt/format.h>

#include "core/utf16.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/commands.hpp"
#include "engine/smb/listing.hpp"
#include "engine/smb/shares.hpp"

namespace quillon::engine::smb {

namespace {

// Opens `inner` with `args`, sets one information class on it and closes it again: the
// outcome of the SET_INFO if it failed, else that of the CLOSE.
SmbTask<void> smb_open_and_set(SmbSession& session, std::string_view share, std::string_view inner,
                               CreateArgs args, std::uint8_t info_class, Bytes buffer) {
  auto tree = co_await smb_tree_connect(session, share);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto opened = co_await smb_create(session, *tree, inner, args);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto set = co_await smb_set_info(session, *tree, opened->file_id, info_class, buffer);
  auto closed = co_await smb_close(session, *tree, opened->file_id);
  if (!set) co_return set;
  co_return closed;
}

SmbTask<void> smb_delete_path(SmbSession& session, std::string_view share, std::string_view inner,
                              bool folder) {
  const Bytes delete_pending{1};
  co_return co_await smb_open_and_set(session, share, inner,
                                      folder ? create::kDeleteFolder : create::kDeleteFile,
                                      kFileDispositionInformation, delete_pending);
}

// FileRenameInformation naming the target inside the share; an existing target is kept.
Bytes rename_buffer(std::string_view target) {
  const Bytes name = core::utf8_to_utf16le(target);
  Bytes out;
  put_zeros(out, 16);  // ReplaceIfExists, reserved, RootDirectory
  put_u32(out, static_cast<std::uint32_t>(name.size()));
  put_bytes(out, name);
  return out;
}

SmbTask<void> smb_rename_body(SmbSession& session, std::string_view share, std::string_view from,
                              std::string_view to) {
  co_return co_await smb_open_and_set(session, share, from, create::kOpenForRename,
                                      kFileRenameInformation, rename_buffer(to));
}

bool same_share(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

SmbTask<void> smb_make_folders(SmbSession& session, std::string_view share, std::string_view inner,
                               std::string_view* refused) {
  auto tree = co_await smb_tree_connect(session, share);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  for (std::size_t end = 0;; ++end) {
    end = inner.find('\\', end);
    const std::string_view prefix = inner.substr(0, end);
    const bool last = end == std::string_view::npos;
    auto made = co_await smb_create(session, *tree, prefix, create::kMakeFolder);
    if (made) {
      if (auto closed = co_await smb_close(session, *tree, made->file_id); !closed) {
        co_return std::unexpected(std::move(closed.error()));
      }
    } else if (last || made.error().kind != SmbError::Kind::Status ||
               made.error().status != status::kNameCollision) {
      if (refused != nullptr) *refused = prefix;
      co_return std::unexpected(std::move(made.error()));
    }
    if (last) co_return SmbResult<void>{};
  }
}

Task<ListResult> SmbBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                  std::string_view text, bool, bool, bool) {
  co_return co_await run_operation<ListResult>(ctx, [&]() -> Task<ListResult> {
    const core::ServerPath base =
        path.empty ? core::server_path_root(core::ServerType::Unix) : path;
    const auto resolved = core::server_path_change(base, text);
    if (!resolved) {
      send_log(ctx, core::LogKind::Error,
               fmt::format("Invalid folder path: {} / {}", core::server_path_display(path), text));
      co_return std::unexpected(CommandResult::Failed);
    }
    const std::string shown = core::server_path_display(*resolved);
    send_log(ctx, core::LogKind::Status, fmt::format("Listing {}\u2026", shown));
    DirListing listing = dir_listing_new(*resolved);
    const SharePath where = smb_split_share_path(resolved->segments);

    if (where.share.empty()) {
      auto shares = co_await call(ctx, smb_enum_shares);
      if (!shares) {
        const auto result = smb_report_error(ctx, "Could not list the shares", shares.error());
        send_log(ctx, core::LogKind::Status,
                 "Type /sharename in the path box to open a share directly.");
        co_return std::unexpected(result);
      }
      listing.entries = entries_from_names(*shares);
    } else {
      auto items = co_await call(ctx, smb_list_folder, where.share, where.inner);
      if (!items) {
        co_return std::unexpected(
            smb_report_error(ctx, fmt::format("Could not list {}", shown), items.error()));
      }
      listing.entries = entries_from_file_records(*items);
    }
    send_log(ctx, core::LogKind::Status, fmt::format("Listed {}", shown));
    home_path_ = *resolved;
    co_return listing;
  });
}

Task<CommandResult> SmbBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  co_return co_await run_operation<CommandResult>(ctx, [&]() -> Task<CommandResult> {
    const std::string shown = core::server_path_display(path);
    send_log(ctx, core::LogKind::Status, fmt::format("Creating folder {}", shown));
    const SharePath where = smb_split_share_path(path.segments);
    SmbResult<void> made;
    if (where.share.empty() || where.inner.empty()) {
      made = std::unexpected(
          SmbError::refused("shares can't be created; create folders inside a share"));
    } else if (!smb_names_allowed(path.segments)) {
      made = std::unexpected(smb_name_refused());
    } else {
      made = co_await call(ctx, smb_make_folders, where.share, where.inner, nullptr);
    }
    if (made) co_return CommandResult::Ok;
    co_return smb_report_error(ctx, fmt::format("Could not create folder {}", shown), made.error());
  });
}

Task<CommandResult> SmbBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                      std::string_view name) {
  co_return co_await run_operation<CommandResult>(ctx, [&]() -> Task<CommandResult> {
    const std::string full = core::server_path_format_file(parent, name);
    send_log(ctx, core::LogKind::Status, fmt::format("Removing folder {}", full));
    const SharePath where = smb_split_share_path(parent.segments, name);
    if (where.inner.empty()) {
      send_log(ctx, core::LogKind::Error, "Shares can't be removed.");
      co_return CommandResult::Failed;
    }
    auto removed = co_await call(ctx, smb_delete_path, where.share, where.inner, true);
    if (removed) co_return CommandResult::Ok;
    co_return smb_report_error(ctx, fmt::format("Could not remove folder {}", full),
                               removed.error());
  });
}

Task<CommandResult> SmbBackend::delete_files(const CommandContext& ctx,
                                             const core::ServerPath& directory,
                                             const std::vector<std::string>& names) {
  co_return co_await run_operation<CommandResult>(ctx, [&]() -> Task<CommandResult> {
    bool some_failed = false;
    for (const auto& name : names) {
      const std::string full = core::server_path_format_file(directory, name);
      send_log(ctx, core::LogKind::Status, fmt::format("Deleting {}", full));
      const SharePath where = smb_split_share_path(directory.segments, name);
      auto deleted = co_await call(ctx, smb_delete_path, where.share, where.inner, false);
      if (deleted) continue;
      const auto result =
          smb_report_error(ctx, fmt::format("Could not delete {}", full), deleted.error());
      if (result != CommandResult::Failed) co_return result;
      some_failed = true;
    }
    co_return some_failed ? CommandResult::Failed : CommandResult::Ok;
  });
}

Task<CommandResult> SmbBackend::rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  co_return co_await run_operation<CommandResult>(ctx, [&]() -> Task<CommandResult> {
    const std::string from_full = core::server_path_format_file(from_dir, from_name);
    const std::string to_full = core::server_path_format_file(to_dir, to_name);
    send_log(ctx, core::LogKind::Status, fmt::format("Renaming {} to {}", from_full, to_full));
    const SharePath from = smb_split_share_path(from_dir.segments, from_name);
    const SharePath to = smb_split_share_path(to_dir.segments, to_name);
    SmbResult<void> renamed;
    if (!same_share(from.share, to.share) || from.inner.empty() || to.inner.empty()) {
      renamed =
          std::unexpected(SmbError::refused("files can only be renamed or moved within one share"));
    } else if (!smb_names_allowed(from_dir.segments, from_name) ||
               !smb_names_allowed(to_dir.segments, to_name)) {
      renamed = std::unexpected(smb_name_refused());
    } else {
      renamed = co_await call(ctx, smb_rename_body, from.share, from.inner, to.inner);
    }
    if (renamed) co_return CommandResult::Ok;
    co_return smb_report_error(ctx, fmt::format("Could not rename {}", from_full), renamed.error());
  });
}

}  // namespace quillon::engine::smb
