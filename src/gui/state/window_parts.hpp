#pragma once
// The parts of the main window's state that a window may be given instead of the whole:
// the program's services, the user's documents, the workspace, the session registry, the
// dialog stack and the views' own state. A window names the parts it reads and nothing else,
// so its header needs neither AppState's definition nor gui/state/app_state.hpp; a dialog
// drawn with parts is a PartsDialog (gui/state/parts_dialog.hpp):
//
//   class RulesDialog final : public PartsDialog<UserDocuments, DialogStack> {
//     bool draw(Ui& ui, UserDocuments& documents, DialogStack& dialogs) override;
//   };
//   text_prompt_new(..., with_parts<UserDocuments>([](UserDocuments& d, std::string name) {}));
//
// The frame still hands every dialog the one state it owns; `window_part` picks the part out
// of it (window_parts, in gui/state/app_state.cpp, is the one place that knows where each part
// lives).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quillon::core {
struct Options;
}
namespace quillon::platform {
class ProcessLauncher;
}

namespace quillon::gui {

struct AppState;
class AppDialog;
struct AppServices;
struct UserDocuments;
struct Workspace;
struct ConnectionTab;
class SessionRegistry;
class SessionHandle;
enum class SessionOwner : std::uint8_t;
class ViewStateStore;

// The dialog stack: every open dialog, bottom first.
using DialogStack = std::vector<std::unique_ptr<AppDialog>>;

// Every part of the state, each once.
using WindowParts = std::tuple<AppServices&, UserDocuments&, Workspace&, SessionRegistry&,
                               DialogStack&, ViewStateStore&>;
WindowParts window_parts(AppState& state);
// The part of that type of the state.
template <class Part>
Part& window_part(AppState& state) {
  return std::get<Part&>(window_parts(state));
}

// What a dialog's answer does (a message box's reply, a prompt's typed text, a picked path):
// run once by the dialog with the window state, built by with_parts so that it reads only the
// parts it names.
template <class... Args>
using PartsCallback = std::function<void(AppState&, Args...)>;

// A callback that reads only the parts named: `f` is called with them, then with the callback's
// own arguments.
template <class... Parts, class F>
auto with_parts(F f) {
  return [f = std::move(f)](AppState& state, auto&&... args) mutable {
    return f(window_part<Parts>(state)..., std::forward<decltype(args)>(args)...);
  };
}

// The callback with its own arguments given now: what is left takes only the state.
template <class... Args, class... Given>
PartsCallback<> with_arguments(PartsCallback<Args...> f, Given&&... given) {
  return [f = std::move(f), ... args = std::forward<Given>(given)](AppState& state) mutable {
    f(state, std::move(args)...);
  };
}

// A callback whose step with the parts named leaves something for the rest of the window (a
// PartsCallback<>, empty for nothing), which runs right after that step.
template <class... Parts, class F>
auto with_parts_then(F f) {
  return [f = std::move(f)](AppState& state, auto&&... args) mutable {
    PartsCallback<> next = f(window_part<Parts>(state)..., std::forward<decltype(args)>(args)...);
    if (next) next(state);
  };
}

// Puts the dialog on top of the stack.
void gui_push_dialog(DialogStack& dialogs, std::unique_ptr<AppDialog> dialog);
// The active tab; the workspace has one whenever a window is drawn.
ConnectionTab& gui_active_tab(Workspace& workspace);
const ConnectionTab& gui_active_tab(const Workspace& workspace);
// A new engine session with the next id and the services every session shares, adopted by the
// session registry for its owner.
SessionHandle gui_spawn_session(AppServices& services, SessionRegistry& sessions,
                                SessionOwner owner);
// The index of the tab whose session has this id, if a tab has it.
std::optional<std::size_t> gui_tab_of_session(const Workspace& workspace, std::uint64_t session_id);
// What starts other programs: the edited files' launcher (replaced in tests), else the system's.
platform::ProcessLauncher& gui_launcher(Workspace& workspace);

}  // namespace quillon::gui
