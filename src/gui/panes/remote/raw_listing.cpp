/*
 * Takes a snapshot of the active tab's listing lines and shows it in a window of its own. The
 * lines are copied into the dialog when it opens, so later changes to the tab's listing or log do
 * not reach an open window.
 */
#include "gui/panes/remote/raw_listing.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

std::vector<std::string> raw_listing_lines_for(std::span<const std::string> kept,
                                               std::span<const storage::SessionLogEntry> log) {
  if (!kept.empty()) return {kept.begin(), kept.end()};
  // Walks back from the end and stops at the first entry of another kind: for Status, Listing,
  // Listing it stops at 1 and yields two lines. A log that ends in another kind yields none, even
  // if listing lines stand earlier.
  std::size_t start = log.size();
  while (start > 0 && log[start - 1].kind == core::LogKind::Listing) --start;
  std::vector<std::string> lines;
  for (std::size_t i = start; i < log.size(); ++i) lines.push_back(log[i].text);
  return lines;
}

void raw_listing_lines(Ui& ui, std::span<const std::string> lines) {
  if (lines.empty()) {
    ui.text_colored("Nothing captured yet. Open a folder on the server first.",
                    color_at(ui.palette().text_muted, 0.8f));
    return;
  }
  ImGui::PushFont(detail::font(TextStyle::Mono));
  for (const std::string& line : lines) ui.text(line);
  ImGui::PopFont();
}

bool raw_listing_body(Ui& ui, std::span<const std::string> lines) {
  // Laid out from the bottom up: the "Done" row keeps its height, the lines take the rest.
  const float done_height = Ui::pt(30);
  // The window's padding keeps the margin under the content.
  const float lines_height = std::max(
      Ui::pt(40), ImGui::GetContentRegionAvail().y - done_height - ImGui::GetStyle().ItemSpacing.y);
  // EndChild is due whatever BeginChild returns, so neither result is tested. With 400 units
  // available and a spacing of 8, the lines get 362; in a very low window they keep 40.
  ImGui::BeginChild("raw_listing_lines", ImVec2(0, lines_height), true,
                    ImGuiWindowFlags_HorizontalScrollbar);
  raw_listing_lines(ui, lines);
  ImGui::EndChild();
  ImGui::BeginChild("raw_listing_done", ImVec2(0, done_height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  constexpr std::array<std::string_view, 1> kDone = {"Done"};
  const bool done = ui.button_row_right(kDone, 1).has_value();
  ImGui::EndChild();
  return done;
}

void gui_show_raw_listing(const Workspace& workspace, DialogStack& dialogs) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  const std::vector<storage::SessionLogEntry> log(tab.message_log.begin(), tab.message_log.end());
  // Only a view into the tab's listing; raw_listing_lines_for copies the strings before the dialog
  // stores them.
  const std::span<const std::string> kept =
      tab.remote_listing ? std::span<const std::string>(tab.remote_listing->raw_lines)
                         : std::span<const std::string>();
  gui_push_dialog(dialogs, std::make_unique<RawListingDialog>(raw_listing_lines_for(kept, log)));
}

}  // namespace quillon::gui
