#pragma once
// "Hide files by rule": the quick way to pick a preset and tick which rules hide files from
// the local and the remote listing. The ticks change the application's filter data at once
// (the panes show their effect while the window is open); "Apply" saves them, "Cancel" and
// closing the window put back the data as it was when the window opened.
#include <optional>
#include <string>
#include <utility>

#include "gui/state/parts_dialog.hpp"
#include "storage/filters.hpp"

namespace quillon::core {
struct Options;
}

namespace quillon::gui {

class RuleTogglesDialog final
    : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit RuleTogglesDialog(storage::FilterData saved) : saved_(std::move(saved)) {}
  std::string title() const override { return "Hide files by rule"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{560.0f, 420.0f};
  }
  bool resizable() const override { return true; }
  // The copy taken at opening.
  storage::FilterData& saved() { return saved_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;
  void dismiss(UserDocuments& documents, AppServices& services, Workspace& workspace,
               DialogStack& dialogs) override;

  storage::FilterData saved_;
};

// Puts the copy back as the application's filter data; the copy is left empty.
void gui_store_filters(storage::FilterData& saved, storage::FilterData& live);
// "Apply": writes filters.xml (a failure is said in a "Rules" box) and, when the current set
// (the first when the index is past the end) ticks any rule on either side, switches the
// active tab's filters on.
void rule_toggles_apply(const storage::FilterData& live, core::Options& options,
                        Workspace& workspace, DialogStack& dialogs);

void gui_open_filters_dialog(const storage::FilterData& live, DialogStack& dialogs);

// A right click on the Filters button: flips the active tab's filter and remembers the choice
// in option "Filter toggle state".
void gui_toggle_tab_filter(Workspace& workspace, core::Options& options);

}  // namespace quillon::gui
