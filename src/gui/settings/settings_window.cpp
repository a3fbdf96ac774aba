/*
 * Draws the settings window and carries out what its buttons and cards ask for. Each frame draws
 * the page list and the page over one model, collects the cards' requests, and runs them once the
 * child areas are closed. Save checks the working copy, applies it to the options, writes the
 * settings and only then changes how site passwords are kept. File pickers and messages go onto
 * the same dialog stack, and a picker's reply arrives later, so it looks its model up again before
 * writing.
 */
#include "gui/settings/settings_window.hpp"

#include <imgui.h>

#include <array>
#include <memory>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/login.hpp"

namespace quillon::gui {

using core::OptionId;

namespace {

// The settings window on the stack whose model this is, or null once it has gone.
SettingsModel* find_model(const DialogStack& dialogs, const SettingsModel* wanted) {
  for (const AppDialogPtr& dialog : dialogs) {
    // The address is only compared, never followed, so a stale `wanted` is harmless to pass here.
    // Other kinds of dialog fail the cast and are passed over.
    if (auto* settings = dynamic_cast<SettingsDialog*>(dialog.get());
        settings != nullptr && &settings->model() == wanted) {
      return &settings->model();
    }
  }
  return nullptr;
}

}  // namespace

// How site passwords are kept changes. The settings file (with the master password's salt and
// verifier and the new mode) is always written before the sites file that depends on it, so
// that a crash in between never leaves saved passwords that no stored verifier opens.
void gui_change_password_saving(UserDocuments& documents, AppServices& services,
                                Workspace& workspace, DialogStack& dialogs, PasswordChange change) {
  core::Options& store = *services.options;
  switch (change.kind) {
    case PasswordChangeKind::None:
      return;
    case PasswordChangeKind::Unlock:
      // Asks for the current master password, then changes or removes it.
      gui_open_password_unlock_with_action(
          dialogs, with_parts<UserDocuments, AppServices, Workspace, DialogStack>(
                       [new_password = std::move(change.new_password), mode = change.mode](
                           UserDocuments& d, AppServices& s, Workspace& w, DialogStack& stack,
                           std::string_view entered) {
                         gui_master_password_change_reply(d, s, w, stack, entered, new_password,
                                                          mode);
                       }));
      // The store is still unchanged at this point. The reply handler receives the entered
      // password together with the new password and mode, so the common steps after the switch are
      // skipped.
      return;
    case PasswordChangeKind::SetPassword: {
      auto set = storage::login_set_master_password(*services.login, change.new_password);
      // The plain text is no longer needed whether or not the call succeeded, so it is wiped
      // before the result is looked at.
      wipe_secret(change.new_password);
      if (!set) {
        gui_message_box(dialogs, "Settings", std::move(set.error()));
        return;
      }
      // The mode becomes 2 only after the master password was set; on failure the return above
      // leaves the previous mode in the store.
      core::options_set_int(store, OptionId::SavePasswords, 2);
      break;
    }
    case PasswordChangeKind::SetMode:
      core::options_set_int(store, OptionId::SavePasswords, change.mode);
      break;
  }
  // A way of keeping passwords picked here answers "Keep passwords?" as well.
  core::options_set_int(store, OptionId::PromptPasswordSave, 1);
  // The store must already hold the new mode and the answered prompt here, because this call
  // starts the rewriting of the files.
  gui_rewrite_secret_files(documents, services, workspace, dialogs);
}

bool settings_save_run(UserDocuments& documents, AppServices& services, Workspace& workspace,
                       DialogStack& dialogs, SettingsModel& model) {
  // A refusal ends the save before anything reaches the store, and false keeps the window open on
  // the page at fault.
  if (auto refusal = settings_validate(model)) {
    settings_show_refusal(model, *refusal);
    gui_message_box(dialogs, "Can't save yet", std::move(refusal->message));
    return false;
  }
  const bool appearance_changed = settings_apply_working(model);
  // This must come before forget_master_passwords, which empties the entries the new password is
  // taken from. It also follows the apply step, which leaves the "Save passwords" option alone so
  // that the stored mode can still be compared with the chosen one.
  PasswordChange change = settings_password_change(model);
  // A way of keeping passwords picked here is the answer to "Keep passwords?": asked now, the
  // question would come after the choice and its answer would undo it.
  gui_save_settings(services, dialogs, change.kind != PasswordChangeKind::None);
  // Without an ImGui context there is no style to update, so the save can also run outside a drawn
  // window.
  if (appearance_changed && ImGui::GetCurrentContext() != nullptr) {
    gui_apply_appearance(*model.store);
  }
  // From here on `change` holds the new password by itself, and the model's two entries are wiped
  // before any further dialog opens.
  model.forget_master_passwords();
  gui_change_password_saving(documents, services, workspace, dialogs, std::move(change));
  return true;
}

void settings_run_actions(DialogStack& dialogs, SettingsModel& model, SettingsViewActions actions) {
  for (SettingsViewAction& action : actions) {
    using Kind = SettingsViewAction::Kind;
    if (action.kind == Kind::ShowFormatCodes) {
      gui_message_box_plain(dialogs, "Date and time codes", settings_format_codes_text());
      continue;
    }
    // The reply runs after this function has returned and `actions` is gone, so the lambda copies
    // the kind and keeps the model as a bare address.
    const Kind kind = action.kind;
    const SettingsModel* wanted = &model;
    gui_open_file_picker(
        dialogs, std::move(action.picker),
        with_parts<DialogStack>(
            [kind, wanted](DialogStack& stack, std::optional<std::filesystem::path> chosen) {
              SettingsModel* target = find_model(stack, wanted);
              // The settings window may have closed in the meantime, or the picker may have ended
              // without a path; either way no option changes.
              if (target == nullptr || !chosen) return;
              switch (kind) {
                case Kind::BrowseLogFile:
                  core::options_set_string_owned(*target->working, OptionId::LoggingFile,
                                                 chosen->string());
                  break;
                case Kind::BrowseEditor:
                  core::options_set_string_owned(*target->working, OptionId::DefaultEditor,
                                                 chosen->string());
                  break;
                case Kind::AddKeyFile:
                  // A key file is added to the list in its option, whereas the two cases above
                  // replace the whole value.
                  settings_key_file_add(*target->working, chosen->string());
                  break;
                case Kind::ShowFormatCodes:
                  break;
              }
            }));
  }
}

// Returns true when the window is finished, either cancelled or saved, and false while it should
// stay.
bool SettingsDialog::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                          Workspace& workspace, DialogStack& dialogs) {
  const ThemePalette& p = ui.palette();
  const ImVec2 region = ImGui::GetContentRegionAvail();
  const ImVec2 start = ImGui::GetCursorPos();
  const float button_height = std::max(Ui::pt(26), ImGui::GetFrameHeight());
  const float bar_height = Ui::pt(10) + button_height;
  // At one pixel per point, a region 400 high with 26 pixel buttons and spacing of 4 leaves 400 -
  // 36 - 4 = 360 for the body. The floor of 100 keeps the pages usable in a very low window.
  const float body_height =
      std::max(region.y - bar_height - ImGui::GetStyle().ItemSpacing.y, Ui::pt(100));
  SettingsViewActions actions;

  // Page list.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("settings_pages", ImVec2(Ui::pt(196), body_height), false,
                    ImGuiWindowFlags_NoScrollbar);
  // The padding is read by BeginChild, so it is popped at once and does not reach the widgets or
  // child areas inside.
  ImGui::PopStyleVar();
  ImGui::BeginChild("settings_pages_body", ImVec2(Ui::pt(196 - 12), body_height - Ui::pt(8)));
  settings_page_list_panel(model_, ui);
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::SameLine(0, Ui::pt(18));

  // Page area.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, Ui::pt(2)));
  ImGui::BeginChild("page", ImVec2(0, body_height - Ui::pt(8)), false);
  ImGui::PopStyleVar();
  settings_page_renderer(model_, ui, actions);
  ImGui::EndChild();

  // Button bar, at the bottom of the window.
  ImGui::SetCursorPos(
      ImVec2(start.x, std::max(start.y + region.y - bar_height, start.y + body_height)));
  const ImVec2 line = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(line, ImVec2(line.x + region.x, line.y), im_color(p.border),
                                      Ui::pt(1));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + Ui::pt(10));
  ImGui::AlignTextToFramePadding();
  gui_sized_text(ui, "Nothing changes until you save.", 11.5f, p.text_muted);
  ui.same_line();
  constexpr std::array<std::string_view, 2> kButtons = {"Save", "Cancel"};
  const std::optional<std::size_t> pressed = ui.button_row_right(kButtons, 0);

  // Opening dialogs waits until the child areas are closed. The model's address stays valid as the
  // stack grows, since the stack holds dialogs by pointer.
  settings_run_actions(dialogs, model_, std::move(actions));
  // The rows have written only to the working copy, so Cancel has nothing to undo in the store.
  if (pressed == 1) return true;
  if (pressed == 0) return settings_save_run(documents, services, workspace, dialogs, model_);
  return false;
}

void settings_dialog_new(const core::OptionsPtr& options, DialogStack& dialogs, std::string page) {
  gui_push_dialog(dialogs, std::make_unique<SettingsDialog>(settings_model_new(options, page)));
}

}  // namespace quillon::gui
