#pragma once
// The "Access rights" window: the permission bits of the entries selected in the remote pane,
// changed through the active tab's session with one "chmod" per entry and, on request, one
// recursive walk per selected folder that merges the changed cells into every descendant's
// own bits.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/server_path.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/walks/permission_bits.hpp"

namespace quillon::gui {

struct AccessEntry {
  std::string name;
  bool is_dir = false;
  std::uint32_t bits = 0;  // as listed, special bits included
};

// What the recursive part changes: 0 everything, 1 files, 2 folders.
enum class ChmodApplyTo : std::int64_t { Everything = 0, Files = 1, Folders = 2 };

struct AccessRightsModel {
  core::ServerPath folder;
  std::vector<AccessEntry> entries;
  std::string mode_text;
  bool recursive = false;
  PermissionGrid grid{};
  ChmodApplyTo apply_to = ChmodApplyTo::Everything;
  std::uint64_t session = 0;  // the tab's session the entries were chosen in
};

// Each cell the bit every entry shares, unchanged where they differ; the text built from it.
AccessRightsModel access_rights_model_new(core::ServerPath folder,
                                          std::vector<AccessEntry> entries);
// The heading: the one entry's name, or "3 files", "2 folders", "1 files and 2 folders".
std::string access_rights_heading(std::span<const AccessEntry> entries);
// A click on a tick box: the opposite of what it shows, unchanged counting as off.
void access_rights_toggle(AccessRightsModel& model, std::size_t cell);
// The user typed into the mode field: the grid follows when the text parses.
void access_rights_text_edited(AccessRightsModel& model);

class AccessRightsDialog final : public PaneDialog {
 public:
  explicit AccessRightsDialog(AccessRightsModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Access rights"; }
  AccessRightsModel& model() { return model_; }

 private:
  bool draw_pane(Ui& ui, const PaneParts& app) override;

  AccessRightsModel model_;
};

// "Apply": one "chmod" per entry to the active tab's session and a recursive walk per folder
// when asked; false (after a message box) when the mode text does not parse.
bool access_rights_apply(const PaneParts& app, const AccessRightsModel& model);

// RemoteChmod: the window for the active tab's selected remote entries; nothing without a
// current folder or a selection.
void gui_open_access_rights(const PaneParts& app);

}  // namespace quillon::gui
