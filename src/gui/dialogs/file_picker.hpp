#pragma once
// The window's own file and folder picker, a dialog on the dialog stack. It never blocks the
// window thread: the caller hands a continuation that runs with the chosen path (or none when
// the picker was cancelled or closed) once the user has answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// A named file type, e.g. {"XML files", {"xml"}}; the extension "*" matches every name.
struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot

  friend bool operator==(const FileTypeFilter&, const FileTypeFilter&) = default;
};

enum class FilePickerMode : std::uint8_t { Open, Save, Folder };

struct FilePickerRequest {
  std::string title;
  FilePickerMode mode = FilePickerMode::Open;
  std::vector<FileTypeFilter> filters;
  std::optional<std::filesystem::path> start_folder;  // none: the home folder
  std::string proposed_name;                          // Save: the name field's first text

  friend bool operator==(const FilePickerRequest&, const FilePickerRequest&) = default;
};

using FilePickerContinuation = PartsCallback<std::optional<std::filesystem::path>>;

// One row of the picker's list.
struct FilePickerEntry {
  std::string name;
  bool folder = false;
};

// The picker's model.
struct FilePickerModel {
  FilePickerRequest request;
  std::filesystem::path folder;
  std::vector<FilePickerEntry> entries;
  std::string name;       // the name field (Open and Save)
  std::string path_text;  // the folder field
  std::optional<std::string> error;
};

// The entries of a folder: sub-folders first, then files, each by name; files only when they
// match one of the filters (all files without filters, none in Folder mode). Hidden entries
// (a leading ".") are left out. The error text when the folder cannot be read.
std::expected<std::vector<FilePickerEntry>, std::string> file_picker_list(
    const std::filesystem::path& folder, const FilePickerRequest& request);
// Whether a file name matches the filters (case-insensitive extension, "*" any name; true
// without filters).
bool file_picker_matches(std::string_view name, const std::vector<FileTypeFilter>& filters);

// A new model for the request, listing its start folder (the home folder when it has none or
// it cannot be read).
FilePickerModel file_picker_model_new(FilePickerRequest request);
// Moves to a folder; false (with the error set) when it cannot be listed.
bool file_picker_enter(FilePickerModel& model, const std::filesystem::path& folder);
// The path the picker answers with for its current fields: Folder mode the folder itself;
// Open and Save the name field inside the folder. Save appends the first filter's first
// extension to a name without one. None, with the error set, for an empty name, a name with
// a "/", an Open of a file that does not exist, or a folder that is not one.
std::optional<std::filesystem::path> file_picker_choose(FilePickerModel& model);

// Pushes the picker; the continuation runs exactly once, with the path or none.
void gui_open_file_picker(DialogStack& dialogs, FilePickerRequest request,
                          FilePickerContinuation continuation);

}  // namespace quillon::gui
