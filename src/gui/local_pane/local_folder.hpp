#pragma once
// Reading a local folder for the local pane: one entry per name, links looked at without being
// followed (a link to a folder is listed as a folder that is a link), sizes of files only.
// gui_reload_local_folder (session_standin.hpp) puts the result into a tab.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/file_list/file_list.hpp"

namespace quillon::gui {

// The folder's entries, unsorted, or "{} doesn't exist or can't be opened ({})".
std::expected<std::vector<LocalEntry>, std::string> read_local_folder(
    const std::filesystem::path& folder);

}  // namespace quillon::gui
