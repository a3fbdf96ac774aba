#pragma once
// Connecting a tab: the site's secrets opened from the password lock, a password asked for
// when the site keeps none, a protocol no backend serves refused before any session hears of
// it, and where the connection goes while the active tab is in use.
#include <cstdint>
#include <optional>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

// Connects the active tab to the site (its server and sign-in). The windows it may open first
// (the lock's, the sign-in) connect on with gui_connect_later.
void gui_connect(AppServices& services, Workspace& workspace, DialogStack& dialogs,
                 const core::Site& site, std::optional<core::ServerPath> remote_path);
// gui_connect as the answer of a window that held the connection back.
PartsCallback<const core::Site&, std::optional<core::ServerPath>> gui_connect_later();
// Connects following option "Already connected choice" when the active tab is in use.
void gui_connect_site(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                      DialogStack& dialogs, const core::Site& site,
                      std::optional<core::ServerPath> remote_path);
void gui_disconnect_tab(Workspace& workspace);

// Where a connect to a saved site goes while the active tab is in use.
enum class TabReuseChoice : std::uint8_t { ReplaceThisOne = 0, NewTab = 1 };
// The question where the connection should go (gui_open_tab_reuse_prompt, in
// gui/tabs/tab_reuse_prompt.hpp) answers with gui_tab_reuse_apply.
// The answer: optionally kept in option "Already connected choice" (1 new tab, 2 replace),
// then a new tab (a copy of the active tab's local folder) or the active tab disconnected,
// and the site connected in whichever tab is active now.
void gui_tab_reuse_apply(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                         DialogStack& dialogs, core::Site site,
                         std::optional<core::ServerPath> remote_path, TabReuseChoice choice,
                         bool dont_ask_again);

}  // namespace quillon::gui
