#pragma once
// The one list of the main window's views. The frame lays out the panels and asks this list
// for each slot's content, so a new view is added by writing its draw function and naming it
// in the list in views.cpp; the frame itself does not change.
//
// A view is three things: its state (plain data: the part of the application state it reads,
// plus a struct of its own kept in `state.views`), pure update functions that turn input into
// new state and `AppCommand`s (tested directly, without a window), and a draw function
// `std::optional<AppCommand> draw(Ui&, Parts&...)` that is handed the parts of the window state
// it reads (gui/state/window_parts.hpp), makes the toolkit calls, reports its widgets through
// `Ui` and returns the command its user gave, which the window runs. Its tests run headless frames
// (gui/shell/headless_frames.hpp): find a widget in the probe by its label, click or type, and read
// the state back.
#include <cstdint>
#include <span>
#include <string_view>

namespace quillon::gui {

struct AppState;
class Ui;

enum class ViewSlot : std::uint8_t {
  MainMenu,  // in the menu bar, after the brand mark
  Toolbar,   // right-aligned in the menu bar while shown
  Quickconnect,
  StatusBar,
  MessageLog,
  QueueView,
  TabBar,  // above the panes while two or more tabs are open
  LocalPane,
  RemotePane,
};

using ViewDraw = void (*)(Ui&, AppState&);

struct ViewEntry {
  ViewSlot slot;
  std::string_view name;
  ViewDraw draw;
};

// The list, one entry per slot.
std::span<const ViewEntry> gui_views();
// Draws the slot's view.
void gui_draw_view(ViewSlot slot, Ui& ui, AppState& state);

}  // namespace quillon::gui
