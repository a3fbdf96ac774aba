// The one list of the main window's views.
#include "gui/shell/views.hpp"

#include <imgui.h>

#include <array>

#include "gui/app_command.hpp"
#include "gui/panes/local/local_pane.hpp"
#include "gui/panes/remote/remote_pane.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/menu.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/shell/toolbar.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/message_log.hpp"
#include "gui/tabs/tab_bar.hpp"
#include "gui/transfers/queue_view.hpp"

namespace quillon::gui {

namespace {

// A view that returns the command its user gave; the window runs it.
template <std::optional<AppCommand> (*Draw)(Ui&, AppState&)>
void run_returned(Ui& ui, AppState& state) {
  if (auto command = Draw(ui, state)) gui_execute_command(state, std::move(*command));
}

constexpr std::array kViews{
    ViewEntry{ViewSlot::MainMenu, "main_menu", &gui_main_menu_bar},
    ViewEntry{ViewSlot::Toolbar, "toolbar", &gui_toolbar_row},
    ViewEntry{ViewSlot::Quickconnect, "quickconnect", &gui_quickconnect_bar},
    ViewEntry{ViewSlot::StatusBar, "status_bar", &gui_status_bar},
    ViewEntry{ViewSlot::MessageLog, "message_log", &gui_message_log_panel},
    ViewEntry{ViewSlot::QueueView, "queue_view", &queue_view_panel},
    ViewEntry{ViewSlot::TabBar, "tab_bar", &run_returned<&gui_tab_bar>},
    ViewEntry{ViewSlot::LocalPane, "local_pane", &local_pane_ui},
    ViewEntry{ViewSlot::RemotePane, "remote_pane", &remote_pane_ui},
};

}  // namespace

std::span<const ViewEntry> gui_views() { return kViews; }

void gui_draw_view(ViewSlot slot, Ui& ui, AppState& state) {
  for (const ViewEntry& view : kViews) {
    if (view.slot == slot) {
      view.draw(ui, state);
      return;
    }
  }
}

}  // namespace quillon::gui
