#pragma once
// Stand-ins for the desktop's known folders: roaming and local application
// data, the user's profile, the running program's folder and the temporary folder.
#include <filesystem>
#include <optional>

namespace quillon::platform {

// $XDG_CONFIG_HOME, else ~/.config. Empty when neither can be found.
std::optional<std::filesystem::path> roaming_app_data_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// $HOME, else the password database's home folder.
std::optional<std::filesystem::path> profile_dir();
// The path of the running program file (/proc/self/exe).
std::optional<std::filesystem::path> program_file();
// The folder that holds the running program file.
std::optional<std::filesystem::path> program_dir();
// $TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_dir();

}  // namespace quillon::platform
