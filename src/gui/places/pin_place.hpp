#pragma once
// "Pin a place": saves the active tab's pair of folders, with its linked-browsing and
// comparison switches, as a named place, either in the global list (bookmarks.xml) or in the
// saved site the tab is connected through.
#include <cstdint>
#include <string>

#include "core/server.hpp"
#include "gui/dialogs/form_pieces.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

struct PinPlaceModel {
  PlaceFormValues place;  // scope 1: everywhere, 0: with this site only
  bool focus_given = false;
};

// The values the window opens with, from the active tab.
PinPlaceModel pin_place_open(const Workspace& workspace);
// The user picked a scope. "With this site only" on a tab that is not connected through a
// saved site is not taken: the "Save the site first?" question is asked instead.
void pin_place_pick_scope(PinPlaceModel& model, std::int64_t scope, const Workspace& workspace,
                          DialogStack& dialogs);
// "Pin": true when the window closes; a refusal is said in a "Pin a place" box and keeps it
// open.
bool pin_place_pin(const PinPlaceModel& model, UserDocuments& documents, AppServices& services,
                   Workspace& workspace, DialogStack& dialogs);

class PinPlaceDialog final
    : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit PinPlaceDialog(PinPlaceModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Pin a place"; }
  PinPlaceModel& model() { return model_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;

  PinPlaceModel model_;
};

void gui_open_add_bookmark_dialog(const Workspace& workspace, DialogStack& dialogs);

}  // namespace quillon::gui
