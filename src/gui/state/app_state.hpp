#pragma once
// The main window's state, split by owner: the program's services (gui/state/services.hpp),
// the user's documents (gui/state/documents.hpp), the workspace of tabs, queue and jobs
// (gui/state/workspace.hpp), the one registry of the window's engine sessions, the dialog stack,
// the views' own state and the requests to the window's host. A part of the window that reads one
// of them includes that header. The whole state goes only where all of it is in play: the frame
// loop (shell/frame), start-up (shell/startup, program.cpp), the command executor
// (shell/commands), the engine events' drain (events/engine_events), the view list that hands
// each view its parts (shell/views), and the dialog framework that picks the parts out for a
// dialog or callback (dialog.hpp, parts_dialog.hpp, window_parts.hpp); everything else is given
// the parts it reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/state/dialog.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"

namespace quillon::platform {
class ProcessLauncher;
}

namespace quillon::gui {

// Documentation capture (gui/doc_capture); none in a normal run.
struct DocCaptureMode;
// Deletes the mode where its type is known (doc_capture.cpp), so that the state's header does
// not carry the capture's.
struct DocCaptureModeDeleter {
  DocCaptureModeDeleter() = default;
  DocCaptureModeDeleter(std::default_delete<DocCaptureMode>) {}  // NOLINT: takes a unique_ptr's
  void operator()(DocCaptureMode* mode) const;
};

// The main window's state, owned by the window thread. Each part has one owner: `services`,
// `documents` and `workspace` above; the session registry; the dialog stack; and `views`,
// where every view keeps its own state (gui/state/view_state.hpp). A dialog is built from copies of
// what it needs and writes back only when the user confirms.
struct AppState {
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  AppServices services;
  SessionRegistry sessions;
  UserDocuments documents;
  Workspace workspace;
  std::vector<AppDialogPtr> dialogs;
  ViewStateStore views;
  WindowRequests requests;

  std::optional<std::string> pending_url;
  std::optional<std::string> pending_site;
  std::unique_ptr<DocCaptureMode, DocCaptureModeDeleter> doc_capture;

  ConnectionTab& active() { return workspace.tabs.at(workspace.active_tab); }
  const ConnectionTab& active() const { return workspace.tabs.at(workspace.active_tab); }
};

// The next session id (fetch and add 1).
std::uint64_t gui_next_session_id(AppState& state);

}  // namespace quillon::gui
