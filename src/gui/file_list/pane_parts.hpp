#pragma once
// The parts of the window state that a pane's commands act on together: the services (options,
// the logs), the user's documents (filters, places), the workspace (tabs, queue, edited files),
// the dialog stack (the questions and errors they raise) and the drag the lists and trees hand
// between them. Nothing else of the window: the session registry, the other views' state and
// start-up's requests stay out of their reach.
//
//   bool local_pane_handle_command(const PaneParts& app, const AppCommand& command);
//   gui_ask(app.dialogs, ..., pane_reply_for_active_tab(app.workspace,
//           [](const PaneParts& later, MessageBoxReply reply) { ... }));
#include <utility>

#include "gui/prompts/tab_reply.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

struct FileListDrag;

struct PaneParts {
  AppServices& services;
  UserDocuments& documents;
  Workspace& workspace;
  DialogStack& dialogs;
  FileListDrag& drag;

  // The active tab; the workspace has one whenever a pane acts.
  ConnectionTab& active() const { return gui_active_tab(workspace); }
};

// The pane parts out of the window parts (the drag is the views' own); the executor and the
// view list take them out of every part at once.
PaneParts pane_parts(AppServices& services, UserDocuments& documents, Workspace& workspace,
                     DialogStack& dialogs, ViewStateStore& views);
PaneParts pane_parts(const WindowParts& parts);

// A pane's dialog, drawn with the pane parts.
class PaneDialog
    : public PartsDialog<AppServices, UserDocuments, Workspace, DialogStack, ViewStateStore> {
 protected:
  virtual bool draw_pane(Ui& ui, const PaneParts& parts) = 0;

 private:
  bool draw(Ui& ui, AppServices& services, UserDocuments& documents, Workspace& workspace,
            DialogStack& dialogs, ViewStateStore& views) final {
    return draw_pane(ui, pane_parts(services, documents, workspace, dialogs, views));
  }
};

// A dialog's answer that acts on the pane parts: `f` takes them, then the answer.
template <class F>
auto with_pane_parts(F f) {
  return with_parts<AppServices, UserDocuments, Workspace, DialogStack, ViewStateStore>(
      [f = std::move(f)](AppServices& services, UserDocuments& documents, Workspace& workspace,
                         DialogStack& dialogs, ViewStateStore& views, auto&&... args) mutable {
        return f(pane_parts(services, documents, workspace, dialogs, views),
                 std::forward<decltype(args)>(args)...);
      });
}

// As gui_reply_for_active_tab, for a handler that takes the pane parts: it runs for the tab
// active when the question was asked.
template <class Handler>
auto pane_reply_for_active_tab(const Workspace& workspace, Handler handler) {
  return gui_reply_for_active_tab<AppServices, UserDocuments, Workspace, DialogStack,
                                  ViewStateStore>(
      workspace, [handler = std::move(handler)](AppServices& services, UserDocuments& documents,
                                                Workspace& tabs, DialogStack& dialogs,
                                                ViewStateStore& views, auto&&... args) mutable {
        handler(pane_parts(services, documents, tabs, dialogs, views),
                std::forward<decltype(args)>(args)...);
      });
}

}  // namespace quillon::gui
