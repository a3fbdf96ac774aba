// File pane pieces: the new file on the server (private folder, refused names), the answer to
// "Delete links?", folder-tree rows, the drag hint, recent folders and context-menu entries.
#include "gui/file_list/pane_pieces.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include "app_fixture.hpp"
#include "gui/file_list/path_bar.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/trees/tree_panels.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/persist.hpp"

namespace quillon::gui::testing {
namespace {

TEST(NewFile, PrivateFolderAndNamesThatCannotEscapeIt) {
  auto folder = new_file_private_folder();
  ASSERT_TRUE(folder) << folder.error();
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*new_file_private_folder(), *folder);  // one per run

  auto a = new_file_create(*folder, "a.txt");
  ASSERT_TRUE(a);
  test::write_file(*a, "old content");
  auto again = new_file_create(*folder, "a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(fs::file_size(*a), 0u);  // the same name reuses and truncates
  EXPECT_NE(*new_file_create(*folder, "b.txt"), *a);

  // A link planted under the name is not followed: its target stays untouched.
  test::TempDir elsewhere{"quillon-target"};
  test::write_file(elsewhere / "target", "keep");
  fs::create_symlink(elsewhere / "target", *folder / "link.txt");
  ASSERT_TRUE(new_file_create(*folder, "link.txt"));
  EXPECT_EQ(test::read_file(elsewhere / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(*folder / "link.txt"));

  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) {
    auto refused = new_file_create(*folder, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Could not create ")) << refused.error();
  }
}

struct NewFileAction : AppFixture {};

TEST_F(NewFileAction, QueuesOneUploadOrShowsTheError) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  const auto folder = *core::server_path_parse("/srv/www", core::ServerType::Unix);
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& g : queue::queue_saved_groups(app->workspace.queue)) n += g.entries.size();
    return n;
  };
  const std::size_t before = count();
  // Without a server record nothing is queued and nothing said.
  ASSERT_FALSE(app->active().site);
  remote_new_file_action(app->workspace, app->dialogs, folder, "index.html");
  EXPECT_EQ(count(), before);
  EXPECT_TRUE(app->dialogs.empty());
  app->active().site = closed_port_site("", closed_port);
  queue::queue_set_processing(app->workspace.queue, false);
  remote_new_file_action(app->workspace, app->dialogs, folder, "../escape");
  ASSERT_FALSE(app->dialogs.empty());
  EXPECT_EQ(app->dialogs.back()->title(), "Error");
  app->dialogs.clear();
  remote_new_file_action(app->workspace, app->dialogs, folder, "index.html");
  EXPECT_TRUE(app->dialogs.empty());
  const storage::SavedQueueEntry* added = nullptr;
  const auto groups = queue::queue_saved_groups(app->workspace.queue);
  for (const auto& g : groups) {
    for (const auto& e : g.entries) {
      if (e.remote_file == "index.html") added = &e;
    }
  }
  EXPECT_EQ(count(), before + 1);
  ASSERT_NE(added, nullptr);
  EXPECT_FALSE(added->download);
  EXPECT_EQ(fs::path(added->local_file).parent_path(), *new_file_private_folder());
  EXPECT_TRUE(app->workspace.queue.processing);
}

// The names "Delete links?" hands on: Yes deletes a link to a folder as a link, No walks it.
TEST(DeleteLinks, AnswerDecidesRecursion) {
  const auto entry = [](std::string name, bool folder, bool link) {
    engine::DirEntry e;
    e.name = std::move(name);
    e.is_dir = folder;
    e.is_link = link;
    return e;
  };
  const std::vector<engine::DirEntry> entries = {
      entry("file", false, false), entry("dir", true, false), entry("dirlink", true, true)};
  using P = NameKinds;
  EXPECT_EQ(remote_selection_names(entries, false),
            (P{{"file", false}, {"dir", true}, {"dirlink", false}}));
  EXPECT_EQ(remote_selection_names(entries, true),
            (P{{"file", false}, {"dir", true}, {"dirlink", true}}));
}

TEST(DeleteQuestion, NamesWhatItDeletesUpToEightAndCountsTheRest) {
  const std::vector<std::string> one = {"report\x01.txt"};
  EXPECT_EQ(delete_question_naming("Delete?", one), "Delete?\n\nreport.txt");
  std::vector<std::string> many;
  for (int i = 1; i <= 10; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(delete_question_naming("Delete?", many),
            "Delete?\n\nf1\nf2\nf3\nf4\nf5\nf6\nf7\nf8\n\u2026and 2 more");
}

TEST(PaneRows, TreeRowDragHintRecentFoldersAndMenuEntries) {
  EXPECT_EQ(file_list_drag_hint(std::vector<std::string>{"a.txt"}), "a.txt");
  EXPECT_EQ(file_list_drag_hint(std::vector<std::string>{"a", "b"}), "2 items");

  HeadlessFrames window;
  TreeRowResponse parent;
  TreeRowResponse leaf;
  bool parent_toggled = false;
  bool leaf_named = false;
  const auto tree = ui_scene([&](Ui& ui) {
    ImGui::PushID("srv");
    parent = gui_tree_row(ui, 0, true, false, false, "srv");
    ImGui::PopID();
    ImGui::PushID("www");
    leaf = gui_tree_row(ui, 1, false, false, true, "www");
    ImGui::PopID();
    parent_toggled = parent_toggled || parent.expander;
    leaf_named = leaf_named || leaf.name;
  });
  ASSERT_TRUE(window.click("Expand srv", tree));
  EXPECT_TRUE(parent_toggled);
  window.run(tree);
  EXPECT_FALSE(parent.expander);
  EXPECT_EQ(window.probe().find("Expand www"), nullptr);  // no children: no expander
  EXPECT_TRUE(window.probe().find("www", WidgetRole::NavItem)->selected);
  ASSERT_TRUE(window.click("www", tree));
  EXPECT_TRUE(leaf_named);
  EXPECT_FALSE(leaf.expander);

  std::optional<std::string> chosen = "older";
  std::optional<AppCommand> slot = AppCommand::plain(AppCommandKind::Refresh);
  const std::vector<std::string> recent = {"/srv", "/home"};
  bool open = true;
  const auto menu = ui_scene([&](Ui& ui) {
    if (open) ImGui::OpenPopup("m");
    open = false;
    if (ImGui::BeginPopup("m")) {
      file_pane_recent_folders_list(ui, recent, chosen);
      ui_close_enclosing_popup(ui, "Delete", false, AppCommand::plain(AppCommandKind::Exit), slot);
      ui_close_enclosing_popup(ui, "Refresh", true, AppCommand::plain(AppCommandKind::LocalRefresh),
                               slot);
      ImGui::EndPopup();
    }
  });
  window.run(menu);
  ASSERT_TRUE(window.click("Delete", menu));
  EXPECT_EQ(slot->kind, AppCommandKind::Refresh);  // a disabled entry keeps the slot
  ASSERT_TRUE(window.click("Refresh", menu));
  EXPECT_EQ(slot->kind, AppCommandKind::LocalRefresh);
  open = true;
  window.run(menu);
  ASSERT_TRUE(window.click("/home", menu));
  EXPECT_EQ(chosen, "/home");
  EXPECT_EQ(recent.size(), 2u);
}

}  // namespace
}  // namespace quillon::gui::testing

namespace quillon::gui::testing {
namespace {

TEST(FindField, FocusedOnceAndEmptiedByEscape) {
  HeadlessFrames window;
  std::string text;
  bool focused = false;
  const auto scene = ui_scene([&](Ui& ui) { file_list_find_field(ui, text, focused); });
  window.run(scene, 2);
  EXPECT_TRUE(focused);
  EXPECT_TRUE(window.probe().find("find")->selected);  // it has the keyboard
  window.type("rep");
  window.run(scene);
  EXPECT_EQ(text, "rep");
  window.press({Key::Escape});
  window.run(scene);
  EXPECT_EQ(text, "");
}

TEST(PathBar, RecentFoldersOnlyWithFoldersToPick) {
  HeadlessFrames window;
  PathBarState bar;
  std::optional<std::string> picked;
  const auto scene = ui_scene([&](Ui& ui) {
    if (auto chosen = path_bar_show(ui, bar, "recent_popup", "path")) picked = chosen;
  });
  window.run(scene, 2);
  ASSERT_NE(window.probe().find("Recent folders", WidgetRole::Button), nullptr);
  EXPECT_FALSE(window.probe().find("Recent folders", WidgetRole::Button)->enabled);

  bar.recent = {"/srv", "/home"};
  window.run(scene);
  EXPECT_TRUE(window.probe().find("Recent folders", WidgetRole::Button)->enabled);
  ASSERT_TRUE(window.click("Recent folders", scene, WidgetRole::Button));
  ASSERT_TRUE(window.click("/home", scene, WidgetRole::MenuItem));
  EXPECT_EQ(picked, "/home");
}

}  // namespace
}  // namespace quillon::gui::testing
