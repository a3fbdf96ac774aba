/*
 * Draws the open dialogs as centred floating windows and decides, once each one is drawn, whether
 * it stays, is dismissed or has finished. The draw loop takes the whole stack out of its
 * container, wraps each body in the chrome, and puts the survivors back, followed by anything
 * pushed meanwhile. Two flags travel back out of the chrome: `open`, cleared by the close control,
 * and `done`, the body's own result. Sizes are written in points and turned into pixels with the
 * zoom or `Ui::pt`. The footer helper carries a height measured in one frame over to the next.
 */
#include "gui/dialogs/dialog_stack.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "gui/state/dialog.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

// Each dialog takes a number that no other dialog of the run gets. The draw loop puts it into the
// ImGui window id, so two open dialogs with the same title remain separate windows.
AppDialog::AppDialog() {
  static std::atomic<std::uint64_t> next{0};
  serial_ = next.fetch_add(1);
}

namespace {

// The 48 points reserved hold the 36-point bar and leave 12 points of air above the body.
constexpr float kTitleReserve = 48;
constexpr float kTitleBar = 36;
constexpr float kSideMargin = 16;
constexpr float kDefaultWidth = 560;

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so a two-byte letter
// such as "é" counts once and accented titles don't reserve too much width.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void paint_close_control(Ui& ui, ImVec2 center, bool topmost, bool& open) {
  const ThemePalette& p = ui.palette();
  const float half = Ui::pt(11);
  // The control sits over the title bar's right margin: it takes no room in the layout, or an
  // auto-sized window would widen by its overhang on every frame.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 extent = window->DC.CursorMaxPos;
  ImGui::SetCursorScreenPos(ImVec2(center.x - half, center.y - half));
  const bool clicked = ImGui::InvisibleButton("##close", ImVec2(2 * half, 2 * half));
  window->DC.CursorMaxPos = extent;
  const bool hovered = ImGui::IsItemHovered();
  ui.record_last("Close", WidgetRole::CloseControl);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (hovered) {
    painter->AddRectFilled(ImVec2(center.x - half, center.y - half),
                           ImVec2(center.x + half, center.y + half),
                           ImGui::GetColorU32(ImGuiCol_ButtonHovered), Ui::pt(4));
  }
  const ImU32 cross = im_color(hovered ? p.text : p.text_muted);
  const float c = Ui::pt(4);
  painter->AddLine(ImVec2(center.x - c, center.y - c), ImVec2(center.x + c, center.y + c), cross,
                   Ui::pt(1.3f));
  painter->AddLine(ImVec2(center.x + c, center.y - c), ImVec2(center.x - c, center.y + c), cross,
                   Ui::pt(1.3f));
  // A click on a dialog below the top one is ignored here too; `open` is only ever cleared, so the
  // caller must set it to true first.
  if (clicked && topmost) open = false;
}

}  // namespace

// The raise comes after the cut, so the minimum wins in a small main window. With a main window of
// 1000 by 700, a default of 900 by 650 gives 900 by 600; with one of 500 by 400 it gives 640 by
// 420.
Vec2 dialog_initial_size(std::optional<std::pair<float, float>> default_size, Vec2 main_window) {
  if (!default_size) return Vec2{kDefaultWidth, 0};
  const float w = std::max(std::min(default_size->first, main_window.x - 40), 640.0f);
  const float h = std::max(std::min(default_size->second, main_window.y - 100), 420.0f);
  return Vec2{w, h};
}

// An eight-letter title asks for 8 * 7.5 + 40 = 100 points.
float dialog_min_content_width(std::string_view title) {
  return static_cast<float>(code_points(title)) * 7.5f + 40;
}

// Call it before drawing the body, then put `begin` and `end` around the footer. With 500 pixels
// left and a measured footer of 40, the body gets 460; with 220 left and a minimum worth 200
// pixels, it gets 200 and the content may overflow.
float DialogFooter::body_height(float min_points) const {
  const float footer = measured_ > 0 ? measured_ : Ui::pt(guess_points_);
  // The measure runs from the spacing under the body to the spacing under the footer's last
  // row; the window's padding below holds the chrome's closing margin.
  return std::max(Ui::pt(min_points), ImGui::GetContentRegionAvail().y - footer);
}

void DialogFooter::begin() { top_ = ImGui::GetCursorPosY(); }

// Takes effect at the next `body_height` call, so a footer that changes height is one frame late.
void DialogFooter::end() { measured_ = ImGui::GetCursorPosY() - top_; }

void gui_dialog_chrome(Ui& ui, bool topmost, std::string_view title, AppDialog& dialog,
                       const DialogRunner& run, bool& open, bool& done) {
  const ThemePalette& p = ui.palette();
  // A dialog of a set size has its bottom margin as the window's padding (the content that
  // fills the window then ends above it); the title bar still starts at the top edge.
  const bool sized = dialog.default_size().has_value();
  // Undoes the top padding that the draw loop pushed for sized dialogs, which puts the title bar
  // at the window's upper edge.
  if (sized) ImGui::SetCursorPosY(ImGui::GetCursorPosY() - Ui::pt(kSideMargin));
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  if (!topmost) ImGui::BeginDisabled();
  // Holds the bar's place and forces the minimum width; the bar itself is painted after the body.
  ImGui::Dummy(ImVec2(Ui::pt(dialog_min_content_width(title)), Ui::pt(kTitleReserve)));
  done = run.show(dialog, ui);
  // A self-sizing window has no vertical padding, so its bottom margin is an item. ImGui has
  // already added the item spacing below the body, hence the subtraction: with a spacing of 4, a
  // 12-point dummy completes the 16.
  if (!sized) ImGui::Dummy(ImVec2(0, Ui::pt(kSideMargin) - ImGui::GetStyle().ItemSpacing.y));

  const ImVec2 window = ImGui::GetWindowPos();
  const float right = window.x + ImGui::GetWindowContentRegionMax().x;
  const float left = top_left.x;
  const float top = top_left.y;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Widened by the side margin on both sides so that the bar spans the window's padding as well.
  const ImVec2 bar_min(left - Ui::pt(kSideMargin), top);
  const ImVec2 bar_max(right + Ui::pt(kSideMargin), top + Ui::pt(kTitleBar));
  painter->PushClipRect(bar_min, bar_max, true);
  ImFont* font = detail::font(TextStyle::Body);
  const std::string text(title);
  painter->AddText(font, font->FontSize, ImVec2(left, top + Ui::pt(18) - font->FontSize / 2),
                   im_color(p.text), text.c_str());
  painter->PopClipRect();
  // A one-point line centred on 35.5 fills the last point of the 36-point bar.
  painter->AddLine(ImVec2(bar_min.x, top + Ui::pt(35.5f)), ImVec2(bar_max.x, top + Ui::pt(35.5f)),
                   im_color(p.border), Ui::pt(1));
  paint_close_control(ui, ImVec2(right - Ui::pt(8), top + Ui::pt(18)), topmost, open);
  if (!topmost) ImGui::EndDisabled();
}

void gui_draw_dialog_stack(DialogStack& dialogs, const DialogRunner& run, FrameInput& input,
                           WidgetProbe* probe) {
  // Emptying the stack first lets a body push dialogs while the loop runs without disturbing the
  // elements it is walking over.
  std::vector<AppDialogPtr> taken = std::move(dialogs);
  dialogs.clear();
  std::vector<AppDialogPtr> kept;
  const float zoom = ui_zoom();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const Vec2 main_window{display.x / zoom, display.y / zoom};
  // Asked once before any body runs, so the whole frame works with one answer even if a body opens
  // or closes a popup.
  const bool popup_open =
      ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    AppDialog& dialog = *taken[i];
    const bool topmost = i + 1 == taken.size();
    const std::string title = dialog.title();
    // The title is part of the id, so a dialog whose title changes gets a new window, centred and
    // sized afresh.
    const std::string id = title + "##dialog" + std::to_string(dialog.serial());
    const auto default_size = dialog.default_size();
    const Vec2 size = dialog_initial_size(default_size, main_window);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings;
    if (default_size) {
      // Applied only when the window appears, so a size the user drags to is kept.
      ImGui::SetNextWindowSize(ImVec2(size.x * zoom, size.y * zoom), ImGuiCond_Appearing);
      if (!dialog.resizable()) flags |= ImGuiWindowFlags_NoResize;
    } else {
      ImGui::SetNextWindowSizeConstraints(ImVec2(size.x * zoom, 0), ImVec2(FLT_MAX, FLT_MAX));
      flags |= ImGuiWindowFlags_AlwaysAutoResize;
    }
    // Focusing or raising a window would close or hide the drop-downs and menus over it, so
    // while one is open the order stays as it is.
    if (topmost && !popup_open) ImGui::SetNextWindowFocus();
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // `Begin` reads the padding, so the style is pushed before it and popped right after, which
    // keeps it away from the body's own child windows.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        ImVec2(Ui::pt(kSideMargin), default_size ? Ui::pt(kSideMargin) : 0));
    bool open = true;
    bool done = false;
    const bool visible = ImGui::Begin(id.c_str(), nullptr, flags);
    ImGui::PopStyleVar();
    // Stack order is display order, whatever was clicked last.
    if (!popup_open) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    if (visible) {
      Ui ui(input, probe, topmost);
      const ImVec2 pos = ImGui::GetWindowPos();
      const ImVec2 extent = ImGui::GetWindowSize();
      ui.record(title, WidgetRole::Window,
                Rect{{pos.x, pos.y}, {pos.x + extent.x, pos.y + extent.y}});
      gui_dialog_chrome(ui, topmost, title, dialog, run, open, done);
    }
    // ImGui wants `End` after every `Begin`, even one that returned false.
    ImGui::End();
    // Escape closes an open drop-down first (the toolkit does), the dialog only without one.
    if (topmost && visible && !done && !popup_open && input.count(Key::Escape) > 0) {
      run.close(dialog);
    } else if (!open) {
      // Tested before `done`, so `close` also runs when the close control is clicked in the frame
      // in which the body finishes.
      run.close(dialog);
    } else if (!done) {
      // A dialog not moved on stays in `taken` and is destroyed when this function returns.
      kept.push_back(std::move(taken[i]));
    }
  }
  for (AppDialogPtr& pushed : dialogs) kept.push_back(std::move(pushed));
  dialogs = std::move(kept);
}

}  // namespace quillon::gui
