// The queue view: its rows found by index, the row texts, the menu actions on the queue, and
// selection, menu and Delete key in headless frames of the main window.
#include "gui/transfers/queue_view.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/shell/headless_frames.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;
using queue::QueueItem;
using queue::QueueItemState;
using testing::AppFixture;
using K = AppCommandKind;
using Kind = QueueViewRow::Kind;

core::Server server(std::string host, core::Protocol protocol = core::kProtocolFtp) {
  core::Server s;
  s.host = std::move(host);
  s.port = protocol == core::kProtocolSftp ? 22 : 21;
  s.protocol = protocol;
  return s;
}

QueueItem queued_file(std::string name, bool download = true) {
  QueueItem item;
  item.remote_name = name;
  item.local_path = "/home/u/in/" + name;
  item.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
  item.size = 2048;
  item.download = download;
  return item;
}

QueueItem folder(std::string local) {
  QueueItem item;
  item.folder = true;
  item.local_path = std::move(local);
  item.remote_path = *core::server_path_parse("/pub/tree", core::ServerType::Unix);
  return item;
}

queue::FailedQueueEntry failed(const core::Server& s, std::string name, std::uint64_t id) {
  QueueItem item = queued_file(std::move(name));
  item.id = id;
  item.state = QueueItemState::Failed;
  item.failure_reason = "Permission denied";
  return queue::FailedQueueEntry{"", s, item};
}

// A list of items (they move, they are not copied).
template <class... Items>
std::vector<QueueItem> list(Items... items) {
  std::vector<QueueItem> out;
  (out.push_back(std::move(items)), ...);
  return out;
}

std::vector<Kind> kinds(const QueueRows& rows) {
  std::vector<Kind> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i).kind);
  return out;
}

struct QueueViewTest : AppFixture {
  std::unique_ptr<AppState> state;

  void SetUp() override {
    state = start();
    ASSERT_TRUE(state);
  }
  queue::QueueManager& queue() { return state->workspace.queue; }
  std::vector<std::uint64_t> add(const core::Server& s, std::vector<QueueItem> items) {
    return queue::queue_add_items(queue(), "", s, core::credentials_default(), std::move(items));
  }
  std::set<std::uint64_t>& selection() { return state->views.get<QueueViewState>().selection; }
};

TEST_F(QueueViewTest, CountsAndRowsOfEachList) {
  queue() = queue::queue_manager_new(state->services.options, nullptr);
  const core::Server a = server("a.example");
  const core::Server b = server("b.example", core::kProtocolSftp);
  add(a, list(queued_file("one"), folder("/home/u/tree")));
  add(b, list(queued_file("two"), queued_file("three")));
  EXPECT_EQ(queue_view_tab_labels(queue())[0], "Up next  3");  // the folder does not count

  const QueueRows up_next(queue(), QueueList::UpNext);
  EXPECT_EQ(kinds(up_next), (std::vector<Kind>{Kind::Group, Kind::File, Kind::Folder, Kind::Group,
                                               Kind::File, Kind::File}));
  EXPECT_EQ(up_next.at(5).item->remote_name, "three");
  EXPECT_EQ(queue_view_group_label(queue(), up_next.at(0)), "ftp://anonymous@a.example:21");

  // Failed entries of servers A, A, B, A: a group row wherever the server changes.
  for (auto [s, name, id] : {std::tuple{a, "f1", 101}, std::tuple{a, "f2", 102},
                             std::tuple{b, "f3", 103}, std::tuple{a, "f4", 104}}) {
    queue().failed.push_back(failed(s, name, id));
  }
  const QueueRows failed_rows(queue(), QueueList::Failed);
  EXPECT_EQ(kinds(failed_rows), (std::vector<Kind>{Kind::Group, Kind::File, Kind::File, Kind::Group,
                                                   Kind::File, Kind::Group, Kind::File}));
  EXPECT_EQ(failed_rows.at(4).item->remote_name, "f3");
  EXPECT_EQ(*failed_rows.at(5).server, a);
  EXPECT_EQ(failed_rows.at(6).item->remote_name, "f4");
  EXPECT_EQ(queue_view_tab_labels(queue())[1], "Failed  4");

  queue().done = list(queued_file("d1"), queued_file("d2"));
  EXPECT_EQ(kinds(QueueRows(queue(), QueueList::Done)),
            (std::vector<Kind>{Kind::File, Kind::File}));
}

TEST(QueueRowTexts, NamesRoutesStatesAndFractions) {
  EXPECT_EQ(queue_row_name(queued_file("a.txt")), "a.txt");
  EXPECT_EQ(queue_row_name(folder("/home/u/tree")), "tree/");
  EXPECT_EQ(queue_row_name(folder("/")), "//");  // a root: the whole path and "/"
  EXPECT_EQ(queue_row_route(queued_file("a.txt")), "/pub  »  /home/u/in");
  EXPECT_EQ(queue_row_route(queued_file("a.txt", false)), "/home/u/in  »  /pub");
  EXPECT_EQ(queue_row_route(folder("/home/u/tree")), "/pub/tree  »  /home/u/tree");

  const std::pair<QueueItemState, std::string> states[] = {
      {QueueItemState::Waiting, ""},
      {QueueItemState::Paused, ""},
      {QueueItemState::Transferring, "Transferring"},
      {QueueItemState::Done, "Done"},
      {QueueItemState::Skipped, "Skipped"},
      {QueueItemState::Failed, "Permission denied"},
  };
  for (const auto& [state, text] : states) {
    QueueItem item = queued_file("x");
    item.state = state;
    item.failure_reason = "Permission denied";
    EXPECT_EQ(queue_row_state_text(item), text);
  }

  engine::TransferStatus status;
  status.transferred = 50;
  EXPECT_EQ(queue_row_fraction(status), 0.0f);  // no total: an empty bar
  status.total_size = 0;
  EXPECT_EQ(queue_row_fraction(status), 1.0f);  // a total of 0: a full bar
  status.total_size = 200;
  EXPECT_FLOAT_EQ(queue_row_fraction(status), 0.25f);
  status.transferred = 500;
  EXPECT_EQ(queue_row_fraction(status), 1.0f);
}

TEST_F(QueueViewTest, MenuActionsOnTheQueueAndTheOptions) {
  core::Options& options = *state->services.options;
  for (const auto& [value, stored] : {std::pair{9, "7"}, std::pair{-1, "0"}, std::pair{5, "5"}}) {
    queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                       QueueSetCompletionAction{value});
    EXPECT_EQ(core::options_get_string(options, OptionId::QueueCompletionAction), stored);
  }
  // 2 asks for the command first; blanks are refused, outer spaces are kept.
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     QueueSetCompletionAction{2});
  EXPECT_EQ(core::options_get_string(options, OptionId::QueueCompletionAction), "5");
  auto* prompt = top_dialog_as<TextPrompt>(state->dialogs);
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->title(), "Command to run");
  EXPECT_EQ(command_not_blank(" \t "), "Enter a command.");
  EXPECT_EQ(command_not_blank(" x "), std::nullopt);
  queue_completion_command_set(state->services, " notify-send done ");
  EXPECT_EQ(core::options_get_string(options, OptionId::QueueCompletionCommand),
            " notify-send done ");
  EXPECT_EQ(core::options_get_string(options, OptionId::QueueCompletionAction), "2");
  state->dialogs.clear();

  // Priority changes only the items still in the groups.
  queue() = queue::queue_manager_new(state->services.options, nullptr);
  const auto ids = add(server("a.example"), list(queued_file("one"), folder("/home/u/tree")));
  queue().failed.push_back(failed(server("a.example"), "f", 900));
  selection() = {ids[0], ids[1], 900};
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     QueueSetPriority{4});
  EXPECT_EQ(queue::queue_find_item(queue(), ids[0])->priority, 4u);
  EXPECT_EQ(queue::queue_find_item(queue(), ids[1])->priority, 4u);
  EXPECT_EQ(queue().failed[0].item.priority, queue::kPriorityNormal);

  // A command runs through the handlers on the stored selection.
  selection() = {ids[0]};
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     AppCommand::plain(K::QueueRemoveSelected));
  EXPECT_EQ(queue::queue_find_item(queue(), ids[0]), nullptr);
  EXPECT_NE(queue::queue_find_item(queue(), ids[1]), nullptr);

  // Only a folder left: "Stop and empty the list" asks nothing and keeps processing on.
  queue::queue_set_processing(queue(), true);
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     QueueStopAndEmpty{});
  EXPECT_TRUE(state->dialogs.empty());
  EXPECT_TRUE(queue().processing);

  // With a file: the question, and Yes stops processing and empties the groups only.
  const auto two = add(server("a.example"), list(queued_file("two")));
  queue().done = list(queued_file("d"));
  selection() = {two[0]};
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     QueueStopAndEmpty{});
  ASSERT_EQ(testing::boxes(*state).size(), 1u);
  EXPECT_EQ(testing::boxes(*state)[0].first, "Empty the list?");
  auto* box = top_dialog_as<MessageBox>(state->dialogs);
  ASSERT_NE(box, nullptr);
  box->answer(*state, MessageBoxReply::No);  // No changes nothing
  EXPECT_TRUE(queue().processing);
  EXPECT_EQ(queue::queue_file_item_count(queue()), 1u);
  EXPECT_EQ(selection().size(), 1u);
  state->dialogs.clear();
  queue_view_execute(state->services, state->workspace, state->views, state->dialogs,
                     QueueStopAndEmpty{});
  top_dialog_as<MessageBox>(state->dialogs)->answer(*state, MessageBoxReply::Yes);
  EXPECT_FALSE(queue().processing);
  EXPECT_EQ(queue::queue_file_item_count(queue()), 0u);
  EXPECT_EQ(queue().done.size(), 1u);  // the Done list stays
  EXPECT_TRUE(selection().empty());
}

struct QueueViewFrames : QueueViewTest {
  HeadlessFrames window;
  FrameScene scene;
  std::vector<std::uint64_t> ids;

  void fill(std::size_t files) {
    queue() = queue::queue_manager_new(state->services.options, nullptr);
    std::vector<QueueItem> items;
    for (std::size_t i = 0; i < files; ++i)
      items.push_back(queued_file("item" + std::to_string(i)));
    ids = add(server("a.example"), std::move(items));
    scene = app_scene(*state);
    window.run(scene, 2);
  }
  const WidgetRecord* row(std::string_view name) {
    return window.probe().find(name, WidgetRole::Label);
  }
};

TEST_F(QueueViewFrames, ClicksSelectAndTheMenuRemovesTheSelection) {
  fill(300);
  ASSERT_TRUE(window.click("item1", scene, WidgetRole::Label));
  EXPECT_EQ(selection(), (std::set<std::uint64_t>{ids[1]}));
  window.hold_ctrl(true);
  ASSERT_TRUE(window.click("item2", scene, WidgetRole::Label));
  ASSERT_TRUE(window.click("item0", scene, WidgetRole::Label));
  ASSERT_TRUE(window.click("item1", scene, WidgetRole::Label));  // Ctrl on a selected row
  window.hold_ctrl(false);
  EXPECT_EQ(selection(), (std::set<std::uint64_t>{ids[0], ids[2]}));
  EXPECT_TRUE(row("item0")->selected);
  EXPECT_FALSE(row("item1")->selected);

  // A right click on a selected row keeps the selection and opens the menu.
  ASSERT_TRUE(window.click("item2", scene, WidgetRole::Label, MouseButton::Secondary));
  EXPECT_EQ(selection(), (std::set<std::uint64_t>{ids[0], ids[2]}));
  EXPECT_NE(window.probe().find("Start all", WidgetRole::MenuItem), nullptr);
  ASSERT_TRUE(window.click("Remove selected", scene, WidgetRole::MenuItem));
  EXPECT_EQ(queue::queue_find_item(queue(), ids[0]), nullptr);
  EXPECT_EQ(queue::queue_find_item(queue(), ids[2]), nullptr);
  EXPECT_EQ(queue::queue_file_item_count(queue()), 298u);
  EXPECT_TRUE(selection().empty());

  // A right click on an unselected row selects only it.
  ASSERT_TRUE(window.click("item1", scene, WidgetRole::Label));
  ASSERT_TRUE(window.click("item3", scene, WidgetRole::Label, MouseButton::Secondary));
  EXPECT_EQ(selection(), (std::set<std::uint64_t>{ids[3]}));
}

TEST_F(QueueViewFrames, DeleteKeyOnlyWhileHoveredAndNoFieldHasFocus) {
  fill(40);
  ASSERT_TRUE(window.click("item1", scene, WidgetRole::Label));
  // With the host field of the quick-connect bar being edited, Delete leaves the queue alone.
  ASSERT_TRUE(window.click("sftp://host, ftp://host or a cloud URL", scene, WidgetRole::TextField));
  window.move_mouse(row("item1")->rect.center());
  window.press({Key::Delete});
  window.run(scene, 2);
  EXPECT_NE(queue::queue_find_item(queue(), ids[1]), nullptr);

  // With the pointer over the list and nothing focused, it removes the selection.
  window.press({Key::Escape});
  ASSERT_TRUE(window.click("item1", scene, WidgetRole::Label));
  window.press({Key::Delete});
  window.run(scene, 2);
  EXPECT_EQ(queue::queue_find_item(queue(), ids[1]), nullptr);

  // With the pointer elsewhere, it does nothing.
  ASSERT_TRUE(window.click("item2", scene, WidgetRole::Label));
  window.move_mouse({640, 300});
  window.press({Key::Delete});
  window.run(scene, 2);
  EXPECT_NE(queue::queue_find_item(queue(), ids[2]), nullptr);
}

TEST_F(QueueViewFrames, SpaceBelowTheRowsAndTheTabs) {
  fill(1);
  ASSERT_TRUE(window.click("item0", scene, WidgetRole::Label));
  ASSERT_FALSE(selection().empty());
  // A right click below the rows opens the menu and keeps the selection; a click empties it.
  ASSERT_TRUE(window.click("queue_below", scene, WidgetRole::Other, MouseButton::Secondary));
  EXPECT_FALSE(selection().empty());
  EXPECT_NE(window.probe().find("Stop and empty the list", WidgetRole::MenuItem), nullptr);
  window.click_at({640, 300}, scene);  // closes the menu
  EXPECT_EQ(window.probe().find("Stop and empty the list", WidgetRole::MenuItem), nullptr);
  ASSERT_TRUE(window.click("queue_below", scene, WidgetRole::Other));
  EXPECT_TRUE(selection().empty());

  // The log shown as a tab: only the log; the same index without the log tab shows Done.
  ASSERT_TRUE(window.click("Session log", scene, WidgetRole::Tab));
  EXPECT_EQ(window.probe().find("queue_view", WidgetRole::Panel), nullptr);
  core::options_set_int(*state->services.options, OptionId::MessagelogPosition, 1);
  window.run(scene, 2);
  ASSERT_NE(window.probe().find("queue_view", WidgetRole::Panel), nullptr);
  for (const char* tab : {"Up next  1", "Failed  0", "Done  0"}) {
    EXPECT_FALSE(window.probe().find(tab, WidgetRole::Tab)->selected) << tab;
  }
  ASSERT_TRUE(window.click("Failed  0", scene, WidgetRole::Tab));
  EXPECT_EQ(state->views.get<QueueViewState>().tab, 1);
}

// The counts in the tabs' texts change while the queue runs: a click that spans such a change
// still lands.
TEST_F(QueueViewFrames, ATabClickLandsWhileItsCountChanges) {
  fill(1);
  state->views.get<QueueViewState>().tab = 2;
  std::size_t added = 0;
  const FrameScene inner = scene;
  const FrameScene growing = [&, inner](FrameContext& frame) {
    add(server("a.example"), {queued_file("more" + std::to_string(added++))});
    inner(frame);
  };
  window.run(growing);
  // The click finds the tab in its first frame, which adds one more item.
  const std::string label = "Up next  " + std::to_string(1 + added + 1);
  ASSERT_TRUE(window.click(label, growing, WidgetRole::Tab)) << label;
  EXPECT_GT(added, 2u);
  EXPECT_EQ(state->views.get<QueueViewState>().tab, 0);
}

}  // namespace
}  // namespace quillon::gui
