/*
 * Lets the user save the active tab's pair of folders as a bookmark, either for everywhere or for
 * the tab's site. Opening the dialog copies the tab's folders and options into a model; the form
 * edits that copy in each frame, and Pin turns it into a bookmark, checks it and stores it. The
 * dialog stays open as long as draw returns false, so a refused place can be corrected. Every step
 * looks up the active tab again, so one must exist throughout.
 */
#include "gui/places/pin_place.hpp"

#include <imgui.h>

#include <array>

#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/small_common.hpp"
#include "gui/places/places_window.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/recent_bookmarks.hpp"

namespace quillon::gui {

namespace {

constexpr std::string_view kTitle = "Pin a place";

// The type decides how a typed server path is read. The open folder's type comes first, then that
// of the site, and with neither the type is left to detection.
core::ServerType remote_server_type(const ConnectionTab& tab) {
  if (tab.remote_path) return tab.remote_path->server_type;
  if (tab.site) return tab.site->server.server_type;
  return core::ServerType::Detect;
}

}  // namespace

PinPlaceModel pin_place_open(const Workspace& workspace) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  PinPlaceModel model;
  model.place.local_dir = tab.local_dir;
  model.place.remote_dir =
      tab.remote_path ? core::server_path_display(*tab.remote_path) : std::string();
  model.place.sync_browsing = tab.sync_browsing;
  model.place.comparison = tab.comparison;
  // Starts as a place shown everywhere; 0 would tie it to the site.
  model.place.scope = 1;
  return model;
}

// Sets the scope, unless the place is to be tied to a site that has no saved path. In that case
// the scope stays as it was and the user is asked to save the site first; after doing so they pick
// the scope again.
void pin_place_pick_scope(PinPlaceModel& model, std::int64_t scope, const Workspace& workspace,
                          DialogStack& dialogs) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  if (scope == 0 && tab.site && tab.site_path.empty()) {
    gui_ask(dialogs, "Save the site first?",
            "Places tied to a site need that site saved in Sites first.\n\nSave this connection "
            "as a site now?",
            MessageBoxButtons::YesNo,
            with_parts<UserDocuments, AppServices, DialogStack>(
                [site = *tab.site](UserDocuments& documents, AppServices& services,
                                   DialogStack& stack, MessageBoxReply reply) {
                  if (reply == MessageBoxReply::Yes) {
                    gui_open_site_manager(documents, *services.options, stack, site);
                  }
                }));
    return;
  }
  model.place.scope = scope;
}

// Returns true when the dialog may close and false when the input was refused.
bool pin_place_pin(const PinPlaceModel& model, UserDocuments& documents, AppServices& services,
                   Workspace& workspace, DialogStack& dialogs) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  const PlaceFormValues& place = model.place;
  core::Bookmark bookmark;
  const std::string_view remote = core::trim_unicode_whitespace(place.remote_dir);
  // A blank server folder is allowed and leaves remote_dir unset; only text that can't be read as
  // a path is refused.
  if (!remote.empty()) {
    bookmark.remote_dir = core::server_path_parse(remote, remote_server_type(tab));
    if (!bookmark.remote_dir) {
      gui_message_box(dialogs, kTitle,
                      "The server folder needs to be a full path, such as /home/me.");
      return false;
    }
  }
  bookmark.name = std::string(core::trim_unicode_whitespace(place.name));
  bookmark.local_dir = place.local_dir;
  bookmark.sync_browsing = place.sync_browsing;
  bookmark.directory_comparison = place.comparison;

  const bool everywhere = place.scope != 0;
  static const std::vector<core::Bookmark> kNone;
  // Checked against the very list the place will join. The static empty list lets the reference
  // bind without copying any of the vectors.
  const std::vector<core::Bookmark>& target =
      everywhere ? documents.bookmarks : (tab.site ? tab.places : kNone);
  if (auto refused = storage::bookmark_validate(target, bookmark, std::nullopt)) {
    gui_message_box(dialogs, kTitle, std::move(*refused));
    return false;
  }
  if (everywhere) {
    documents.bookmarks.push_back(std::move(bookmark));
    // The place is already in the list in memory; a failed save is reported and the dialog still
    // closes.
    if (auto saved = storage::bookmarks_save(documents.bookmarks, *services.options); !saved) {
      gui_message_box(dialogs, "Places", std::move(saved.error()));
    }
  } else if (!tab.site_path.empty()) {
    // Copied, because the call below receives the workspace that owns this tab along with the new
    // list.
    std::vector<core::Bookmark> places = tab.places;
    places.push_back(std::move(bookmark));
    const std::string site_path = tab.site_path;
    gui_apply_bookmarks(documents, services, workspace, dialogs, site_path, std::move(places));
  }
  return true;
}

bool PinPlaceDialog::draw(Ui& ui, UserDocuments& documents, AppServices& services,
                          Workspace& workspace, DialogStack& dialogs) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  small_window_column(480);
  gui_sized_text(ui, "Save this pair of folders so you can jump back to both at once.", 12,
                 ui.palette().text_muted, TextStyle{}, Ui::pt(480));
  ui.space(8);
  PlaceFormValues& place = model_.place;
  // Done once, in the first frame in which the Ui is enabled; repeating it would pull the focus
  // back from the other fields.
  if (!model_.focus_given && ui.enabled()) {
    ImGui::SetKeyboardFocusHere();  // the name field (its label takes no focus)
    model_.focus_given = true;
  }
  place_form_name_row(ui, "Name", place);
  if (tab.site) {
    const std::int64_t before = place.scope;
    place_form_scope_row(ui, "Show it", place);
    // The row writes the new value straight into the model, so it is put back and handed to
    // pin_place_pick_scope to decide. Going from 1 to 0 on an unsaved site restores 1 and asks; on
    // a saved one it ends as 0.
    if (place.scope != before) {
      const std::int64_t picked = place.scope;
      place.scope = before;
      pin_place_pick_scope(model_, picked, workspace, dialogs);
    }
  }
  ui.space(4);
  place_form_local_row(ui, "On this computer", place);
  place_form_remote_row(ui, "On the server", place);
  place_form_follow_row(ui, "", place);
  place_form_compare_row(ui, "", place);
  constexpr std::array<std::string_view, 2> kButtons{"Pin", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  // The numbers are positions in kButtons: 0 is Pin, 1 is Cancel. Cancel closes without storing
  // anything.
  if (pressed == 1u) return true;
  if (pressed == 0u) return pin_place_pin(model_, documents, services, workspace, dialogs);
  return false;
}

void gui_open_add_bookmark_dialog(const Workspace& workspace, DialogStack& dialogs) {
  // The dialog owns its model, so changing folders in the tab later does not alter the form.
  gui_push_dialog(dialogs, std::make_unique<PinPlaceDialog>(pin_place_open(workspace)));
}

}  // namespace quillon::gui
