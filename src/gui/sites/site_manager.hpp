#pragma once
// The site manager window: the tree of saved sites on the left, the editor of the selected
// site or place beside it, and "Discard", "Save" and "Connect" along the bottom. It works on
// a private copy of both site trees; nothing reaches the application or sites.xml until
// "Save" or "Connect" (gui/sites/site_save.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"
#include "gui/sites/site_editor_view.hpp"
#include "gui/sites/site_manager_model.hpp"
#include "gui/sites/site_save.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/widgets/geometry.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

// The selection a site path of option "Sitemanager last selected" names: "0/My Sites/..." in
// the user's tree or "1/Predefined Sites/..." in the predefined one, folders by exact name
// and a site last; nothing for anything else.
SiteSelection site_manager_find(const storage::SiteTrees& trees, std::string_view site_path);
// The minimum content size for a main window of `screen`: width min(W - 40, 900) but at least
// 640, height min(H - 100, 540) but at least 420.
Vec2 site_manager_min_size(Vec2 screen);

// A file dialog's answer for one of the editor's path fields, applied on the next frame when
// the same entry is still selected.
struct PickedSitePath {
  SiteSelection selection;
  SitePathField field = SitePathField::KeyFile;
  std::string path;
};

class SiteManagerDialog final
    : public PartsDialog<AppServices, UserDocuments, ViewStateStore, DialogStack> {
 public:
  explicit SiteManagerDialog(SiteManagerModel model) : model_(std::move(model)) {}

  std::string title() const override { return "Sites"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair<float, float>{980, 600};
  }
  bool resizable() const override { return true; }

  SiteManagerModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, UserDocuments& documents, ViewStateStore& views,
            DialogStack& dialogs) override;
  // The window may close when the outcome says so; its connection runs after this frame.
  bool leave(SiteSaveOutcome outcome);

  SiteManagerModel model_;
  std::shared_ptr<std::optional<PickedSitePath>> picked_ =
      std::make_shared<std::optional<PickedSitePath>>();
  float tree_width_ = 250;
};

// Carries out a tree action on the dialog's model; the window may close after a successful
// Connect.
SiteSaveOutcome site_manager_dispatch(SiteManagerModel& model, AppServices& services,
                                      UserDocuments& documents, DialogStack& dialogs,
                                      SiteManagerAction action);
// Pushes the naming prompt for the selected place or entry.
void site_manager_open_name_prompt(SiteManagerModel& model, DialogStack& dialogs,
                                   std::string label);

// Opens the site manager; with a server, that server becomes a new site at the end of the root
// of the user's tree (named uniquely) and is selected.
void gui_open_site_manager(const UserDocuments& documents, const core::Options& options,
                           DialogStack& dialogs, std::optional<core::Site> server);

}  // namespace quillon::gui
