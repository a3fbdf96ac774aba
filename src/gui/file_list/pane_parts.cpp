/*
 * Both overloads gather references into a PaneParts without copying window state; the drag comes
 * from the view store, looked up by type.
 */
#include "gui/file_list/pane_parts.hpp"

#include "gui/file_list/file_list.hpp"
#include "gui/state/view_state.hpp"

namespace quillon::gui {

PaneParts pane_parts(AppServices& services, UserDocuments& documents, Workspace& workspace,
                     DialogStack& dialogs, ViewStateStore& views) {
  return PaneParts{services, documents, workspace, dialogs, views.get<FileListDrag>()};
}

// Picking by type compiles only while each reference type occurs once in WindowParts.
PaneParts pane_parts(const WindowParts& parts) {
  return pane_parts(std::get<AppServices&>(parts), std::get<UserDocuments&>(parts),
                    std::get<Workspace&>(parts), std::get<DialogStack&>(parts),
                    std::get<ViewStateStore&>(parts));
}

}  // namespace quillon::gui
