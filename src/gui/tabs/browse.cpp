/*
 * Moves the active tab between folders on both sides and keeps the pair in step while linked
 * browsing is on. A local change is checked first, then mapped through the tab's anchor (a local
 * folder and its remote partner) to the remote folder to list. When the mapping fails or the
 * server is busy, a question is pushed on the dialog stack and its answer comes back in a later
 * call. Remote requests go out at once on an idle session and otherwise wait in the tab's single
 * pending path.
 */
#include "gui/tabs/browse.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/local_path.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/local_folder.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

}  // namespace

void gui_change_remote_dir(AppServices& services, Workspace& workspace,
                           const core::ServerPath& path, std::string_view relative) {
  ConnectionTab& tab = gui_active_tab(workspace);
  if (tab.state != TabConnectionState::Connected) {
    gui_log_str(services, workspace, core::LogKind::Error, "Not connected.");
    return;
  }
  if (!tab.busy()) {
    tab_send_list(*services.options, tab, path, false, relative);
    return;
  }
  // A recursive operation refuses the request, while other work lets it wait. The pending field
  // holds one path and no relative part, so ".." or a name is resolved below instead of by the
  // engine.
  if (tab.recursive_op) {
    gui_log_str(services, workspace, core::LogKind::Error,
                "The server is busy with something else; try changing folder again in a moment.");
    return;
  }
  // Listed once the session is idle; a later request replaces this one.
  tab.pending_remote_path = relative.empty() ? std::optional<core::ServerPath>(path)
                                             : core::server_path_change(path, relative);
}

namespace {

// The remote folder linked browsing pairs with `local` below the anchor: each normal
// component appended to the remote base, up to the first one the remote style refuses.
std::optional<core::ServerPath> linked_remote_folder(
    const std::pair<std::string, core::ServerPath>& anchor, const std::filesystem::path& local) {
  const std::filesystem::path base = std::filesystem::path(anchor.first).lexically_normal();
  const std::filesystem::path relative = local.lexically_normal().lexically_relative(base);
  // A folder beside the anchor, such as /home/u/other, leaves ../other and has no partner. The
  // result is empty when no relative path can be formed at all.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  core::ServerPath remote = anchor.second;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") continue;
    // Stops instead of skipping the name: adding the later names to a shorter path would lead into
    // a different branch.
    if (!core::server_path_add_segment(remote, name)) break;
  }
  return remote;
}

// The path is captured by value because the answer comes after the caller has returned. Any answer
// but Yes leaves both the folder and the link as they are.
void ask_to_unlink_and_open(DialogStack& dialogs, std::string question, std::string path) {
  gui_ask(dialogs, "Follow folders", std::move(question), MessageBoxButtons::YesNo,
          with_parts<AppServices, Workspace, DialogStack>(
              [path = std::move(path)](AppServices& services, Workspace& workspace,
                                       DialogStack& stack, MessageBoxReply reply) {
                linked_browsing_off_answer(services, workspace, stack, path, reply);
              }));
}

}  // namespace

void gui_change_local_dir(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                          const std::string& typed) {
  const std::string path = typed.empty() ? core::local_home_dir().string() : typed;
  std::error_code ec;
  // The error_code form reports a missing or unreadable path as "not a folder" instead of
  // throwing.
  if (!std::filesystem::is_directory(path, ec)) {
    gui_message_box(dialogs, "Error", fmt::format("{} isn't a folder.", path));
    return;
  }
  ConnectionTab& tab = gui_active_tab(workspace);
  if (!tab.sync_browsing || !tab.sync_anchor) {
    tab.local_dir = path;
    tab.local_selection.clear();
    tab.local_find.clear();
    gui_reload_local_folder(services, workspace, workspace.active_tab);
    core::options_set_string(*services.options, OptionId::LastLocalDirectory, path);
    return;
  }
  const auto remote = linked_remote_folder(*tab.sync_anchor, path);
  if (!remote) {
    ask_to_unlink_and_open(
        dialogs,
        fmt::format("{} is outside the linked folder {}.\nTurn off linked browsing and open it "
                    "anyway?",
                    path, tab.sync_anchor->first),
        path);
    return;
  }
  // Checked before the local side moves. Otherwise the local folder would change while the remote
  // request waited or was refused, and the two sides would no longer match.
  if (tab.busy_or_connecting()) {
    ask_to_unlink_and_open(dialogs,
                           "The server is still busy and linked browsing is on.\nTurn off linked "
                           "browsing and change the folder anyway?",
                           path);
    return;
  }
  tab.local_dir = path;
  tab.local_selection.clear();
  gui_reload_local_folder(services, workspace, workspace.active_tab);
  gui_change_remote_dir(services, workspace, *remote);
}

// Linking needs a connected tab with a known remote folder; without them a request to turn it on
// leaves it off and logs nothing. Turning it on again while linked moves the anchor to the folders
// shown now.
void gui_set_sync_browsing(AppServices& services, Workspace& workspace, bool on) {
  ConnectionTab& tab = gui_active_tab(workspace);
  const bool was_on = tab.sync_browsing;
  if (on) {
    if (tab.remote_path && tab.state == TabConnectionState::Connected) {
      tab.sync_anchor.emplace(tab.local_dir, *tab.remote_path);
      tab.sync_browsing = true;
    } else {
      tab.sync_browsing = false;
      tab.sync_anchor.reset();
    }
    return;
  }
  tab.sync_browsing = false;
  tab.sync_anchor.reset();
  // Uses the value read before the flag was cleared, so turning off what was already off logs
  // nothing.
  if (was_on)
    gui_log_str(services, workspace, core::LogKind::Status,
                "Stopped following folders on both sides.");
}

void gui_open_bookmark(const UserDocuments& documents, AppServices& services, Workspace& workspace,
                       DialogStack& dialogs, std::size_t index, bool site_places) {
  if (site_places && !gui_active_tab(workspace).site) return;
  const std::vector<core::Bookmark>& list =
      site_places ? gui_active_tab(workspace).places : documents.bookmarks;
  if (index >= list.size()) return;
  // A copy, so the place stays valid whatever the calls below do to the tab that may own the list.
  const core::Bookmark place = list[index];
  if (!place.local_dir.empty()) {
    const std::filesystem::path local = core::expand_local_path(place.local_dir);
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec)) {
      gui_active_tab(workspace).local_dir = local.string();
      gui_active_tab(workspace).local_selection.clear();
      gui_reload_local_folder(services, workspace, workspace.active_tab);
    } else {
      gui_message_box(
          dialogs, "Bookmark",
          fmt::format("The folder {} doesn't exist on this computer.", place.local_dir));
    }
  }
  ConnectionTab& tab = gui_active_tab(workspace);
  if (place.remote_dir && tab.state == TabConnectionState::Connected) {
    if (!place.local_dir.empty() && place.sync_browsing) {
      // Pairs with the place's own remote folder, since its listing is only requested below and
      // remote_path can't be relied on to name it yet.
      tab.sync_anchor.emplace(tab.local_dir, *place.remote_dir);
      tab.sync_browsing = true;
    }
    gui_change_remote_dir(services, workspace, *place.remote_dir);
  }
  // Only ever turns comparison on; a place without the setting leaves the tab's current choice.
  if (place.directory_comparison) gui_active_tab(workspace).comparison = true;
}

void gui_reload_remote_folder(AppServices& services, Workspace& workspace, std::size_t tab_index) {
  if (tab_index >= workspace.tabs.size()) return;
  ConnectionTab& tab = workspace.tabs[tab_index];
  // A busy tab skips the reload and nothing is queued for later, unlike a folder change.
  if (!tab.remote_path || tab.state != TabConnectionState::Connected || tab.busy()) return;
  tab_send_list(*services.options, tab, *tab.remote_path, true);
}

void follow_folders_create_answer(AppServices& services, Workspace& workspace,
                                  const std::string& folder, MessageBoxReply reply) {
  if (reply == MessageBoxReply::Yes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The return value of create_directories is false for a folder that already exists, so the
    // error code and a second look at the disk decide instead.
    if (!ec && std::filesystem::is_directory(folder, ec)) {
      gui_active_tab(workspace).local_dir = folder;
      gui_reload_local_folder(services, workspace, workspace.active_tab);
      return;
    }
  }
  gui_set_sync_browsing(services, workspace, false);
}

void linked_browsing_off_answer(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                                const std::string& folder, MessageBoxReply reply) {
  if (reply != MessageBoxReply::Yes) return;
  // The link must go first: with it still on, gui_change_local_dir would meet the same obstacle
  // and could ask the same question again.
  gui_set_sync_browsing(services, workspace, false);
  gui_change_local_dir(services, workspace, dialogs, folder);
}

}  // namespace quillon::gui
