// The "Columns" window: moving columns by their neighbours, "Name" always shown, "Apply"
// writing order and shown flags with the widths as read, "Cancel" writing nothing.
#include "gui/file_list/column_setup.hpp"

#include <gtest/gtest.h>

#include "gui/file_list/columns.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

TEST(ColumnSetup, MovesSwapNeighboursAndStopAtTheEnds) {
  ColumnSetupModel model;
  model.columns.order = {FileColumn::Name, FileColumn::Size, FileColumn::Modified};
  // No column has been selected yet, so neither direction is open although three columns are
  // there.
  EXPECT_FALSE(column_setup_can_move(model, true));
  EXPECT_FALSE(column_setup_can_move(model, false));
  // The steps share one model, so each starts from the order the step before left behind.
  struct Step {
    std::size_t select;
    bool earlier;
    std::vector<FileColumn> order;
    std::size_t selected;
  };
  // The selection follows the moved column: in the last step Name goes from place 2 to 1 and
  // selected becomes 1, so pressing the button again moves the same column on. A move past either
  // end changes neither the order nor the selection.
  const std::vector<Step> steps = {
      {0, true, {FileColumn::Name, FileColumn::Size, FileColumn::Modified}, 0},   // first stays
      {0, false, {FileColumn::Size, FileColumn::Name, FileColumn::Modified}, 1},  // Name moves
      {2, false, {FileColumn::Size, FileColumn::Name, FileColumn::Modified}, 2},  // last stays
      {2, true, {FileColumn::Size, FileColumn::Modified, FileColumn::Name}, 1},
  };
  for (const Step& s : steps) {
    model.selected = s.select;
    column_setup_move(model, s.earlier);
    EXPECT_EQ(model.columns.order, s.order) << s.select << s.earlier;
    EXPECT_EQ(model.selected, s.selected);
  }
}

struct ColumnSetupWindow : ::testing::Test {
  AppState app;
  void SetUp() override {
    // The store has to exist before set() is called, which uses it without a check.
    app.services.options = core::options_store_new();
    set(OptionId::RemoteFilelistColumnOrder, "0,1,2,3,4,5");
    set(OptionId::RemoteFilelistShownColumns, "1,1,0,1,1,1");
    set(OptionId::RemoteFilelistColwidths, "250.4,81,90,140,95.6,90");
  }
  void set(OptionId id, const char* text) {
    core::options_set_string(*app.services.options, id, text);
  }
  std::string get(OptionId id) { return core::options_get_string(*app.services.options, id); }
};

TEST_F(ColumnSetupWindow, ApplyWritesOrderAndShownFlagsAndCancelNothing) {
  gui_open_column_setup(*app.services.options, app.dialogs, FileSide::Remote);
  auto* dialog = dynamic_cast<ColumnSetupDialog*>(app.dialogs.back().get());
  ASSERT_NE(dialog, nullptr);
  HeadlessFrames window;
  bool done = false;
  const auto scene = ui_scene([&](Ui& ui) { done = dialog->show(ui, app) || done; });
  window.run(scene);
  EXPECT_FALSE(window.probe().find("Show Name")->enabled);
  EXPECT_FALSE(window.probe().find("Move earlier")->enabled);
  // The click is delivered, but the box is disabled, so Name stays shown.
  ASSERT_TRUE(window.click("Show Name", scene));
  EXPECT_TRUE(dialog->model().columns.shown[0]);
  ASSERT_TRUE(window.click("Show Size", scene));
  ASSERT_TRUE(window.click("Show Type", scene));
  ASSERT_TRUE(window.click("Owner", scene));
  ASSERT_TRUE(window.click("Move earlier", scene));
  ASSERT_TRUE(window.click("Move earlier", scene));
  // Owner went from place 5 to 3 in two moves.
  EXPECT_EQ(dialog->model().selected, 3u);
  // The edits live only in the dialog's model until "Apply", so the stored options are still the
  // old ones.
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(get(OptionId::RemoteFilelistColumnOrder), "0,1,2,3,4,5");
  EXPECT_EQ(get(OptionId::RemoteFilelistShownColumns), "1,1,0,1,1,1");

  // The same dialog is used again with its edits still in the model, so "Apply" writes the changes
  // that "Cancel" left unwritten.
  done = false;
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(get(OptionId::RemoteFilelistColumnOrder), "0,1,2,5,3,4");
  // Size, the second flag, was switched off and Type, the third, on.
  EXPECT_EQ(get(OptionId::RemoteFilelistShownColumns), "1,0,1,1,1,1");
  // Widths are rounded to the nearest whole number: 250.4 becomes 250 and 95.6 becomes 96.
  EXPECT_EQ(get(OptionId::RemoteFilelistColwidths), "250,81,90,140,96,90");  // whole pixels
  // Loading the options again must give the dialog's own order and flags, which shows that the
  // written text reads back unchanged.
  const FileListColumns back = file_list_load_columns(*app.services.options, FileSide::Remote);
  EXPECT_EQ(back.order, dialog->model().columns.order);
  EXPECT_EQ(back.shown, dialog->model().columns.shown);
}

}  // namespace
}  // namespace quillon::gui
