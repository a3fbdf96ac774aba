// Listing and the file operations of the SFTP backend: folders made with their missing
// parents, permissions, deletion, folder removal, renaming; raw commands are refused.
#include <fmt/format.h>

#include <charconv>

#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/sftp/listing_entry.hpp"
#include "engine/sftp/requests.hpp"

namespace quillon::engine::sftp {

namespace {

// Drops the connection after an operation that ended with TimedOut.
template <class T>
void forget_lost_connection(const T& result, std::optional<SftpConnection>& connection,
                            std::optional<core::ServerPath>& current_folder) {
  // T is either a bare CommandResult or an expected with a CommandResult as its error. The two are
  // tested differently, so the choice has to be made at compile time.
  bool lost = false;
  if constexpr (std::is_same_v<T, CommandResult>) {
    lost = result == CommandResult::TimedOut;
  } else {
    lost = !result && result.error() == CommandResult::TimedOut;
  }
  if (lost) {
    // The current folder belongs to the lost session and is forgotten with it, so that neither
    // outlives the other.
    connection.reset();
    current_folder.reset();
  }
}

}  // namespace

// Gives the session handle for one operation, or the reason there is none. A TimedOut at this
// point drops the connection here, so callers can return the error at once without going through
// forget_lost_connection.
std::expected<SftpSessionHandle, CommandResult> SftpBackend::begin_operation(
    const CommandContext& ctx) {
  auto started = sftp_operation_start(ctx, connection_);
  if (!started && started.error() == CommandResult::TimedOut) drop_connection();
  return started;
}

// --- listing -------------------------------------------------------------------------------

Task<ListResult> SftpBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                   std::string_view text, bool, bool, bool) {
  // list_folder returns early in many places; wrapping it means that each of those results passes
  // the check for a lost connection. The text is handed over as a string of its own, which the
  // inner coroutine keeps across its suspensions.
  auto result = co_await list_folder(ctx, path, std::string(text));
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

// Resolves the folder, opens it, reads page after page until the server reports the end or the
// limit is reached, then closes the handle. Entries gathered before a failure are not returned,
// except where ignore_invalid_attribute_flags_ lets the listing end early.
Task<ListResult> SftpBackend::list_folder(const CommandContext& ctx, const core::ServerPath& path,
                                          std::string text) {
  const auto started = begin_operation(ctx);
  if (!started) co_return std::unexpected(started.error());
  const SftpSessionHandle sftp = *started;

  std::optional<core::ServerPath> folder;
  // An empty path means the home folder as the base for the text. When that is not known either,
  // folder stays empty and the request ends as an invalid path, before anything is sent.
  if (!path.empty) {
    folder = core::server_path_change(path, text);
  } else if (home_folder_) {
    folder = core::server_path_change(*home_folder_, text);
  }
  if (!folder) {
    send_log(ctx, core::LogKind::Error,
             fmt::format("Invalid folder path: {} / {}", core::server_path_display(path), text));
    co_return std::unexpected(CommandResult::Failed);
  }
  // From here on the server's own form of the path is used: for opening, for the messages, for the
  // paths of links and as the new current folder.
  auto canonical =
      co_await sftp_realpath(ctx, server_type_, sftp, core::server_path_display(*folder));
  if (!canonical) co_return std::unexpected(canonical.error());
  const std::string shown = core::server_path_display(*canonical);
  send_log(ctx, core::LogKind::Status, fmt::format("Listing {}\u2026", shown));

  // Results of sftp_framed are nested. The outer error is a CommandResult that ends the operation
  // as it stands; the inner one is an SftpError, which is reported here together with the path.
  auto opened = co_await sftp_framed(ctx, sftp_opendir(sftp, shown));
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) {
    co_return std::unexpected(
        sftp_report_error(ctx, "Could not open folder " + shown, opened->error()));
  }
  SftpOpenHandle handle(sftp, std::move(**opened));
  DirListing listing = dir_listing_new(*canonical);

  const auto is_transport_failure = [](const SftpError& e) {
    return e.kind == SftpError::Kind::Io || e.kind == SftpError::Kind::Timeout;
  };
  bool full = false;
  while (!full) {
    auto page = co_await sftp_framed(ctx, sftp_readdir(sftp, handle.handle()));
    if (!page) co_return std::unexpected(page.error());
    if (!*page) {
      const auto& error = page->error();
      if (error.kind == SftpError::Kind::Status && error.status == 1) break;  // end of folder
      // With this setting a page that can't be read ends the listing quietly and the entries so
      // far are kept. Io and Timeout errors are exempt, since a broken connection must not look
      // like a complete folder.
      if (ignore_invalid_attribute_flags_ && !is_transport_failure(error)) {
        send_log(ctx, core::LogKind::Trace1, "Ignoring directory listing error: " + error.text());
        break;
      }
      co_return std::unexpected(sftp_report_error(ctx, "Could not read folder " + shown, error));
    }
    for (auto& name : **page) {
      // Raw lines are kept before the filters below, so they also cover ".", ".." and names that
      // are then skipped.
      if (!readdir_no_longname_) dir_listing_keep_raw_line(listing, name.longname);
      if (name.filename == "." || name.filename == "..") continue;
      // The name is the server's choice and must also serve as a local file name. One that fails
      // the check is logged and left out, and the rest of the page is still read.
      if (!core::is_safe_local_file_name(name.filename)) {
        send_log(ctx, core::LogKind::Trace1,
                 "Skipping directory entry with invalid name " + core::quoted_text(name.filename));
        continue;
      }
      // The test comes before the entry is added, so a folder with exactly the maximum gives no
      // message: with a limit of 3, only a fourth usable name sets it off. Skipped names don't
      // count.
      if (listing.entries.size() >= max_listing_entries_) {
        send_log(ctx, core::LogKind::Error,
                 fmt::format("The folder {} holds more than {} entries; only the first {} are "
                             "listed",
                             shown, max_listing_entries_, max_listing_entries_));
        // The break leaves only the loop over this page; the flag ends the outer loop, so that
        // control still reaches the closing of the handle.
        full = true;
        break;
      }
      DirEntry entry = dir_entry_from_name(name, readdir_no_longname_);
      // Each link costs two more requests. If the server refuses the first, the target text just
      // stays unset and the second still decides what the link leads to.
      if (entry.is_link && !no_readlink_) {
        const auto full_path = core::server_path_format_file(*canonical, entry.name);
        auto target = co_await sftp_framed(ctx, sftp_readlink(sftp, full_path));
        if (!target) co_return std::unexpected(target.error());
        if (*target) entry.link_target = std::move(**target);
        auto stat = co_await sftp_stat_request(ctx, sftp, full_path);
        if (!stat) co_return std::unexpected(stat.error());
        if (*stat) {
          // The STAT describes what the link leads to, so is_dir becomes the target's kind while
          // is_link stays true. A reply without permissions counts as not a folder.
          entry.is_dir = (*stat)->permissions && mode_is_dir(*(*stat)->permissions);
          if (!entry.size) entry.size = (*stat)->size;
        } else {
          // A loop or a dangling link fails the STAT: what it is is not known, so that a walk
          // weighs it with the links it leads to before it tries it.
          entry.link_unresolved = true;
        }
      }
      listing.entries.push_back(std::move(entry));
    }
  }
  (void)co_await sftp_close_request(ctx, std::move(handle));
  // Set only once the listing has succeeded; a listing refused by the server leaves the previous
  // current folder in force.
  current_folder_ = *canonical;
  co_return listing;
}

// --- folders and permissions ---------------------------------------------------------------

Task<CommandResult> sftp_ensure_remote_folder(const CommandContext& ctx,
                                              const SftpSessionHandle& sftp,
                                              const core::ServerPath& folder,
                                              std::optional<core::ServerPath>* refused) {
  // Walk up to the first folder that exists, then make the missing ones downwards.
  std::vector<core::ServerPath> missing;
  // For /a/b/c where only /a exists, missing becomes /a/b/c, /a/b; the second loop runs backwards
  // and makes /a/b before /a/b/c, as each folder needs its parent.
  std::optional<core::ServerPath> at = folder;
  while (at) {
    auto stat = co_await sftp_stat_request(ctx, sftp, core::server_path_display(*at));
    if (!stat) co_return stat.error();
    if (*stat) break;  // exists, whatever it is
    // Any failed look counts as missing, not just "No such file". A folder that exists but can't
    // be examined is therefore tried with Mkdir too, and the second look after a failed Mkdir
    // settles the matter.
    missing.push_back(*at);
    at = core::server_path_parent(*at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto text = core::server_path_display(*it);
    send_log(ctx, core::LogKind::Status, fmt::format("Creating folder {}\u2026", text));
    auto made = co_await sftp_framed(ctx, sftp_path_request(sftp, PacketType::Mkdir, text));
    if (!made) co_return made.error();
    if (*made) continue;
    // Another connection (a queue slot uploading beside this one) may have made it meanwhile.
    auto stat = co_await sftp_stat_request(ctx, sftp, text);
    if (!stat) co_return stat.error();
    if (!*stat) {
      // The server's own answer holds for the folder; a connection lost before the second look
      // says nothing of it (the folder may be there), and its error is the result.
      const bool answered = stat->error().kind == SftpError::Kind::Status;
      const CommandResult result = sftp_report_error(ctx, "Could not create folder " + text,
                                                     answered ? made->error() : stat->error());
      // Written only when the server itself refused the folder and the result is Failed. In all
      // other cases the caller's value stays as it was, so it should be empty before the call.
      if (refused != nullptr && answered && result == CommandResult::Failed) *refused = *it;
      co_return result;
    }
  }
  co_return CommandResult::Ok;
}

// Has three outcomes: an entry, an empty optional when the server says there is no such file, and
// an error when the question could not be answered. Callers must keep the last two apart.
Task<std::expected<std::optional<DirEntry>, CommandResult>> SftpBackend::look_at_name(
    const CommandContext& ctx, const core::ServerPath& dir, std::string_view name) {
  const auto started = begin_operation(ctx);
  if (!started) co_return std::unexpected(started.error());
  auto stat = co_await sftp_stat_request(ctx, *started, core::server_path_format_file(dir, name));
  if (!stat) {
    if (stat.error() == CommandResult::TimedOut) drop_connection();
    co_return std::unexpected(stat.error());
  }
  if (!*stat) {
    const SftpError& error = stat->error();
    const bool absent = error.kind == SftpError::Kind::Status &&
                        error.status == static_cast<std::uint32_t>(StatusCode::NoSuchFile);
    if (absent) co_return std::optional<DirEntry>();
    // A refusal such as "Permission denied" doesn't show that the name is free, so it must not be
    // returned as absent.
    co_return std::unexpected(CommandResult::Failed);
  }
  // There is no long name here, so the owner text can only come from the numeric ids.
  co_return dir_entry_from_name(NameEntry{std::string(name), "", **stat}, true);
}

Task<CommandResult> SftpBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  const auto result = co_await sftp_ensure_remote_folder(ctx, *started, path);
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

// Trims white space, drops one leading '+', and then accepts octal digits only: "+0644" gives
// 0644, while "+", "-755", "rwx" and "789" give none.
std::optional<std::uint32_t> parse_mode_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("01234567") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  // The digits are already checked, so what can still fail is the range: "40000000000" is 2 to the
  // power of 32 and no longer fits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Task<CommandResult> SftpBackend::chmod(const CommandContext& ctx, const core::ServerPath& directory,
                                       std::string_view name, std::string_view permissions) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  const auto mode = parse_mode_text(permissions);
  if (!mode) {
    send_log(ctx, core::LogKind::Error, fmt::format("Invalid permissions {}", permissions));
    co_return CommandResult::Failed;
  }
  // An empty name means that the folder itself is changed, not something in it.
  const std::string target = name.empty() ? core::server_path_display(directory)
                                          : core::server_path_format_file(directory, name);
  FileAttributes attributes;
  // Bits of the file type are cut off, so "100755" sets 0755. The other attributes stay empty, and
  // write_attributes sends no field for an empty one.
  attributes.permissions = *mode & 07777;
  auto set = co_await sftp_framed(ctx, sftp_setstat(*started, target, attributes));
  CommandResult result = CommandResult::Ok;
  if (!set) {
    result = set.error();
  } else if (!*set) {
    result = sftp_report_error(ctx, "Could not set the permissions of " + target, set->error());
  }
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

// --- removal and renaming ------------------------------------------------------------------

Task<CommandResult> SftpBackend::delete_files(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              const std::vector<std::string>& names) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  CommandResult result = CommandResult::Ok;
  // One refused file doesn't stop the others: if the second of three is refused, the third is
  // still deleted and the result is Failed. Only a failure of the exchange itself or a TimedOut
  // ends the loop. An empty list gives Ok.
  for (const auto& name : names) {
    const auto full = core::server_path_format_file(directory, name);
    auto removed = co_await sftp_framed(ctx, sftp_path_request(*started, PacketType::Remove, full));
    if (!removed) {
      result = removed.error();
      break;
    }
    if (!*removed) {
      const auto code = sftp_report_error(ctx, "Could not delete " + full, removed->error());
      if (code == CommandResult::TimedOut) {
        result = code;
        break;
      }
      result = CommandResult::Failed;
    }
  }
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

Task<CommandResult> SftpBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                       std::string_view name) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  // The name is applied to the parent as a path change, which can fail, so the result is checked
  // before a request is sent.
  const auto folder = core::server_path_change(parent, name);
  if (!folder) {
    send_log(ctx, core::LogKind::Error, fmt::format("Invalid folder path: {}", name));
    co_return CommandResult::Failed;
  }
  const auto shown = core::server_path_display(*folder);
  auto removed = co_await sftp_framed(ctx, sftp_path_request(*started, PacketType::Rmdir, shown));
  CommandResult result = CommandResult::Ok;
  if (!removed) {
    result = removed.error();
  } else if (!*removed) {
    result = sftp_report_error(ctx, "Could not remove folder " + shown, removed->error());
  }
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

Task<CommandResult> SftpBackend::rename(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  const auto started = begin_operation(ctx);
  if (!started) co_return started.error();
  const auto from = core::server_path_format_file(from_dir, from_name);
  const auto to = core::server_path_format_file(to_dir, to_name);
  // connection_ is dereferenced here, which relies on begin_operation having succeeded just
  // before. Its posix_rename setting is passed along with the request.
  auto renamed =
      co_await sftp_framed(ctx, sftp_rename(*started, from, to, connection_->posix_rename));
  CommandResult result = CommandResult::Ok;
  if (!renamed) {
    result = renamed.error();
  } else if (!*renamed) {
    result = sftp_report_error(ctx, fmt::format("Could not rename {} to {}", from, to),
                               renamed->error());
  }
  forget_lost_connection(result, connection_, current_folder_);
  co_return result;
}

// Answers without begin_operation, so no connection is needed or touched.
Task<CommandResult> SftpBackend::raw_command(const CommandContext& ctx, std::string_view) {
  send_log(ctx, core::LogKind::Error, "This server type can't do that");
  co_return CommandResult::Unsupported;
}

}  // namespace quillon::engine::sftp
