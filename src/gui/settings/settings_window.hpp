#pragma once
// The settings window ("Preferences"): the page list on the left, the current page in the
// middle and the button bar at the bottom. It edits a working copy of the options; "Save"
// validates it, applies it to the application's options, writes settings.xml and changes how
// site passwords are kept; "Cancel" drops it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_view.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

class SettingsDialog final
    : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit SettingsDialog(SettingsModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Preferences"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{860.0f, 580.0f};
  }
  bool resizable() const override { return true; }
  SettingsModel& model() { return model_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;

  SettingsModel model_;
};

// Opens the window at the page a name gives (page 0 for an empty or unknown name): the
// `Settings` command and documentation capture.
void settings_dialog_new(const core::OptionsPtr& options, DialogStack& dialogs, std::string page);

// Runs "Save": false (the window stays open) when a check refused; otherwise the options are
// applied and saved and the password change is carried out or handed to the unlock window.
bool settings_save_run(UserDocuments& documents, AppServices& services, Workspace& workspace,
                       DialogStack& dialogs, SettingsModel& model);
// Changes how site passwords are kept, as "Save" does: through the unlock window while a master
// password is set, then every file that keeps secrets written again (their copies following).
// Also the road of an imported "Save passwords".
void gui_change_password_saving(UserDocuments& documents, AppServices& services,
                                Workspace& workspace, DialogStack& dialogs, PasswordChange change);
// Carries out what a frame of the window asked for (pickers, the format codes window).
void settings_run_actions(DialogStack& dialogs, SettingsModel& model, SettingsViewActions actions);

}  // namespace quillon::gui
