#pragma once
// The window's list of tabs: opening one with a session of its own, closing one, and finding
// the tab whose session has an id (tabs move as others close; the session id stays).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon::gui {

struct AppState;

// Starts a session with the next id, appends the tab, makes it active; its index.
std::size_t gui_new_tab(AppState& state, std::string local_dir);
// Ends the tab's session, removes it and keeps the active index valid. The last tab is not
// removed.
void gui_close_tab(AppState& state, std::size_t index);
// The index of the tab whose session has this id, if a tab has it.
std::optional<std::size_t> gui_tab_of_session(const AppState& state, std::uint64_t session_id);

}  // namespace quillon::gui
