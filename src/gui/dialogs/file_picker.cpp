/*
 * Shows one folder's entries in a dialog and turns the user's clicks and typing into a path for
 * the continuation. The free functions hold the rules and draw nothing; they share a model with
 * the listed folder, its entries, the name and the last error. Opening the picker builds that
 * model and lists a first folder. Each frame then draws from it, changes folder through
 * file_picker_enter and tests a confirmed choice through file_picker_choose. A refused move or
 * choice leaves its text in the model and the dialog stays open.
 */
#include "gui/dialogs/file_picker.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;

bool file_picker_matches(std::string_view name, const std::vector<FileTypeFilter>& filters) {
  if (filters.empty()) return true;
  // "*" stands for every name, with or without an extension ("All files").
  for (const FileTypeFilter& filter : filters) {
    if (std::find(filter.extensions.begin(), filter.extensions.end(), "*") !=
        filter.extensions.end()) {
      return true;
    }
  }
  // Only the part after the last dot counts: "a.tar.gz" is tested as "gz", so a filter extension
  // "tar.gz" would match no name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (const FileTypeFilter& filter : filters) {
    for (const std::string& want : filter.extensions) {
      if (core::ascii_iequals(ext, want)) return true;
    }
  }
  return false;
}

std::expected<std::vector<FilePickerEntry>, std::string> file_picker_list(
    const fs::path& folder, const FilePickerRequest& request) {
  std::error_code ec;
  // With this option a folder that denies permission gives an empty list, not an error.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected("Could not open " + folder.string() + ": " + ec.message());
  std::vector<FilePickerEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error part way ends the walk, and the entries read so far are returned as a normal
    // result.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // A separate code keeps one unreadable entry from ending the walk. Such an entry, for instance
    // a dangling link, counts as a file; a link to a folder counts as a folder.
    std::error_code type_ec;
    const bool folder_entry = it->is_directory(type_ec);
    if (!folder_entry) {
      if (request.mode == FilePickerMode::Folder || !file_picker_matches(name, request.filters)) {
        continue;
      }
    }
    entries.push_back(FilePickerEntry{std::move(name), folder_entry});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.folder != b.folder) return a.folder;
    // Names compare byte by byte, so "Zeta" comes before "alpha".
    return a.name < b.name;
  });
  return entries;
}

bool file_picker_enter(FilePickerModel& model, const fs::path& folder) {
  // The new folder is listed before the model changes, so after a failure the old folder and
  // entries stay on show and only the error is new.
  auto entries = file_picker_list(folder, model.request);
  if (!entries) {
    model.error = std::move(entries.error());
    return false;
  }
  model.folder = folder;
  model.path_text = folder.string();
  model.entries = std::move(*entries);
  model.error.reset();
  return true;
}

FilePickerModel file_picker_model_new(FilePickerRequest request) {
  FilePickerModel model;
  // The name is copied first, because the next line moves the request away.
  model.name = request.proposed_name;
  model.request = std::move(request);
  const fs::path home = core::local_home_dir();
  // Tries the requested folder, then home, then "/". A later success clears the error that an
  // earlier try left.
  if (!model.request.start_folder || !file_picker_enter(model, *model.request.start_folder)) {
    if (!file_picker_enter(model, home)) file_picker_enter(model, "/");
  }
  return model;
}

std::optional<fs::path> file_picker_choose(FilePickerModel& model) {
  std::error_code ec;
  if (model.request.mode == FilePickerMode::Folder) {
    // In Folder mode the name is the sub-folder last clicked: with "docs" clicked in /srv the
    // answer is /srv/docs. With no name, or one that is no folder there, the listed folder is the
    // answer.
    if (!model.name.empty()) {
      const fs::path inside = model.folder / model.name;
      if (model.name.find('/') == std::string::npos && fs::is_directory(inside, ec)) {
        return inside;
      }
    }
    if (!fs::is_directory(model.folder, ec)) {
      model.error = "That folder doesn't exist.";
      return std::nullopt;
    }
    return model.folder;
  }
  // Checked before the join below, since joining an absolute path would discard the folder.
  if (!core::is_safe_local_file_name(model.name)) {
    model.error = model.name.empty() ? "Type a file name." : "That isn't a usable file name.";
    return std::nullopt;
  }
  std::string name = model.name;
  // Works on the copy, so the name field keeps what was typed. With "xml" as the first extension
  // "report" becomes "report.xml", while "v1.2" already has a dot and stays.
  if (model.request.mode == FilePickerMode::Save && name.find('.') == std::string::npos &&
      !model.request.filters.empty() && !model.request.filters.front().extensions.empty()) {
    name += "." + model.request.filters.front().extensions.front();
  }
  fs::path path = model.folder / name;
  if (model.request.mode == FilePickerMode::Open && !fs::is_regular_file(path, ec)) {
    model.error = "There is no file " + path.string() + ".";
    return std::nullopt;
  }
  // Matters for Save, as Open has already insisted on a regular file. An existing file is accepted
  // here without a question.
  if (fs::is_directory(path, ec)) {
    model.error = path.string() + " is a folder.";
    return std::nullopt;
  }
  return path;
}

namespace {

// The answer is an optional inside an optional: the outer one says whether there is an answer, the
// inner one whether it holds a path.
class FilePickerDialog final : public AnswerDialog<std::optional<fs::path>> {
 public:
  FilePickerDialog(FilePickerRequest request, FilePickerContinuation continuation)
      : AnswerDialog(std::move(continuation)), model_(file_picker_model_new(std::move(request))) {}

  std::string title() const override { return model_.request.title; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{640.0f, 460.0f};
  }
  bool resizable() const override { return true; }

  bool draw(Ui& ui, std::optional<std::optional<fs::path>>& given) override {
    const ThemePalette& p = ui.palette();
    // The folder line: "Up", then the folder as an editable path (Enter goes there).
    if (ui.button("Up") && model_.folder.has_parent_path()) {
      // The parent of "/" is "/" itself, so at the root this lists the same folder again.
      file_picker_enter(model_, model_.folder.parent_path());
    }
    ui.same_line();
    bool went = false;
    ui.text_field("folder", model_.path_text, false, &went);
    if (went) file_picker_enter(model_, core::expand_local_path(model_.path_text));

    // Leaves 160 points for the controls below, but never shrinks the list under 120: with 400
    // points left it gets 240, with 250 it gets 120.
    const float list_height = std::max(Ui::pt(120), ImGui::GetContentRegionAvail().y - Ui::pt(160));
    ImGui::BeginChild("entries", ImVec2(0, list_height), true);
    // The move waits until the loop is over, because file_picker_enter replaces the entries being
    // walked.
    std::optional<fs::path> enter;
    bool chosen_by_double_click = false;
    for (const FilePickerEntry& entry : model_.entries) {
      ui.icon(entry.folder ? IconKind::Folder : IconKind::Document, 14, p.text_muted);
      ui.same_line();
      const std::string label =
          gui_exact_label(entry.name, (entry.folder ? "d/" : "f/") + entry.name);
      const bool selected = !entry.folder && entry.name == model_.name;
      if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick) &&
          ui.enabled()) {
        if (entry.folder) {
          if (ImGui::IsMouseDoubleClicked(0)) enter = model_.folder / entry.name;
          if (model_.request.mode == FilePickerMode::Folder) model_.name = entry.name;
        } else {
          model_.name = entry.name;
          chosen_by_double_click = ImGui::IsMouseDoubleClicked(0);
        }
      }
      ui.record_last(entry.name, WidgetRole::Label, selected);
    }
    ImGui::EndChild();
    if (enter) {
      file_picker_enter(model_, *enter);
      // The double-click also stored the folder's name. Kept after entering docs, it would make
      // "Choose" answer docs/docs if that existed.
      if (model_.request.mode == FilePickerMode::Folder) model_.name.clear();
    }

    bool submitted = false;
    if (model_.request.mode != FilePickerMode::Folder) {
      ui.text_colored("File name", p.text_muted);
      ui.text_field("name", model_.name, false, &submitted);
    }
    if (!model_.request.filters.empty()) {
      std::string types;
      for (const FileTypeFilter& filter : model_.request.filters) {
        if (!types.empty()) types += ", ";
        types += filter.name;
      }
      ui.text_colored(types, p.text_muted);
    }
    if (model_.error) ui.text_colored(*model_.error, p.danger);

    const std::string_view primary = model_.request.mode == FilePickerMode::Save   ? "Save"
                                     : model_.request.mode == FilePickerMode::Open ? "Open"
                                                                                   : "Choose";
    const std::array<std::string_view, 2> labels = {primary, "Cancel"};
    const auto pressed = gui_dialog_buttons(ui, labels, true);
    if (pressed == 1) {
      // Emplace sets an answer that holds no path; assigning nullopt would leave the outer
      // optional empty, meaning no answer.
      given.emplace(std::nullopt);
      return true;
    }
    // The button, Enter in the name field and a double-click on a file pass the same checks. When
    // they refuse, the error shows from the next frame, as its line is already drawn.
    if (pressed == 0 || submitted || chosen_by_double_click) {
      if (auto path = file_picker_choose(model_)) {
        given.emplace(std::move(path));
        return true;
      }
    }
    return false;
  }

 private:
  // Closing the picker answers with no path.
  std::optional<std::optional<fs::path>> dismissed() override {
    // The in_place tag builds the outer optional around an empty path; a bare nullopt would return
    // no answer at all.
    return std::optional<std::optional<fs::path>>(std::in_place, std::nullopt);
  }

  FilePickerModel model_;
};

}  // namespace

void gui_open_file_picker(DialogStack& dialogs, FilePickerRequest request,
                          FilePickerContinuation continuation) {
  gui_push_dialog(dialogs,
                  std::make_unique<FilePickerDialog>(std::move(request), std::move(continuation)));
}

}  // namespace quillon::gui
