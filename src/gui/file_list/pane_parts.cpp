#include "gui/file_list/pane_parts.hpp"

#include "gui/file_list/file_list.hpp"
#include "gui/state/app_state.hpp"

namespace quillon::gui {

PaneParts pane_parts(AppServices& services, UserDocuments& documents, Workspace& workspace,
                     DialogStack& dialogs, ViewStateStore& views) {
  return PaneParts{services, documents, workspace, dialogs, views.get<FileListDrag>()};
}

PaneParts pane_parts(AppState& state) {
  return pane_parts(state.services, state.documents, state.workspace, state.dialogs, state.views);
}

}  // namespace quillon::gui
