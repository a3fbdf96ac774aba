#pragma once
// Work on whole remote folder trees from the remote pane: recursive downloads and deletes put
// on the active tab's waiting list, started one at a time per tab once the tab is connected
// and idle, and the filter predicate a download walk applies to what it finds.
#include <filesystem>

#include "core/server_path.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/walks/recursive_op.hpp"

namespace quillon::gui {

// Keeps every entry while the active tab's filtering is off; otherwise leaves out what a
// switched-on remote filter of the current set matches (its own copy of the filters).
RecursiveFilter gui_remote_filter_closure(const UserDocuments& documents,
                                          const Workspace& workspace);

void remote_push_recursive_download(AppServices& services, const UserDocuments& documents,
                                    Workspace& workspace, const core::ServerPath& remote,
                                    const std::filesystem::path& local, bool start_processing,
                                    bool follow_links);
// A link of `folder` whose kind its listing leaves open, with links followed: downloaded as
// the folder it leads to, or as a file when the server will not list it.
void remote_push_link_download(AppServices& services, const UserDocuments& documents,
                               Workspace& workspace, const core::ServerPath& folder,
                               const engine::DirEntry& link, const std::filesystem::path& local,
                               bool start_processing);
// Everything below the folder goes, filter rules or not.
void remote_push_recursive_delete(AppServices& services, Workspace& workspace,
                                  const core::ServerPath& folder);
void gui_push_recursive_op(AppServices& services, Workspace& workspace, RecursiveOperation op);
// Starts the next waiting operation of every tab that is connected, idle and has none running.
void gui_start_next_recursive_op(AppServices& services, Workspace& workspace);

}  // namespace quillon::gui
