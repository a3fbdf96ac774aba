#pragma once
// The "Places" window: the global places ("Everywhere") and, with a tab connected to a saved
// site, that site's own places ("With this site"), edited on copies and written back only on
// "Save" (bookmarks.xml for the global list, the sites file for the site's).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "gui/dialogs/dialog_stack.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

enum class PlaceListKind : std::uint8_t { Global = 0, Site = 1, None = 2 };

struct PlaceSelection {
  PlaceListKind list = PlaceListKind::None;
  std::size_t index = 0;
  bool operator==(const PlaceSelection& other) const {
    return list == other.list && (list == PlaceListKind::None || index == other.index);
  }
};

struct PlacesSitePart {
  std::string site_path;
  core::ServerType server_type = core::ServerType::Detect;
  std::vector<core::Bookmark> places;
};

// What the name prompt answered, taken at the start of the next frame.
struct PendingPlaceName {
  bool rename = false;
  std::string name;
  PlaceListKind list = PlaceListKind::Global;  // where a new place goes
};

struct PlacesModel {
  std::vector<core::Bookmark> global;
  std::string folder_text;  // "On the server" of the selected place, as typed
  std::optional<PlacesSitePart> site;
  PlaceSelection selection;
  PlaceSelection previous;
  std::shared_ptr<std::optional<PendingPlaceName>> pending =
      std::make_shared<std::optional<PendingPlaceName>>();
};

// The list a selection or list kind refers to; null for none, or the site list without a site.
std::vector<core::Bookmark>* places_list(PlacesModel& model, PlaceListKind list);
core::Bookmark* places_selected(PlacesModel& model);

// Applies the prompt's answer: a new place is appended and selected, a new name replaces the
// selected place's.
void places_take_pending(PlacesModel& model);
// Parses the folder text into the previously selected place: an empty text clears its server
// folder; the error when the text is not a full path (the place is then unchanged).
std::optional<std::string> bookmarks_commit_remote_dir(PlacesModel& model);
// When the selection moved: the old place takes the folder text (errors dropped) and the text
// becomes the new place's server folder.
void bookmarks_sync_selection(PlacesModel& model);
// Where "New place" adds: the selected list, else the site list when there is one.
PlaceListKind places_target_list(const PlacesModel& model);
// "Remove": the selected place goes at once, its typed folder text with it.
void places_remove(PlacesModel& model);
// The prompt's check: "Give it a name." or "There's already a place with that name.".
std::optional<std::string> place_name_validate(std::span<const std::string> names,
                                               const std::string& text);
// Opens the name prompt for a new place in `list`, or for renaming the selected place.
void bookmarks_prompt_name(DialogStack& dialogs, const PlacesModel& model, PlaceListKind list,
                           bool rename);
// "Save": false (after a message box) when a place is not valid; otherwise the global list
// goes to the application and bookmarks.xml and the site list to its site.
bool places_save(UserDocuments& documents, AppServices& services, Workspace& workspace,
                 DialogStack& dialogs, PlacesModel& model);

class PlacesDialog final : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit PlacesDialog(PlacesModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Places"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{640.0f, 400.0f};
  }
  bool resizable() const override { return true; }
  PlacesModel& model() { return model_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;

  PlacesModel model_;
  DialogFooter footer_{46};  // "Save" and "Cancel"
};

// ManageBookmarks: copies of the global places and of the active tab's site places.
void gui_open_places(const UserDocuments& documents, const Workspace& workspace,
                     DialogStack& dialogs);

void gui_open_bookmarks_dialog(const UserDocuments& documents, const Workspace& workspace,
                               DialogStack& dialogs);

// A site's places changed: the active tab shows them when it is that site's, the site keeps
// them and sites.xml is written; a failure is said in a "Places" box.
void gui_apply_bookmarks(UserDocuments& documents, AppServices& services, Workspace& workspace,
                         DialogStack& dialogs, std::string_view site_path,
                         std::vector<core::Bookmark> places);

}  // namespace quillon::gui
