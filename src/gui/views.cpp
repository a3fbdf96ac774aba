// The one list of the main window's views. Entries marked STAND-IN keep their slot until the
// real view lands; replace the entry's function, not the list.
#include "gui/views.hpp"

#include <imgui.h>

#include <array>

#include "gui/app_command.hpp"
#include "gui/app_state.hpp"
#include "gui/commands.hpp"
#include "gui/icons.hpp"
#include "gui/local_pane/local_pane.hpp"
#include "gui/menu.hpp"
#include "gui/message_log.hpp"
#include "gui/queue_view.hpp"
#include "gui/quickconnect.hpp"
#include "gui/remote_pane/remote_pane.hpp"
#include "gui/status_bar.hpp"
#include "gui/tab_bar.hpp"
#include "gui/toolbar.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"

namespace quillon::gui {

namespace {

constexpr std::array kViews{
    ViewEntry{ViewSlot::MainMenu, "main_menu", &gui_main_menu_bar},
    ViewEntry{ViewSlot::Toolbar, "toolbar", &gui_toolbar_row},
    ViewEntry{ViewSlot::Quickconnect, "quickconnect", &gui_quickconnect_bar},
    ViewEntry{ViewSlot::StatusBar, "status_bar", &gui_status_bar},
    ViewEntry{ViewSlot::MessageLog, "message_log", &gui_message_log_panel},
    ViewEntry{ViewSlot::QueueView, "queue_view", &queue_view_panel},
    ViewEntry{ViewSlot::TabBar, "tab_bar", &gui_tab_bar},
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
