/*
 * Checks which reply a message box sends for Enter, for dismissal and for clicks, and that it
 * sends one at most. Boxes are driven in headless frames through show, which returns true once the
 * box is done, or directly through answer and on_close. Replies reach the test through a callback
 * that also gets the application state, so it can open further boxes.
 */
#include "gui/dialogs/message_box.hpp"

#include <gtest/gtest.h>

#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

// The callback holds a pointer to this object, so it must stay in place and outlive the boxes that
// use it.
struct Replies {
  std::vector<MessageBoxReply> got;
  MessageBoxCallback callback() {
    return [this](AppState&, MessageBoxReply reply) { got.push_back(reply); };
  }
};

TEST(MessageBox, EnterAndDismissReplies) {
  struct Case {
    MessageBoxButtons buttons;
    MessageBoxReply enter;
    MessageBoxReply dismiss;
    std::vector<std::string_view> row;  // from the right end
  };
  const std::vector<Case> cases = {
      {MessageBoxButtons::Ok, MessageBoxReply::Ok, MessageBoxReply::Ok, {"OK"}},
      {MessageBoxButtons::OkCancel, MessageBoxReply::Ok, MessageBoxReply::Cancel, {"Cancel", "OK"}},
      {MessageBoxButtons::YesNo, MessageBoxReply::No, MessageBoxReply::No, {"No", "Yes"}},
      {MessageBoxButtons::YesNoCancel,
       MessageBoxReply::Cancel,
       MessageBoxReply::Cancel,
       {"Cancel", "No", "Yes"}},
  };
  AppState state;
  for (const Case& c : cases) {
    std::vector<std::string_view> labels;
    for (const auto& button : message_box_button_row(c.buttons)) labels.push_back(button.label);
    EXPECT_EQ(labels, c.row);

    Replies replies;
    // Both boxes report to the same Replies, so the order of the calls gives the order expected
    // below: Enter first, then dismissal.
    MessageBox enter_box("t", "m", c.buttons, std::nullopt, replies.callback());
    HeadlessFrames window;
    bool done = false;
    window.press({Key::Enter});
    window.run(ui_scene([&](Ui& ui) { done = enter_box.show(ui, state); }));
    EXPECT_TRUE(done);
    MessageBox dismissed("t", "m", c.buttons, std::nullopt, replies.callback());
    dismissed.on_close(state);
    EXPECT_EQ(replies.got, (std::vector<MessageBoxReply>{c.enter, c.dismiss}));
  }
}

TEST(MessageBox, ClicksDisabledBoxesAndSingleReply) {
  AppState state;
  Replies replies;
  MessageBox box("Quit Quillon", "Quit Quillon?", MessageBoxButtons::YesNo, std::nullopt,
                 replies.callback());
  HeadlessFrames window;
  bool done = false;
  // show stands before the "or" so that the box is drawn in every frame; the other way round it
  // would be skipped once done is set. Keeping the old value matters because a click may take
  // several frames.
  const auto lower = ui_scene([&](Ui& ui) { done = box.show(ui, state) || done; }, false);
  window.press({Key::Enter});
  // The click finds the button although it is disabled, so the lack of a reply is due to the box
  // and not to a missed target.
  ASSERT_TRUE(window.click("Yes", lower));
  EXPECT_FALSE(done);  // a box below the topmost takes no input
  EXPECT_FALSE(window.probe().find("Yes")->enabled);
  ASSERT_TRUE(window.click("Yes", ui_scene([&](Ui& ui) { done = box.show(ui, state) || done; })));
  EXPECT_TRUE(done);
  box.on_close(state);  // the callback was taken out: never called twice
  EXPECT_EQ(replies.got, (std::vector<MessageBoxReply>{MessageBoxReply::Yes}));
}

TEST(MessageBox, ACallbackMayPushAnotherBox) {
  AppState state;
  gui_ask(state.dialogs, "First", "?", MessageBoxButtons::YesNo,
          [](AppState& app, MessageBoxReply) {
            gui_message_box(app.dialogs, "Second", "pushed from the reply");
          });
  auto* first = dynamic_cast<MessageBox*>(state.dialogs.back().get());
  ASSERT_NE(first, nullptr);
  // The callback grows the list that owns this box. The pointer stays good because the list holds
  // pointers to boxes, not the boxes themselves.
  first->answer(state, MessageBoxReply::No);
  // Answering does not take the first box off the list.
  ASSERT_EQ(state.dialogs.size(), 2u);
  auto* second = dynamic_cast<MessageBox*>(state.dialogs.back().get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->title(), "Second");
  EXPECT_EQ(second->icon(), MessageBoxIcon::Error);
  EXPECT_FALSE(second->has_reply());
  gui_message_box_plain(state.dialogs, "Note", "n");
  EXPECT_EQ(dynamic_cast<MessageBox*>(state.dialogs.back().get())->icon(), MessageBoxIcon::Info);
}

}  // namespace
}  // namespace quillon::gui
