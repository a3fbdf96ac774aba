#include "gui/walks/recursive_op.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/local_path.hpp"
#include "core/size_format.hpp"
#include "engine/listing.hpp"
#include "gui/walks/permission_bits.hpp"

namespace quillon::gui {

namespace {

// Why a walk went no further once its session was gone.
constexpr std::string_view kSessionEnded = "the connection to the server has ended";

// A digest of what a folder holds (names, kinds and sizes, whatever their order), so that a
// folder reached through a link can be recognised as one of its own ancestors under a new path.
std::uint64_t listing_fingerprint(const std::vector<engine::DirEntry>& entries) {
  std::vector<const engine::DirEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  std::uint64_t hash = 1469598103934665603ULL;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (const auto* entry : sorted) {
    for (unsigned char c : entry->name) mix(c);
    mix(0);
    mix(static_cast<unsigned char>(entry->is_dir | (entry->is_link << 1)));
    const std::uint64_t size = entry->size.value_or(~0ULL);
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(size >> shift));
  }
  return hash;
}

// The mode an entry of a permission walk gets. The walk's text is that of the access-rights
// grid ("7x5"): its set cells are merged into the entry's own listed bits, so an "x" class
// keeps what each entry had, and special bits stay. None for an entry whose bits the listing
// does not tell while the text keeps some of them (guessing would clear them). A text that is
// no grid goes out as it is.
std::optional<std::string> permission_text_for(const RecursivePermissions& permissions,
                                               const engine::DirEntry& entry) {
  const auto grid = chmod_parse_octal(permissions.permissions);
  if (!grid) return permissions.permissions;
  if (const auto mode = engine::permission_mode_from_text(entry.permissions)) {
    return chmod_apply_bits(*mode, *grid);
  }
  if (chmod_grid_has_unchanged(*grid)) return std::nullopt;
  return chmod_apply_bits(0, *grid);
}

// The outstanding folder a listing reported for `requested` under `listed` answers, if any.
std::deque<RecursiveFolder>::iterator awaited(RecursiveOperation& op,
                                              const core::ServerPath& requested,
                                              const core::ServerPath& listed) {
  return std::find_if(op.outstanding.begin(), op.outstanding.end(), [&](const auto& folder) {
    return core::server_path_eq(requested, folder.remote) ||
           core::server_path_eq(listed, folder.remote);
  });
}

queue::QueueItem download_item(const core::ServerPath& folder, const engine::DirEntry& entry,
                               const std::filesystem::path& local) {
  queue::QueueItem item;
  item.remote_path = folder;
  item.remote_name = entry.name;
  item.local_path = local.string();
  item.size = entry.size;
  return item;
}

// Where a link listed in the folder whose real path is `real` leads, as its target text says;
// none when the listing names no target.
std::optional<core::ServerPath> link_destination(const core::ServerPath& real,
                                                 const engine::DirEntry& link) {
  if (!link.link_target) return std::nullopt;
  return core::server_path_change(real, *link.link_target);
}

// Whether `destination` is a folder this walk lists anyway: the folder holding the link or
// one above it, one of the folders beside the link (`here`), or one listed or about to be.
bool walked_anyway(const RecursiveOperation& op, const core::ServerPath& real,
                   const std::set<core::ServerPath>& here, const core::ServerPath& destination) {
  if (core::server_path_is_parent_of(destination, real, true) || here.contains(destination) ||
      op.visited.contains(destination)) {
    return true;
  }
  const auto same = [&](const RecursiveFolder& f) { return f.real == destination; };
  return std::any_of(op.pending.begin(), op.pending.end(), same) ||
         std::any_of(op.outstanding.begin(), op.outstanding.end(), same);
}

// Whether the link at `at` leads round: from where it points, the links the walk has met lead
// back to one already passed, and never to a folder or file.
bool leads_round(const RecursiveOperation& op, const core::ServerPath& at) {
  std::set<core::ServerPath> passed{at};
  for (auto next = op.link_targets.find(at); next != op.link_targets.end();
       next = op.link_targets.find(next->second)) {
    if (!passed.insert(next->second).second) return true;
  }
  return false;
}

// Once nothing reached without links is left to list, the first waiting link whose folder the
// walk has not taken in yet is listed next; the others leading there are named and dropped. By
// then every folder reached without links has been listed, so that a loop of links among them
// is known.
void follow_next_link(RecursiveOperation& op) {
  while (op.pending.empty() && op.outstanding.empty() && !op.links_waiting.empty()) {
    auto first = op.links_waiting.begin();
    RecursiveFolder link = std::move(first->second);
    op.links_waiting.erase(first);
    if (op.visited.contains(link.real)) {
      op.links_walked_already.push_back(std::move(link.remote));
      continue;
    }
    if (link.link_at && leads_round(op, *link.link_at)) {
      op.link_loops.push_back(std::move(link.remote));
      continue;
    }
    op.pending.push_back(std::move(link));
  }
}

}  // namespace

RecursiveOperation recursive_op_new(RecursiveKind kind, const core::ServerPath& start,
                                    RecursiveFilter filter, bool skip_links,
                                    RecursiveDownload download, RecursivePermissions permissions) {
  RecursiveOperation op;
  op.kind = kind;
  op.start = start;
  op.filter = std::move(filter);
  op.skip_links = skip_links;
  op.download = std::move(download);
  op.permissions = std::move(permissions);
  RecursiveFolder first;
  first.remote = start;
  first.real = start;
  if (kind == RecursiveKind::Download) first.local = op.download.local_target;
  op.pending.push_back(std::move(first));
  return op;
}

RecursiveOperation recursive_op_new_link_download(const core::ServerPath& folder,
                                                  const engine::DirEntry& link,
                                                  RecursiveFilter filter,
                                                  const std::filesystem::path& local,
                                                  bool start_processing) {
  RecursiveOperation op;
  if (auto child = core::server_path_child(folder, link.name)) {
    op = recursive_op_new(RecursiveKind::Download, *child, std::move(filter), false,
                          RecursiveDownload{false, local, start_processing});
    op.pending.front().through_link = true;
    op.pending.front().below_link = true;
    if (auto destination = link_destination(folder, link)) op.pending.front().real = *destination;
    op.pending.front().as_file = link;
    op.pending.front().as_file_local = local;
  }
  return op;
}

bool recursive_op_listing_failed(RecursiveOperation& op, const core::ServerPath& requested) {
  const auto found = awaited(op, requested, requested);
  if (found == op.outstanding.end()) return false;
  // A link the server would not enter as a folder is a file (or nothing, which its transfer
  // then tells); any other folder left unlisted makes the download incomplete.
  if (found->as_file && !op.stopped) {
    if (const auto parent = core::server_path_parent(found->remote)) {
      op.items.push_back(download_item(*parent, *found->as_file, found->as_file_local));
    }
  } else if (op.kind == RecursiveKind::Download && !op.stopped) {
    op.unlisted.push_back(*found);
    op.unlisted.back().refusal = op.last_error;
  }
  op.last_error.clear();
  op.outstanding.erase(found);
  follow_next_link(op);
  return true;
}

void recursive_op_note_log(RecursiveOperation& op, const engine::LogMessage& line) {
  if (line.kind == core::LogKind::Error) op.last_error = line.text;
}

bool recursive_op_take_listing(RecursiveOperation& op, const engine::DirListing& listing,
                               const core::ServerPath& requested) {
  const auto found = awaited(op, requested, listing.path);
  if (found == op.outstanding.end()) return false;
  RecursiveFolder folder = std::move(*found);
  op.outstanding.erase(found);
  op.last_error.clear();
  if (op.stopped) return true;
  // What the server left out of a listing it cut short is not known: the folder is not walked,
  // and a download lacks it as it lacks one the server would not list.
  if (!listing.cut_short.empty()) {
    if (op.kind == RecursiveKind::Download) {
      folder.cut_short = listing.cut_short;
      op.unlisted.push_back(std::move(folder));
    }
    follow_next_link(op);
    return true;
  }
  const core::ServerPath& listed = listing.path;
  // The server's word on where it is, where it says another folder than asked; else the walk's.
  const core::ServerPath real = listed == folder.remote ? folder.real : listed;
  if (!op.visited.insert(real).second) {
    if (folder.through_link) op.links_walked_already.push_back(folder.remote);
    follow_next_link(op);
    return true;
  }

  // A folder reached through a link (or below one) whose content repeats a folder above it is
  // the same folder met again (a server may report it under the link's own, ever longer path).
  const std::uint64_t fingerprint = listing_fingerprint(listing.entries);
  if ((folder.through_link || folder.below_link) &&
      std::find(folder.ancestors.begin(), folder.ancestors.end(), fingerprint) !=
          folder.ancestors.end()) {
    op.loops_skipped.push_back(listed);
    follow_next_link(op);
    return true;
  }

  const auto passes_filter = [&](const engine::DirEntry& entry) {
    return !op.filter || op.filter(listed, entry);
  };
  // The folders this listing holds, by their real paths: the links of the listing are weighed
  // against all of them, whatever their order of names.
  std::set<core::ServerPath> here;
  for (const engine::DirEntry& entry : listing.entries) {
    if (entry.is_link) {
      auto at = core::server_path_child(real, entry.name);
      auto to = link_destination(real, entry);
      if (at && to) op.link_targets.insert_or_assign(std::move(*at), std::move(*to));
    }
    if (!entry.is_dir || entry.is_link || !passes_filter(entry)) continue;
    if (auto child = core::server_path_child(real, entry.name)) here.insert(std::move(*child));
  }

  if (op.kind == RecursiveKind::Download) op.local_folders.push_back(folder.local);
  const std::size_t items_before = op.items.size();
  std::vector<std::string> names;
  // Puts a folder of the listing on the walk: pending when reached without a link, else among
  // the links waiting, under where it leads (`destination`, when the listing says).
  auto enqueue_child = [&](const engine::DirEntry& entry, bool through_link,
                           std::filesystem::path local,
                           const std::optional<core::ServerPath>& destination) -> RecursiveFolder* {
    auto child = core::server_path_child(listed, entry.name);
    if (!child) return nullptr;
    if (folder.depth + 1 > kRecursiveMaxDepth) {
      op.loops_skipped.push_back(*child);
      return nullptr;
    }
    RecursiveFolder next;
    next.remote = std::move(*child);
    if (through_link) {
      next.real = destination.value_or(next.remote);
    } else if (auto own = core::server_path_child(real, entry.name)) {
      next.real = std::move(*own);
    } else {
      next.real = next.remote;
    }
    next.local = std::move(local);
    next.through_link = through_link;
    next.below_link = through_link || folder.through_link || folder.below_link;
    next.depth = folder.depth + 1;
    if (through_link) next.link_at = core::server_path_child(real, entry.name);
    next.ancestors = folder.ancestors;
    next.ancestors.push_back(fingerprint);
    if (!through_link) return &op.pending.emplace_back(std::move(next));
    auto key = std::make_pair(next.real, next.remote);
    return &op.links_waiting.insert_or_assign(std::move(key), std::move(next)).first->second;
  };

  for (const engine::DirEntry& entry : listing.entries) {
    const bool keep = passes_filter(entry);
    if (!keep && op.kind != RecursiveKind::Search) continue;
    // A link whose kind the listing leaves open is tried as a folder where links are
    // followed (a download falls back to a file, see `as_file`).
    const bool followed_link = entry.is_link && !op.skip_links;
    const bool tried = followed_link && entry.link_unresolved &&
                       (op.kind == RecursiveKind::Download || op.kind == RecursiveKind::Search);
    const bool counts_as_folder = entry.is_dir && (!entry.is_link || !op.skip_links);
    const bool enter =
        (counts_as_folder && !(entry.is_link && (op.kind == RecursiveKind::Delete ||
                                                 op.kind == RecursiveKind::Permissions))) ||
        tried;
    std::optional<core::ServerPath> destination;
    if (enter && followed_link) {
      destination = link_destination(real, entry);
      if (destination && walked_anyway(op, real, here, *destination)) {
        if (auto child = core::server_path_child(listed, entry.name)) {
          op.links_walked_already.push_back(std::move(*child));
        }
        if (op.kind == RecursiveKind::Search && keep) {
          op.search_results.emplace_back(listed, entry);
        }
        continue;
      }
    }
    switch (op.kind) {
      case RecursiveKind::Download: {
        const auto local = core::local_child_path(folder.local, entry.name);
        if (counts_as_folder || tried) {
          if (!op.download.keep_flat && !local) break;
          RecursiveFolder* next = enqueue_child(
              entry, entry.is_link, op.download.keep_flat ? folder.local : *local, destination);
          if (tried && local && next) {
            next->as_file = entry;
            next->as_file_local = *local;
          }
        } else if (local) {
          op.items.push_back(download_item(listed, entry, *local));
        }
        break;
      }
      case RecursiveKind::Delete:
        if (enter) {
          enqueue_child(entry, false, {}, std::nullopt);
        } else {
          names.push_back(entry.name);
        }
        break;
      case RecursiveKind::Permissions:
        // A server applies a link's change to its target, which may lie outside the tree.
        if (entry.is_link) {
          if (auto child = core::server_path_child(listed, entry.name)) {
            op.links_unchanged.push_back(std::move(*child));
          }
        } else if (counts_as_folder ? op.permissions.apply_to_folders
                                    : op.permissions.apply_to_files) {
          if (auto mode = permission_text_for(op.permissions, entry)) {
            op.queued.push_back(engine::ChmodCommand{listed, entry.name, std::move(*mode)});
          }
        }
        if (enter) enqueue_child(entry, false, {}, std::nullopt);
        break;
      case RecursiveKind::Search:
        if (keep) op.search_results.emplace_back(listed, entry);
        if (enter) enqueue_child(entry, entry.is_link, {}, destination);
        break;
    }
  }
  if (op.kind == RecursiveKind::Delete) op.to_remove.emplace_back(listed, std::move(names));
  if (op.kind == RecursiveKind::Download && op.items.size() > items_before) {
    // Kept for the queue's sessions, which then need not list the folder again for its files.
    queue::QueueFolderListing kept;
    kept.listing.path = listed;
    kept.listing.entries = listing.entries;
    kept.listing.listed_at = listing.listed_at;
    kept.listing.backend_flag = listing.backend_flag;
    kept.listing.hidden_included = listing.hidden_included;
    kept.listing.upload_times = listing.upload_times;
    kept.listed_at = std::chrono::steady_clock::now();
    // The folder's files decide their name clashes on this listing, made after the user asked.
    for (std::size_t i = items_before; i < op.items.size(); ++i) {
      op.items[i].listed_since = kept.listed_at;
    }
    op.listings.push_back(std::move(kept));
  }
  follow_next_link(op);
  return true;
}

std::optional<engine::EngineCommand> recursive_op_next_command(RecursiveOperation& op) {
  if (op.stopped) return std::nullopt;
  if (!op.queued.empty()) {
    engine::EngineCommand command = std::move(op.queued.front());
    op.queued.pop_front();
    return command;
  }
  if ((!op.pending.empty() || !op.links_waiting.empty()) &&
      op.folders_listed == kRecursiveMaxFolders) {
    op.pending.clear();
    op.links_waiting.clear();
    op.folder_limit_reached = true;
  }
  if (!op.pending.empty() && op.outstanding.size() < kRecursiveListingsAhead) {
    ++op.folders_listed;
    op.outstanding.push_back(std::move(op.pending.front()));
    op.pending.pop_front();
    engine::ListCommand list;
    list.path = op.outstanding.back().remote;
    list.refresh = true;
    list.show_hidden = true;
    list.for_transfer = op.kind == RecursiveKind::Download;
    return list;
  }
  if (!op.outstanding.empty()) return std::nullopt;
  if (op.kind == RecursiveKind::Delete && !op.to_remove.empty()) {
    for (auto it = op.to_remove.rbegin(); it != op.to_remove.rend(); ++it) {
      auto& [folder, names] = *it;
      if (!names.empty()) op.queued.push_back(engine::DeleteCommand{folder, std::move(names)});
      if (auto parent = core::server_path_parent(folder); parent && !folder.segments.empty()) {
        op.queued.push_back(engine::RmdirCommand{std::move(*parent), folder.segments.back()});
      }
    }
    op.to_remove.clear();
    return recursive_op_next_command(op);
  }
  return std::nullopt;
}

std::vector<engine::EngineCommand> recursive_op_next_commands(RecursiveOperation& op) {
  std::vector<engine::EngineCommand> commands;
  while (auto command = recursive_op_next_command(op)) {
    const bool listing = std::holds_alternative<engine::ListCommand>(*command);
    commands.push_back(std::move(*command));
    if (!listing) break;
  }
  return commands;
}

void recursive_op_session_ended(RecursiveOperation& op) {
  for (;;) {
    // A link waits until every other folder is done; its own folder may be one of them.
    follow_next_link(op);
    auto& from = op.outstanding.empty() ? op.pending : op.outstanding;
    if (from.empty()) break;
    RecursiveFolder folder = std::move(from.front());
    from.pop_front();
    if (op.kind == RecursiveKind::Download && !op.stopped) {
      folder.refusal = std::string(kSessionEnded);
      op.unlisted.push_back(std::move(folder));
    }
  }
  op.queued.clear();
  op.to_remove.clear();
  op.last_error.clear();
}

std::string recursive_op_session_ended_text(const RecursiveOperation& op) {
  return fmt::format("Stopped going through {}: {}.", core::server_path_display(op.start),
                     kSessionEnded);
}

bool recursive_op_done(const RecursiveOperation& op) {
  return op.stopped || (op.pending.empty() && op.links_waiting.empty() && op.outstanding.empty() &&
                        op.queued.empty() && op.to_remove.empty());
}

std::string recursive_op_link_unchanged_text(const core::ServerPath& link) {
  return fmt::format("Left {} unchanged: it is a link, and its access rights are its target's.",
                     core::server_path_display(link));
}

std::string recursive_op_unlisted_text(const RecursiveFolder& folder) {
  if (!folder.cut_short.empty()) {
    return fmt::format(
        "Could not list {} in full (the server said \"{}\"): the folder was not "
        "copied.",
        core::server_path_display(folder.remote), folder.cut_short);
  }
  const std::string shown = core::server_path_display(folder.remote);
  if (!folder.refusal.empty()) {
    // The session's sentence keeps the server's words, and names the folder where the server
    // refused it; one about a connection that could not be made does not.
    std::string_view why = folder.refusal;
    while (why.ends_with('.')) why.remove_suffix(1);
    if (why.find(shown) == std::string_view::npos) {
      return fmt::format("Could not list {} ({}): the folder was not copied.", shown, why);
    }
    return fmt::format("{}. The folder was not copied.", why);
  }
  return fmt::format("Could not list {}: the folder was not copied.", shown);
}

std::string recursive_op_skipped_text(const core::ServerPath& folder) {
  return fmt::format("Not entering {}: it repeats a folder above it or lies too deep.",
                     core::server_path_display(folder));
}

std::string recursive_op_link_walked_text(const core::ServerPath& link) {
  return fmt::format(
      "Not following the link {}: the folder it leads to is already part of this walk.",
      core::server_path_display(link));
}

std::string recursive_op_link_loop_text(const core::ServerPath& link) {
  return fmt::format(
      "Left out \"{}\": it is a link that leads round to itself, never to a file or folder.",
      core::server_path_display(link));
}

std::string recursive_op_folder_limit_text(const core::ServerPath& start) {
  return fmt::format(
      "Stopped going through {} after {} folders; the folders below them were left out.",
      core::server_path_display(start), core::format_integer_grouped(kRecursiveMaxFolders, true));
}

std::vector<std::string> recursive_op_walk_notes(const RecursiveOperation& op) {
  std::vector<std::string> lines;
  for (const auto& skipped : op.loops_skipped) lines.push_back(recursive_op_skipped_text(skipped));
  for (const auto& link : op.links_walked_already) {
    lines.push_back(recursive_op_link_walked_text(link));
  }
  for (const auto& link : op.link_loops) lines.push_back(recursive_op_link_loop_text(link));
  if (op.folder_limit_reached) lines.push_back(recursive_op_folder_limit_text(op.start));
  return lines;
}

RecursiveFound recursive_op_take_found(RecursiveOperation& op) {
  for (const auto& folder : op.local_folders) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  op.local_folders.clear();
  return RecursiveFound{std::exchange(op.items, {}), std::exchange(op.listings, {})};
}

}  // namespace quillon::gui
