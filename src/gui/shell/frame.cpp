/*
 * Draws the main window anew in every frame and carries its requests to the window system. The
 * frame function takes in engine events, shortcuts and quitting first, then turns the options, the
 * stored panel heights and the bar heights measured in the previous frame into rectangles. Each
 * panel is opened over its rectangle, filled by a view and closed, and for the bars the height
 * measured at closing feeds the next frame's layout. Resize handles, dialogs and the capture
 * heading follow, so that they lie over the panels. Layout works in points, and sizes are
 * converted to toolkit units where they reach the toolkit.
 */
#include "gui/shell/frame.hpp"

#include <imgui.h>

#include <algorithm>

#include "gui/dialogs/dialog_stack.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/doc_capture/doc_capture.hpp"
#include "gui/shell/panels.hpp"
#include "gui/shell/quit.hpp"
#include "gui/shell/shortcuts.hpp"
#include "gui/shell/views.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/text_edit_scrub.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "platform/quit_signals.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// In points: a resizable panel gets at least 80, and its upper limit leaves 220 for what else
// needs the height, unless the window is too short for both.
constexpr float kPanelMin = 80;
constexpr float kPanelReserve = 220;
constexpr float kContentInset = 24;

// What the frame keeps between frames: the bars' measured heights, whether the confirmed quit
// has been saved, and what queue.xml was last written from.
struct FrameViewState {
  // Zero means not measured yet; the frame then lays the bar out with a guess.
  float menu_bar = 0;
  float toolbar = 0;
  float status_bar = 0;
  bool quit_saved = false;
  QueueFileMark queue_file;
};

struct Margins {
  float left, right, top, bottom;
};

struct PanelLook {
  Color fill;
  bool outline;
  float rounding;
  Margins inner;
};

ImVec2 to_units(Vec2 v) { return ImVec2(Ui::pt(v.x), Ui::pt(v.y)); }

// A click on a panel must not raise it over the dialogs or handles, hence no bringing to front on
// focus.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;

// Opens a panel window over the rectangle (points); returns where its content starts so
// that the natural height can be measured at its end.
float begin_panel(Ui& ui, const char* id, Rect rect, const PanelLook& look) {
  ImGui::SetNextWindowPos(to_units(rect.min));
  ImGui::SetNextWindowSize(to_units(Vec2{rect.width(), std::max(rect.height(), 0.0f)}));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, im_color4(look.fill));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(ui.palette().border));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, Ui::pt(look.rounding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, look.outline ? 1.0f : 0.0f);
  // The toolkit's padding is the same at top and bottom, so the bottom margin is used for both and
  // a larger top margin is made up by the spacer below. With margins 8 and 2 the padding is 2 and
  // the spacer 6.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(Ui::pt(look.inner.left), Ui::pt(look.inner.bottom)));
  ImGui::Begin(id, nullptr, kPanelFlags);
  // The window has taken these values in Begin; popping them now keeps the panel's colours and
  // padding from reaching windows opened inside it.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  if (look.inner.top > look.inner.bottom)
    ImGui::Dummy(ImVec2(0, Ui::pt(look.inner.top - look.inner.bottom)));
  ui.record(
      id, WidgetRole::Panel,
      Rect{{Ui::pt(rect.min.x), Ui::pt(rect.min.y)}, {Ui::pt(rect.max.x), Ui::pt(rect.max.y)}});
  // Taken after the top spacer, since end_panel adds the whole top margin itself.
  return ImGui::GetCursorPosY();
}

// Closes the panel; its natural height in points (content plus margins, at least 20).
float end_panel(float content_start, const PanelLook& look) {
  // The cursor already stands one item spacing below the last item, and that gap is no part of the
  // content. It must be read before End, while the panel is still the current window.
  const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - content_start;
  ImGui::End();
  return std::max(20.0f, content / ui_zoom() + look.inner.top + look.inner.bottom);
}

// True while a tab is busy or connecting, the queue is processing or a dialog is open; the frame
// then asks for the next one within 100 ms instead of a second.
bool repaint_soon(const AppState& state) {
  for (const ConnectionTab& tab : state.workspace.tabs) {
    if (tab.busy_or_connecting()) return true;
  }
  return state.workspace.queue.processing || !state.dialogs.empty();
}

}  // namespace

// Takes bars and panels off the free span between top and bottom; the central area gets the rest.
// For a height of 820, bars of 30 at top and bottom, no toolbar, a log of 120 and a queue of 160,
// the span is 30 to 790. The log lies at 36 to 156, the queue at 624 to 784, and the central area
// at 156 to 624.
PanelLayout frame_panel_layout(const PanelLayoutInput& in) {
  PanelLayout out;
  const float w = in.window.x;
  const float h = in.window.y;
  float top = 0;
  float bottom = h;
  out.menu_bar = Rect{{0, top}, {w, top + in.menu_bar}};
  top += in.menu_bar;
  if (in.toolbar > 0) {
    out.toolbar = Rect{{0, top}, {w, top + in.toolbar}};
    top += in.toolbar;
  }
  out.status_bar = Rect{{0, bottom - in.status_bar}, {w, bottom}};
  bottom -= in.status_bar;
  // A panel that is not shown passes its height through unclamped, so the stored height survives
  // while it is hidden.
  out.log_height = in.log_height;
  out.queue_height = in.queue_height;
  if (in.log_panel) {
    const float available = bottom - top;
    // The log is placed before the queue, so the queue's height is set aside here. With 760
    // available and a queue of 160, the limit is 760 - 160 - 220 = 380. The lower bound also keeps
    // the clamp below valid, as its limits must not cross.
    out.log_limit =
        std::max(kPanelMin, available - (in.queue_on ? in.queue_height : 0.0f) - kPanelReserve);
    out.log_height = std::clamp(in.log_height, kPanelMin, out.log_limit);
    out.message_log = Rect{{10, top + 6}, {w - 10, top + 6 + out.log_height}};
    top += 6 + out.log_height;
  }
  if (in.queue_panel) {
    const float available = bottom - top;
    out.queue_limit = std::max(kPanelMin, available - kPanelReserve);
    out.queue_height = std::clamp(in.queue_height, kPanelMin, out.queue_limit);
    out.queue_panel = Rect{{10, bottom - 6 - out.queue_height}, {w - 10, bottom - 6}};
    bottom -= 6 + out.queue_height;
  }
  // In a very short window the panels' minimum heights can push top past bottom; the central area
  // then has height zero rather than a negative one.
  out.central = Rect{{0, top}, {w, std::max(top, bottom)}};
  return out;
}

float gui_panel_resize_handle(Ui& ui, const char* id, float x0, float x1, float edge_y) {
  const float half = Ui::pt(4);
  ImGui::SetNextWindowPos(ImVec2(x0, edge_y - half));
  ImGui::SetNextWindowSize(ImVec2(x1 - x0, 2 * half));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The toolkit's default minimum window size is larger than this strip and would make it cover
  // more of the panels.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  const std::string window = std::string("##handle_") + id;
  // Unlike the panels (which the toolkit puts behind every other window when they are made),
  // the handle lies in front of the panels it straddles.
  ImGui::Begin(window.c_str(), nullptr,
               (kPanelFlags & ~ImGuiWindowFlags_NoBringToFrontOnFocus) |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar(2);
  ImGui::InvisibleButton(id, ImVec2(x1 - x0, 2 * half));
  ui.record_last(id, WidgetRole::Other);
  float moved = 0;
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }
  // The button stays active while the mouse is held, even when the pointer leaves the strip, so a
  // fast drag is not lost. The mouse moves in toolkit units, hence the division by the zoom.
  if (ImGui::IsItemActive() && ui.enabled()) moved = ImGui::GetIO().MouseDelta.y / ui_zoom();
  ImGui::End();
  return moved;
}

void gui_app_update(AppState& state, FrameContext& frame) {
  FrameViewState& view = state.views.get<FrameViewState>();
  Ui ui(frame.input, frame.probe);
  std::chrono::milliseconds asked{1000};
  ui.set_repaint_target(&asked);
  if (frame.probe != nullptr) frame.probe->clear();

  // Engine events first: everything below sees the state after them.
  gui_handle_engine_events(state);

  // An open dialog or a text field with the keyboard keeps its keys: no shortcut runs then.
  if (state.dialogs.empty() && !frame.input.keyboard_focus_taken) {
    for (AppCommand& command : shortcut_take_matches(frame.input.presses)) {
      gui_execute_command(state, std::move(command));
    }
  }

  // SIGTERM, SIGINT and SIGHUP end the program as a confirmed quit does.
  if (platform::take_quit_signal() != 0) state.requests.quit_confirmed = true;
  if (state.requests.quit_confirmed) {
    // The files are written once, here; the frames drawn until the window closes, however
    // late they come, write none of them again.
    if (!view.quit_saved) gui_save_state(state.services, state.documents, state.workspace);
    view.quit_saved = true;
    frame.requests.close_window = true;
  } else {
    // Not reached once the quit is confirmed, so the queue is not written again after the final
    // save.
    gui_save_queue_when_changed(state.services, state.documents, state.workspace, view.queue_file,
                                std::chrono::steady_clock::now());
    // A close request does not close the window by itself. Closing goes through quit_confirmed,
    // which is tested above, so a confirmation given later in this frame takes effect in the next.
    if (frame.close_request) {
      gui_request_exit(state.services, state.workspace, state.dialogs, state.requests);
    }
  }

  // Cleared as it is passed on, so one request asks for attention in one frame.
  if (state.requests.attention_requested) {
    state.requests.attention_requested = false;
    frame.requests.attention = true;
  }

  const ThemePalette& palette = ui.palette();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, im_color(palette.panel_bg));

  const core::Options& options = *state.services.options;
  const bool toolbar_shown = core::options_get_int(options, OptionId::ToolbarHidden) == 0;
  const bool quickconnect = core::options_get_int(options, OptionId::ShowQuickconnectBar) != 0;
  const bool log_on = core::options_get_int(options, OptionId::ShowMessageLog) != 0;
  const auto position = core::options_get_int(options, OptionId::MessagelogPosition);
  const bool queue_on = core::options_get_int(options, OptionId::ShowQueue) != 0;

  const float zoom = ui_zoom();
  // Stands in for the measured height in the first frame a bar is drawn; the following frame uses
  // the real one.
  const float first_guess = ImGui::GetFrameHeight() / zoom;
  PanelLayoutInput in;
  in.window = Vec2{display.x / zoom, display.y / zoom};
  in.menu_bar = view.menu_bar > 0 ? view.menu_bar : first_guess + 8;
  // A height of zero makes the layout leave this bar out. It holds the quickconnect view; the
  // toolbar buttons are drawn in the menu bar's row and follow their own option.
  in.toolbar = quickconnect ? (view.toolbar > 0 ? view.toolbar : first_guess + 10) : 0;
  in.status_bar = view.status_bar > 0 ? view.status_bar : first_guess + 8;
  in.log_panel = log_on && position == 0;
  // At any position other than 0 the log is shown in the queue's panel, so that panel is needed
  // even with the queue switched off.
  in.queue_panel = queue_on || (log_on && position != 0);
  in.queue_on = queue_on;
  in.log_height = state.documents.layout.log_height;
  in.queue_height = state.documents.layout.queue_height;
  const PanelLayout layout = frame_panel_layout(in);
  const DrawView draw_view = [&state](ViewSlot slot, Ui& in_panel) {
    gui_draw_view(slot, in_panel, state);
  };

  const PanelLook bar{palette.window_bg, true, 0, {10, 10, 4, 4}};
  float start = begin_panel(ui, "menu_bar", layout.menu_bar, bar);
  gui_icon_widget_18(ui);
  ui.same_line(10);
  gui_draw_view(ViewSlot::MainMenu, ui, state);
  if (toolbar_shown) {
    ui.same_line();
    gui_draw_view(ViewSlot::Toolbar, ui, state);
  }
  view.menu_bar = end_panel(start, bar);

  if (layout.toolbar) {
    const PanelLook look{palette.panel_bg, false, 0, {10, 10, 8, 2}};
    start = begin_panel(ui, "toolbar", *layout.toolbar, look);
    gui_draw_view(ViewSlot::Quickconnect, ui, state);
    view.toolbar = end_panel(start, look);
  }

  start = begin_panel(ui, "status_bar", layout.status_bar, bar);
  gui_draw_view(ViewSlot::StatusBar, ui, state);
  view.status_bar = end_panel(start, bar);

  const PanelLook card{palette.window_bg, true, 8, {10, 10, 6, 6}};
  // Stored before the handles run, because a drag below starts from these clamped heights.
  // Shrinking the window therefore lowers the stored heights for good.
  state.documents.layout.log_height = layout.log_height;
  state.documents.layout.queue_height = layout.queue_height;
  if (layout.message_log) {
    const Rect r = *layout.message_log;
    start = begin_panel(ui, "message_log", r, card);
    gui_log_panel_content(ui, layout.log_height, kContentInset, draw_view);
    end_panel(start, card);
  }
  if (layout.queue_panel) {
    const Rect r = *layout.queue_panel;
    start = begin_panel(ui, "queue_panel", r, card);
    gui_queue_panel_content(ui, layout.queue_height, kContentInset, options, log_on, position,
                            palette.border, state.views.get<QueueViewState>(), draw_view);
    end_panel(start, card);
  }

  const PanelLook central{palette.panel_bg, false, 0, {10, 10, 6, 6}};
  start = begin_panel(ui, "central", layout.central, central);
  gui_central_area(ui, options, state.documents, state.workspace, state.dialogs, draw_view);
  end_panel(start, central);

  // The resize handles straddle panel edges, so they lie over every panel.
  if (const auto& r = layout.message_log) {
    const float moved = gui_panel_resize_handle(ui, "message_log", Ui::pt(r->min.x),
                                                Ui::pt(r->max.x), Ui::pt(r->max.y));
    // The handle is on the log's bottom edge, so dragging down enlarges it: 120 with a move of 5
    // becomes 125. The panel is already drawn, so the new height shows in the next frame.
    state.documents.layout.log_height =
        std::clamp(layout.log_height + moved, kPanelMin, layout.log_limit);
  }
  if (const auto& r = layout.queue_panel) {
    const float moved = gui_panel_resize_handle(ui, "queue_panel", Ui::pt(r->min.x),
                                                Ui::pt(r->max.x), Ui::pt(r->min.y));
    // This handle is on the top edge, so the sign is reversed: 160 with a move of 5 down becomes
    // 155.
    state.documents.layout.queue_height =
        std::clamp(layout.queue_height - moved, kPanelMin, layout.queue_limit);
  }

  gui_draw_dialog_stack(state, frame.input, frame.probe);
  if (state.doc_capture) doc_capture_draw_heading(*state.doc_capture, frame);
  gui_scrub_text_edit_state();

  // The shorter wait wins: a view that asked for 40 ms gets it even when the state alone would
  // allow a second.
  frame.requests.repaint_within =
      std::min(asked, repaint_soon(state) ? std::chrono::milliseconds(100)
                                          : std::chrono::milliseconds(1000));
  // Runs after all drawing, so what its command changes is seen from the next frame on.
  if (state.doc_capture) {
    if (auto command = doc_capture_step(*state.doc_capture, window_parts(state), frame)) {
      gui_execute_command(state, std::move(*command));
    }
  }
}

void gui_draw_dialog_stack(AppState& state, FrameInput& input, WidgetProbe* probe) {
  // The callbacks hold the state by reference and are used within this call; they give the dialog
  // stack access to the state without it being a parameter there.
  const DialogRunner run{[&state](AppDialog& dialog, Ui& ui) { return dialog.show(ui, state); },
                         [&state](AppDialog& dialog) { dialog.on_close(state); }};
  gui_draw_dialog_stack(state.dialogs, run, input, probe);
}

// The scene refers to the state and does not own it, so the state must outlive the returned
// function.
FrameScene app_scene(AppState& state) {
  return [&state](FrameContext& frame) { gui_app_update(state, frame); };
}

}  // namespace quillon::gui
