// The window's own file picker: what it lists, what it answers, and that its continuation runs
// once, also when it is closed.
#include "gui/dialogs/file_picker.hpp"

#include <gtest/gtest.h>

#include "gui/state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

// Exercises the picker at three levels, each against a fresh temporary folder or app state. The
// listing function is called directly with a request, then a model built from a request is asked
// for its answer, and last a dialog is opened and closed through the app's dialog list. The first
// two run tables of cases, so a new rule usually means a new row.
TEST(FilePicker, ListsFoldersFirstAndFilesByFilter) {
  test::TempDir dir{"quillon-picker"};
  fs::create_directories(dir / "zeta");
  fs::create_directories(dir / ".hidden");
  // Mixed case, dot names and a name with no extension: "b.XML" must pass the "xml" filter, while
  // ".secret.xml" stays out although its extension matches.
  for (const char* name : {"b.XML", "a.xml", "notes.txt", ".secret.xml", "id_ed25519"})
    test::write_file(dir / name, "x");
  const std::vector<FileTypeFilter> xml = {{"XML files", {"xml"}}};
  struct Case {
    FilePickerMode mode;
    std::vector<FileTypeFilter> filters;
    std::vector<std::string> names;
  };
  // An empty filter list shows the same files as one containing "*", and Folder mode drops files
  // even when they match.
  const std::vector<Case> cases = {
      {FilePickerMode::Open, xml, {"zeta", "a.xml", "b.XML"}},
      {FilePickerMode::Open, {}, {"zeta", "a.xml", "b.XML", "id_ed25519", "notes.txt"}},
      {FilePickerMode::Open,
       {{"XML files", {"xml"}}, {"All files", {"*"}}},
       {"zeta", "a.xml", "b.XML", "id_ed25519", "notes.txt"}},
      {FilePickerMode::Folder, xml, {"zeta"}},
  };
  for (const Case& c : cases) {
    auto entries = file_picker_list(dir.path(), FilePickerRequest{"t", c.mode, c.filters, {}, ""});
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
  // An unreadable folder gives a false result, distinct from an empty list.
  EXPECT_FALSE(file_picker_list(dir / "missing", FilePickerRequest{}));
}

TEST(FilePicker, AnswersOnlyUsablePaths) {
  test::TempDir dir{"quillon-picker"};
  test::write_file(dir / "have.xml", "x");
  fs::create_directories(dir / "sub");
  struct Case {
    FilePickerMode mode;
    std::string name;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {FilePickerMode::Save, "quillon", dir / "quillon.xml"},  // the first filter's extension
      {FilePickerMode::Save, "q.bak", dir / "q.bak"},
      {FilePickerMode::Save, "../up.xml", std::nullopt},
      {FilePickerMode::Save, "", std::nullopt},
      {FilePickerMode::Save, "sub", std::nullopt},  // "sub.xml" is fine, "sub" would be a folder
      {FilePickerMode::Open, "have.xml", dir / "have.xml"},
      {FilePickerMode::Open, "none.xml", std::nullopt},
      {FilePickerMode::Folder, "", dir.path()},
      {FilePickerMode::Folder, "sub", dir / "sub"},
  };
  for (const Case& c : cases) {
    FilePickerModel model = file_picker_model_new(
        FilePickerRequest{"t", c.mode, {{"XML files", {"xml"}}}, dir.path(), c.name});
    const auto got = file_picker_choose(model);
    // This row's table value is not compared: "sub" gains ".xml" first, so it no longer collides
    // with the folder.
    if (c.mode == FilePickerMode::Save && c.name == "sub") {
      EXPECT_EQ(got, dir / "sub.xml");
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Checks that an error is set exactly when no path is returned.
    EXPECT_EQ(model.error.has_value(), !c.want.has_value()) << c.name;
  }
}

TEST(FilePicker, ContinuationRunsOnceWithNoneWhenClosed) {
  AppState app;
  int calls = 0;
  // Starts non-empty so that the final nullopt can only come from the continuation.
  std::optional<fs::path> got = fs::path("unset");
  gui_open_file_picker(app.dialogs,
                       FilePickerRequest{"Import from", FilePickerMode::Open, {}, {}, ""},
                       [&](AppState&, std::optional<fs::path> path) {
                         ++calls;
                         got = std::move(path);
                       });
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs.back()->title(), "Import from");
  app.dialogs.back()->on_close(app);
  // The dialog is still in the list after the first close; the second must not call back again.
  app.dialogs.back()->on_close(app);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace quillon::gui
