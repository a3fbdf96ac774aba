#pragma once
// The rows the transfer windows share: the form of "Copy by path" (server, server folder, file
// name, the file on this computer) and the conflict-rule rows of the "Conflict rules" window.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/dialogs/file_picker.hpp"
#include "gui/widgets/theme.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

class Ui;

// The manual transfer form's values the rows draw.
struct ManualTransferForm {
  bool use_tab_server = false;
  std::optional<std::string> site_path;
  std::string remote_dir;
  std::string remote_name;
  std::string local_path;
};
// The server combo's closed text.
std::string manual_transfer_server_face(const ManualTransferForm& form);
// One entry of the server list: the label and the site path it picks.
struct ManualTransferSite {
  std::string label;
  std::string path;
};
// Every site of both trees, depth first, labelled by its path without the first segment.
std::vector<ManualTransferSite> manual_transfer_sites(const storage::SiteTrees& trees);
// The server list's content; true when the choice changed.
bool manual_transfer_server_list(Ui& ui, bool opened_with_server, ManualTransferForm& form,
                                 std::span<const ManualTransferSite> sites);
// The form's four rows ("Server", "Server folder", "File name", "On this computer"); the
// server list and the local file field are drawn by the callbacks.
void manual_transfer_form(Ui& ui, ManualTransferForm& form, Color label_colour,
                          const std::function<void(Ui&)>& server_list,
                          const std::function<void(Ui&)>& local_file);
// The local file row: a 270-point field and "Choose…", which gives the picker to open in the
// active tab's local folder (its answer goes to manual_transfer_local_file_chosen).
std::optional<FilePickerRequest> manual_transfer_local_file_row(Ui& ui, ManualTransferForm& form,
                                                                const std::string& local_dir);
// After a local file was chosen: its path, and its name as the remote name when none is typed.
void manual_transfer_local_file_chosen(ManualTransferForm& form, const std::string& chosen);

void file_exists_default_rows(Ui& ui, std::int64_t& download_action, std::int64_t& upload_action);
void file_exists_selection_row(Ui& ui, std::int64_t& action);

}  // namespace quillon::gui
