#pragma once
// The handlers of the window commands that open a dialog or act on the queue: the site
// manager, the typed server command, the hand-typed transfer, the about window, the filter
// rules, the places, the edited files, the network setup assistant and the queue commands;
// and the master-password reply actions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "gui/app_command.hpp"
#include "gui/dialogs_standin.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

struct AppState;

// The public FTP server that the network setup assistant's test connects to.
inline constexpr std::string_view kNetworkTestHost = "ftp.gnu.org";

// Opens the site manager (gui/sites/site_manager.hpp); with a server, that server becomes a new
// site at the end of the root of the user's tree (named uniquely) and is selected.
void gui_open_site_manager(AppState& state, std::optional<core::Site> server);
void gui_open_custom_command_dialog(AppState& state);
void gui_run_custom_command(AppState& state, std::string command);
void gui_open_manual_transfer_dialog(AppState& state);
void gui_open_about_dialog(AppState& state);
void gui_open_filters_dialog(AppState& state);
void gui_open_bookmarks_dialog(AppState& state);
void gui_open_add_bookmark_dialog(AppState& state);
void gui_apply_bookmarks(AppState& state, std::string_view site_path,
                         std::vector<core::Bookmark> places);
void gui_open_edited_files(AppState& state);
void gui_open_network_wizard(AppState& state);
void gui_open_file_exists_dialog(AppState& state, std::vector<std::uint64_t> items);
void gui_open_clear_private_data(AppState& state);

// Asks before the queue is emptied (only when it holds a file item).
void queue_view_confirm_clear(AppState& state, bool stop);
// The six queue commands; false for any other command.
bool gui_handle_queue_command(AppState& state, const AppCommand& command);

// Changes or removes the master password once the current one was entered.
void gui_master_password_change_reply(AppState& state, std::string_view entered,
                                      std::string_view new_password, std::int64_t save_passwords);

}  // namespace quillon::gui
