#pragma once
// The "Columns" window: which columns one pane's file list shows and in which order, edited on
// a copy of the pane's column options and written back on "Apply" (widths as they were).
#include <cstddef>
#include <optional>

#include "gui/file_list/file_list.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

struct ColumnSetupModel {
  std::optional<std::size_t> selected;  // a position in the display order
  FileListColumns columns;
  FileSide side = FileSide::Remote;
};

bool column_setup_can_move(const ColumnSetupModel& model, bool earlier);
// Swaps the selected position with its neighbour; the selection follows the column.
void column_setup_move(ColumnSetupModel& model, bool earlier);

class ColumnSetupDialog final : public PartsDialog<AppServices> {
 public:
  explicit ColumnSetupDialog(ColumnSetupModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Columns"; }
  ColumnSetupModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services) override;

  ColumnSetupModel model_;
};

// The window for one pane, from the options as they are now.
void gui_open_column_setup(const core::Options& options, DialogStack& dialogs, FileSide side);

}  // namespace quillon::gui
