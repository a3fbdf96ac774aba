#pragma once
// "Raw listing from server": the lines the server sent for the folder the active tab shows.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/state/parts_dialog.hpp"
#include "storage/session_log.hpp"

namespace quillon::gui {

class Ui;
struct AppState;

// The lines the raw-listing window shows for a tab: its kept raw listing, else the trailing
// run of listing lines at the end of its message log.
std::vector<std::string> raw_listing_lines_for(std::span<const std::string> kept,
                                               std::span<const storage::SessionLogEntry> log);
void raw_listing_lines(Ui& ui, std::span<const std::string> lines);
// The window's body; true when "Done" was pressed.
bool raw_listing_body(Ui& ui, std::span<const std::string> lines);

class RawListingDialog final : public PartsDialog<> {
 public:
  explicit RawListingDialog(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::string title() const override { return "Raw listing from server"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{640.0f, 400.0f};
  }
  bool resizable() const override { return true; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool draw(Ui& ui) override { return raw_listing_body(ui, lines_); }

  std::vector<std::string> lines_;
};
// `ShowRawListing`: the lines of the active tab.
void gui_show_raw_listing(const Workspace& workspace, DialogStack& dialogs);

}  // namespace quillon::gui
