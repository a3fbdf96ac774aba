// The "Places" window: new places and renames through the name prompt, the duplicate rule per
// list, the server folder parsed when the selection moves or at "Save", "Remove", and what
// "Save" and "Cancel" leave in the application, bookmarks.xml and the site's list.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/places/places_window.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "prompt_answer.hpp"
#include "storage/recent_bookmarks.hpp"

namespace quillon::gui::testing {
namespace {

struct Places : AppFixture {
  std::unique_ptr<AppState> app;
  PlacesDialog* dialog = nullptr;
  HeadlessFrames window;
  bool done = false;
  FrameScene scene;

  void SetUp() override {
    write_complete();  // one global place, "Docs"
    app = start();
    ASSERT_TRUE(app);
  }
  void open() {
    gui_execute_command(*app, AppCommand::plain(AppCommandKind::ManageBookmarks));
    dialog = dynamic_cast<PlacesDialog*>(app->dialogs.back().get());
    ASSERT_NE(dialog, nullptr);
    done = false;
    scene = ui_scene([this](Ui& ui) { done = dialog->show(ui, *app) || done; });
    window.run(scene);
  }
  // Answers the name prompt on top; the answer is taken in the next frame.
  std::optional<std::string> answer(const std::string& text) {
    auto refused = answer_top_prompt(*app, window, text);
    if (!refused) window.run(scene);
    return refused;
  }
  std::vector<std::string> names(PlaceListKind list) {
    std::vector<std::string> out;
    for (const auto& place : *places_list(dialog->model(), list)) out.push_back(place.name);
    return out;
  }
};

TEST_F(Places, WithoutASiteOnlyEverywhereIsShownAndNamesFollowTheRules) {
  open();
  EXPECT_EQ(dialog->title(), "Places");
  EXPECT_NE(window.probe().find("EVERYWHERE"), nullptr);
  EXPECT_EQ(window.probe().find("WITH THIS SITE"), nullptr);
  EXPECT_NE(window.probe().find("Pick a place to edit it"), nullptr);
  EXPECT_FALSE(window.probe().find("Remove")->enabled);

  ASSERT_TRUE(window.click("New place", scene));
  EXPECT_EQ(answer("  "), "Give it a name.");
  EXPECT_EQ(answer("Docs"), "There's already a place with that name.");
  EXPECT_EQ(answer("Music"), std::nullopt);
  EXPECT_EQ(names(PlaceListKind::Global), (std::vector<std::string>{"Docs", "Music"}));
  EXPECT_EQ(dialog->model().selection, (PlaceSelection{PlaceListKind::Global, 1}));

  ASSERT_TRUE(window.click("Rename\xe2\x80\xa6", scene));
  EXPECT_EQ(answer("Music"), std::nullopt);  // its own name is fine
  ASSERT_TRUE(window.click("Rename\xe2\x80\xa6", scene));
  EXPECT_EQ(answer("Docs"), "There's already a place with that name.");
  EXPECT_EQ(answer("Tunes"), std::nullopt);
  EXPECT_EQ(names(PlaceListKind::Global), (std::vector<std::string>{"Docs", "Tunes"}));

  // "Remove" then "Cancel": the application's places are as they were.
  ASSERT_TRUE(window.click("Docs", scene));
  ASSERT_TRUE(window.click("Remove", scene));
  EXPECT_EQ(names(PlaceListKind::Global), std::vector<std::string>{"Tunes"});
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(done);
  ASSERT_EQ(app->documents.bookmarks.size(), 1u);
  EXPECT_EQ(app->documents.bookmarks[0].name, "Docs");
}

TEST_F(Places, ServerFoldersAreParsedOnLeavingAPlaceAndAtSave) {
  open();
  ASSERT_TRUE(window.click("Docs", scene));
  dialog->model().folder_text = "relative/path";
  ASSERT_TRUE(window.click("Save", scene));
  EXPECT_FALSE(done);
  ASSERT_FALSE(boxes(*app).empty());
  EXPECT_EQ(boxes(*app).back(),
            (std::pair<std::string, std::string>{
                "Places", "The server folder needs to be a full path, such as /home/me."}));
  app->dialogs.pop_back();

  dialog->model().folder_text = " /srv/docs ";
  ASSERT_TRUE(window.click("New place", scene));
  ASSERT_EQ(answer("Other"), std::nullopt);  // selecting the new place commits the old text
  EXPECT_EQ(dialog->model().global[0].remote_dir,
            core::server_path_parse("/srv/docs", core::ServerType::Detect));
  EXPECT_EQ(dialog->model().folder_text, "");

  // Back on "Docs" the text shows its folder; cleared, the folder goes when leaving it.
  ASSERT_TRUE(window.click("Docs", scene));
  EXPECT_EQ(dialog->model().folder_text, "/srv/docs");
  dialog->model().folder_text = "";
  ASSERT_TRUE(window.click("Other", scene));
  EXPECT_FALSE(dialog->model().global[0].remote_dir);

  // "Other" has neither folder: not valid; the selection goes to the first of its list.
  ASSERT_TRUE(window.click("Save", scene));
  EXPECT_FALSE(done);
  EXPECT_EQ(boxes(*app).back().first, "Places");
  EXPECT_EQ(dialog->model().selection, (PlaceSelection{PlaceListKind::Global, 0}));
  app->dialogs.pop_back();
  dialog->model().global[1].local_dir = "/tmp";
  ASSERT_TRUE(window.click("Save", scene));
  EXPECT_TRUE(done);
  ASSERT_EQ(app->documents.bookmarks.size(), 2u);
  EXPECT_EQ(storage::bookmarks_load().bookmarks, app->documents.bookmarks);
}

TEST_F(Places, ASiteTabAddsItsOwnListSavedWithTheSite) {
  app->active().site = closed_port_site("Build", closed_port);
  app->active().site_path = "0/My Sites/Build";
  open();
  EXPECT_NE(window.probe().find("WITH THIS SITE"), nullptr);
  EXPECT_EQ(places_target_list(dialog->model()), PlaceListKind::Site);
  ASSERT_TRUE(window.click("New place", scene));
  EXPECT_EQ(answer("Docs"), std::nullopt);  // a name of the other list is fine
  EXPECT_EQ(names(PlaceListKind::Site), std::vector<std::string>{"Docs"});
  dialog->model().folder_text = "/var/www";
  dialog->model().site->places[0].sync_browsing = false;
  ASSERT_TRUE(window.click("Save", scene));
  EXPECT_TRUE(done) << (boxes(*app).empty() ? "" : boxes(*app).back().second);
  ASSERT_EQ(app->active().places.size(), 1u);
  EXPECT_EQ(app->active().places[0].remote_dir,
            core::server_path_parse("/var/www", core::ServerType::Detect));
}

}  // namespace
}  // namespace quillon::gui::testing
