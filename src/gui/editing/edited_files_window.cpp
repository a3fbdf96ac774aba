/*
 * Draws the list of files being edited and the "Open with" picker, and keeps the decisions behind
 * both in plain functions apart from the drawing. The list is rebuilt from the workspace's entries
 * each frame; the dialog itself remembers only the selected id, and its buttons pass that id to
 * the functions that upload, stop or reopen. The picker turns a radio choice into a program
 * string, can store it as a rule for the files' extensions in the options, and then hands it once
 * to the callback it was opened with.
 */
#include "gui/editing/edited_files_window.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/options.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/form_pieces.hpp"
#include "gui/editing/edited_files.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

// No selection and a selection whose entry has ended both give null, so callers need only one
// test.
const queue::EditEntry* find_entry(std::span<const queue::EditEntry> entries,
                                   std::optional<std::uint64_t> id) {
  if (!id) return nullptr;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const queue::EditEntry& e) { return e.id == *id; });
  return it == entries.end() ? nullptr : &*it;
}

// A button greyed while `enabled` is off; true when clicked.
bool action_button(Ui& ui, std::string_view label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  // Both layers have to know: ImGui greys the item and blocks its clicks, while the Ui copy
  // carries the state for the wrapper's own button. The click is kept in a variable because
  // EndDisabled must run before returning.
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  const bool clicked = inner.button(label);
  ImGui::EndDisabled();
  return clicked;
}

// Expects text already in lower case, so capitals are not accepted. Spaces must stay out, since a
// space separates the extension from the command in a rule.
bool is_extension_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-' ||
         c == '~';
}

}  // namespace

// --- Files being edited ----------------------------------------------------------------------

std::string_view edit_state_text(std::uint8_t state) {
  // Indexed by the entry's state number, so the order must match the queue's state constants. A
  // number of 6 or more gives an empty text and not a read past the end.
  static constexpr std::array<std::string_view, 6> kTexts = {"Downloading",
                                                             "Open",
                                                             "Sending back",
                                                             "Sending back, then closing",
                                                             "Sending back and closing",
                                                             "Closing"};
  return state < kTexts.size() ? kTexts[state] : std::string_view();
}

std::vector<EditedFileRow> edited_files_rows(std::span<const queue::EditEntry> entries) {
  std::vector<EditedFileRow> rows;
  rows.reserve(entries.size());
  for (const queue::EditEntry& entry : entries) {
    EditedFileRow row;
    row.id = entry.id;
    // Remote files show their server path. Local ones have none, so their first two columns read
    // the same.
    row.file = entry.remote ? core::server_path_format_file(entry.remote->remote_path,
                                                            entry.remote->remote_name)
                            : entry.local_path;
    row.working_copy = entry.local_path;
    row.state = edit_state_text(entry.state);
    rows.push_back(std::move(row));
  }
  return rows;
}

EditedFilesEnabled edited_files_enabled(std::span<const queue::EditEntry> entries,
                                        std::optional<std::uint64_t> selected) {
  const queue::EditEntry* entry = find_entry(entries, selected);
  // With no entry behind the selection, the default flags are returned.
  if (entry == nullptr) return {};
  const bool open = entry->state == queue::kEditStateEditing;
  // Filled by position, so the order must follow the struct's fields. The first flag needs an
  // entry in the editing state that came from a server, the second only that state, and the third
  // just an entry.
  return EditedFilesEnabled{open && entry->remote.has_value(), open, true};
}

// The row list scrolls in a child region while the buttons stay put below it. Returning true,
// which "Done" does, closes the dialog.
bool EditedFilesDialog::draw(Ui& ui, Workspace& workspace, DialogStack& dialogs) {
  const ThemePalette& p = ui.palette();
  const auto& entries = workspace.edits.entries;
  // The action row below: 6 points of space and buttons at least 26 points high.
  const float actions_height = Ui::pt(6 + 26 + 8) + ImGui::GetStyle().ItemSpacing.y * 3;
  // A negative height means "all but this much", which leaves the button row visible at any window
  // size.
  ImGui::BeginChild("edited_files_rows", ImVec2(0, -actions_height), false);
  if (entries.empty()) {
    ui.space(20);
    edited_files_empty_state(ui);
    ui.space(20);
  } else if (ImGui::BeginTable("edited_files", 3,
                               ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollY)) {
    ImGui::TableSetupColumn("File", ImGuiTableColumnFlags_WidthFixed, Ui::pt(220));
    ImGui::TableSetupColumn("Working copy", ImGuiTableColumnFlags_WidthFixed, Ui::pt(220));
    ImGui::TableSetupColumn("State", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    for (std::string_view header : {"File", "Working copy", "State"}) {
      ImGui::TableNextColumn();
      gui_sized_text(ui, header, 11.5f, p.text_muted);
    }
    const float row_height = ImGui::GetTextLineHeight() + Ui::pt(4);
    // The rows are copies made for this frame, and the buttons that can remove entries are handled
    // only after the table is done.
    for (const EditedFileRow& row : edited_files_rows(entries)) {
      ImGui::TableNextRow(0, row_height);
      ImGui::TableNextColumn();
      const bool selected = selected_ == row.id;
      // The entry id goes into the label so that two rows with the same text remain separate items
      // for ImGui.
      const std::string id = gui_exact_label(row.file, std::to_string(row.id));
      if (ImGui::Selectable(id.c_str(), selected, ImGuiSelectableFlags_SpanAllColumns) &&
          ui.enabled()) {
        selected_ = row.id;
      }
      ui.record_last(row.file, WidgetRole::Label, selected);
      ImGui::TableNextColumn();
      ui.text(row.working_copy);
      ImGui::TableNextColumn();
      ui.text(row.state);
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();
  ui.space(6);
  // Worked out after the table, so a row clicked in this frame already counts. When the selected
  // entry has ended, its id matches nothing and the buttons grey out without selected_ being
  // reset.
  const EditedFilesEnabled enabled = edited_files_enabled(entries, selected_);
  if (action_button(ui, "Send back", enabled.send_back)) {
    // Reading selected_ needs no test of its own: the flag is on only when an entry was found for
    // it.
    gui_upload_edited_file(workspace, dialogs, *selected_, false);
  }
  ui.same_line();
  if (action_button(ui, "Send back and close", enabled.send_back)) {
    gui_upload_edited_file(workspace, dialogs, *selected_, true);
  }
  ui.same_line();
  if (action_button(ui, "Stop tracking", enabled.stop_tracking)) {
    gui_stop_tracking_edited_file(workspace, dialogs, *selected_);
  }
  ui.same_line();
  if (action_button(ui, "Reopen", enabled.reopen)) {
    gui_reopen_edited_file(workspace, dialogs, *selected_);
  }
  ui.same_line();
  // Pushes "Done" to the right edge but never back over the buttons before it. With the cursor at
  // 300, the edge at 400 and 76 points equal to 76 pixels it starts at 324; with the edge at 350
  // it stays at 300.
  ImGui::SetCursorPosX(
      std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - Ui::pt(76)));
  return ui.button("Done");
}

// --- Open with -------------------------------------------------------------------------------

OpenWithModel open_with_model(const core::Options& options, std::vector<std::string> names) {
  OpenWithModel model;
  model.names = std::move(names);
  const std::string editor = core::options_get_string(options, core::OptionId::DefaultEditor);
  // Choice 0 is the system default, 1 the configured editor and 2 a path typed or picked. The
  // editor is preselected when one is set; a setting of only spaces counts as none.
  model.choice = core::trim_unicode_whitespace(editor).empty() ? 0 : 1;
  return model;
}

// Only the part after the last dot counts: "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz" and
// ".profile" gives "profile". "Makefile", "name." and "a.b c" give nothing, so no rule is written
// for them.
std::optional<std::string> open_with_rule_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string extension = core::ascii_lower(name.substr(dot + 1));
  if (!std::all_of(extension.begin(), extension.end(), is_extension_char)) return std::nullopt;
  return extension;
}

std::string open_with_rule_command(std::int64_t choice, std::string_view program) {
  // The editor setting passes through as written. A chosen path is wrapped in quotes so that
  // spaces in it don't split it, and a quote inside is doubled: /opt/my app becomes "/opt/my app".
  if (choice != 2) return std::string(program);
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string open_with_add_rules(std::string rules, std::span<const std::string> names,
                                std::string_view command) {
  // A line break in the command would start a rule of its own.
  if (std::any_of(command.begin(), command.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    // Any control character, a tab included, leaves the rules exactly as they came in.
    return rules;
  }
  std::vector<std::string> extensions;
  for (const std::string& name : names) {
    if (auto extension = open_with_rule_extension(name))
      extensions.push_back(std::move(*extension));
  }
  // Several files of one type should yield one rule. For b.txt, A.TXT and c.md with the command
  // vi, the lines added are "md vi" and "txt vi".
  std::sort(extensions.begin(), extensions.end());
  extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
  for (const std::string& extension : extensions) {
    // Rules typed by hand may lack a final line break; without this the first new rule would be
    // glued to the last old one.
    if (!rules.empty() && rules.back() != '\n') rules += '\n';
    rules += extension;
    rules += ' ';
    rules += command;
    rules += '\n';
  }
  return rules;
}

// No value means the dialog must stay open, with the reason in model.error. An empty string is a
// valid answer and stands for the system default, so callers must test the optional and not the
// text.
std::optional<std::string> open_with_accept(OpenWithModel& model, core::Options& options) {
  std::string program;
  if (model.choice == 1) {
    program = std::string(core::trim_unicode_whitespace(
        core::options_get_string(options, core::OptionId::DefaultEditor)));
  } else if (model.choice == 2) {
    program = std::string(core::trim_unicode_whitespace(model.program_path));
    if (program.empty()) {
      model.error = "Choose the app to open them with.";
      return std::nullopt;
    }
  }
  // The system default has no command to write down, so the tick has no effect for it.
  if (!program.empty() && model.make_rule) {
    const std::string rules = open_with_add_rules(
        core::options_get_string(options, core::OptionId::CustomFileAssociations), model.names,
        open_with_rule_command(model.choice, program));
    core::options_set_string(options, core::OptionId::CustomFileAssociations, rules);
  }
  return program;
}

bool OpenWithDialog::draw(Ui& ui, AppServices& services, DialogStack& dialogs) {
  core::Options& options = *services.options;
  // The file picker answers in a later frame through the shared slot picked_. The path is taken
  // over here, before anything is drawn, and the slot is emptied so that the same answer isn't
  // applied again over later typing.
  if (*picked_) {
    model_.program_path = std::move(**picked_);
    model_.choice = 2;
    picked_->reset();
  }
  const ThemePalette& p = ui.palette();
  const float width = Ui::pt(420);
  ImGui::Dummy(ImVec2(width, 0));
  std::string names;
  for (const std::string& name : model_.names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  gui_sized_text(ui, names, 14, p.text, TextStyle{}, width);
  ui.text_colored("There's no rule for this kind of file yet. Pick an app.", p.text_muted);
  ui.space(8);
  if (ImGui::RadioButton("System default app", model_.choice == 0) && ui.enabled()) {
    model_.choice = 0;
  }
  ui.record_last("System default app", WidgetRole::CheckBox, model_.choice == 0);
  const std::string editor = core::options_get_string(options, core::OptionId::DefaultEditor);
  const bool have_editor = !core::trim_unicode_whitespace(editor).empty();
  // The editor's radio button can't be chosen without an editor, because open_with_accept would
  // then return an empty program, the same as the system default.
  ImGui::BeginDisabled(!have_editor);
  {
    Ui row = ui.with_enabled(ui.enabled() && have_editor);
    const std::string label = open_with_editor_text(editor);
    if (ImGui::RadioButton(label.c_str(), model_.choice == 1) && row.enabled()) model_.choice = 1;
    row.record_last(label, WidgetRole::CheckBox, model_.choice == 1);
  }
  ImGui::EndDisabled();
  if (ImGui::RadioButton("Other", model_.choice == 2) && ui.enabled()) model_.choice = 2;
  ui.record_last("Other", WidgetRole::CheckBox, model_.choice == 2);
  ui.same_line();
  ImGui::SetNextItemWidth(Ui::pt(220));
  ImGui::InputTextWithHint("##program", "Path to an app", &model_.program_path);
  ui.record_last("Path to an app", WidgetRole::TextField, ImGui::IsItemActive());
  ui.same_line();
  if (ui.button("Choose…")) {
    // The callback holds its own copy of the pointer to the slot and not the dialog, so it doesn't
    // depend on this dialog still being there. A cancelled picker leaves the slot empty and the
    // typed path untouched.
    gui_open_file_picker(
        dialogs, FilePickerRequest{"Choose the app", FilePickerMode::Open, {}, {}, {}},
        with_parts<>([picked = picked_](std::optional<std::filesystem::path> file) {
          if (file) *picked = file->string();
        }));
    return false;
  }
  gui_check_box(ui, "Make this a rule for these file types", model_.make_rule);
  if (model_.error) ui.text_colored(*model_.error, p.danger);
  constexpr std::array<std::string_view, 2> kButtons = {"Open", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (!pressed) return false;
  // Cancelling closes without calling done_, so none of the files are opened.
  if (*pressed == 1) return true;
  auto program = open_with_accept(model_, options);
  if (!program) return false;
  // The callback is moved out and the member cleared, so it can run only once. It gets the program
  // as its argument, which may be empty for the system default.
  OpenWithDone done = std::move(done_);
  done_ = nullptr;
  if (done) then(with_arguments(std::move(done), std::move(*program)));
  return true;
}

void gui_open_open_with(DialogStack& dialogs, const core::Options& options,
                        std::vector<std::string> names, OpenWithDone done) {
  gui_push_dialog(dialogs, std::make_unique<OpenWithDialog>(
                               open_with_model(options, std::move(names)), std::move(done)));
}

void gui_open_edited_files(DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<EditedFilesDialog>());
}

// Shown in place of the table when there are no entries.
void edited_files_empty_state(Ui& ui) {
  // Each PushFont needs its PopFont before the next text, or the grey line and everything after it
  // would be drawn bold too.
  ImGui::PushFont(detail::font(TextStyle::Strong13));
  ui.text("Nothing open right now");
  ImGui::PopFont();
  ui.text_colored("Files you open from the server show up here until you send them back.",
                  ui.palette().text_muted);
}

}  // namespace quillon::gui
