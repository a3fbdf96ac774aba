#pragma once
// "Hide files by rule": the quick way to pick a preset and tick which rules hide files from
// the local and the remote listing. The ticks change the application's filter data at once
// (the panes show their effect while the window is open); "Apply" saves them, "Cancel" and
// closing the window put back the data as it was when the window opened.
#include <optional>
#include <string>
#include <utility>

#include "gui/state/dialog.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

class RuleTogglesDialog final : public AppDialog {
 public:
  explicit RuleTogglesDialog(storage::FilterData saved) : saved_(std::move(saved)) {}
  std::string title() const override { return "Hide files by rule"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{560.0f, 420.0f};
  }
  bool resizable() const override { return true; }
  bool show(Ui& ui, AppState& app) override;
  void on_close(AppState& app) override;

  // The copy taken at opening.
  storage::FilterData& saved() { return saved_; }

 private:
  storage::FilterData saved_;
};

// Puts the copy back as the application's filter data; the copy is left empty.
void gui_store_filters(storage::FilterData& saved, AppState& app);
// "Apply": writes filters.xml (a failure is said in a "Rules" box) and, when the current set
// (the first when the index is past the end) ticks any rule on either side, switches the
// active tab's filters on.
void rule_toggles_apply(AppState& app);

void gui_open_filters_dialog(AppState& state);

// A right click on the Filters button: flips the active tab's filter and remembers the choice
// in option "Filter toggle state".
void gui_toggle_tab_filter(AppState& state);

}  // namespace quillon::gui
