// The main window's frame in headless frames: panels, dialogs, keys and the text prompt.
#include "gui/shell/frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unordered_map>

#include "app_fixture.hpp"
#include "gui/dialogs/dialog_stack.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/panels.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;
using testing::AppFixture;
using testing::boxes;

// A dialog that counts its dismissals and can open another dialog from `show`.
class Probe final : public AppDialog {
 public:
  // `closed` is borrowed, not owned, and a child opened from `show` gets the same pointer, so one
  // counter adds up the dismissals of a whole family of probes. It has to be alive whenever
  // `on_close` can run.
  Probe(std::string title, int* closed, bool open_child = false)
      : title_(std::move(title)), closed_(closed), open_child_(open_child) {}
  std::string title() const override { return title_; }
  // Smaller than the 640 by 420 that a dialog gets at least, so a test that measures a Probe
  // window sees the minimum and not this size.
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair<float, float>{400, 300};
  }
  // Returning true means the dialog has finished. The flag is cleared before the push, so a parent
  // opens one child however many frames it is drawn, and the child, built with the default
  // `open_child`, opens none.
  bool show(Ui& ui, AppState& state) override {
    ui.text(title_);
    if (open_child_) {
      open_child_ = false;
      gui_push_dialog(state.dialogs, std::make_unique<Probe>(title_ + " child", closed_));
    }
    return ui.button("Done");
  }
  // Runs for a dismissal by Escape or the close control but not after "Done", which is how the
  // tests tell the two ways of leaving apart.
  void on_close(AppState&) override { ++*closed_; }

 private:
  std::string title_;
  int* closed_;
  bool open_child_;
};

using FrameTest = AppFixture;

TEST(PanelLayout, ResizablePanelsKeepTheirMinimumAndTheCentralAreaTakesTheRest) {
  struct Case {
    float window_height;
    float log_height, queue_height;
    float want_log, want_queue;
  };
  // Bars: menu 30, toolbar 36, status 26 (92 in all); margins 6 per panel.
  const std::vector<Case> cases = {
      {820, 120, 160, 120, 160},   // room for both as stored
      {820, 900, 900, 80, 422},    // the log's limit is below 80; the queue takes what is left
      {820, 10, 10, 80, 80},       // never below 80
      {1200, 500, 500, 388, 494},  // each is cut to what is left less 220
  };
  // The wanted heights can be worked out by hand. At 1200 the bars leave 1108: the log gets 1108 -
  // 500 - 220 = 388, then the queue 1108 - 388 - 6 - 220 = 494. At 820 they leave 728: with 900
  // stored for the queue the log's limit is negative, so it gets 80, and the queue 728 - 80 - 6 -
  // 220 = 422.
  for (const Case& c : cases) {
    PanelLayoutInput in;
    in.window = Vec2{1280, c.window_height};
    in.menu_bar = 30;
    in.toolbar = 36;
    in.status_bar = 26;
    in.log_panel = true;
    in.queue_panel = true;
    in.queue_on = true;
    in.log_height = c.log_height;
    in.queue_height = c.queue_height;
    const PanelLayout out = frame_panel_layout(in);
    EXPECT_FLOAT_EQ(out.log_height, c.want_log) << c.window_height << " " << c.log_height;
    EXPECT_FLOAT_EQ(out.queue_height, c.want_queue) << c.window_height << " " << c.queue_height;
    EXPECT_FLOAT_EQ(out.message_log->height(), out.log_height);
    // The queue panel hangs from the bottom: in the first case its top is at 820 - 26 - 6 - 160 =
    // 628. The central area is measured from the top, where 66 is the menu bar plus the toolbar:
    // 66 + 6 + 120 = 192.
    EXPECT_FLOAT_EQ(out.queue_panel->min.y, c.window_height - 26 - 6 - out.queue_height);
    EXPECT_FLOAT_EQ(out.central.min.y, 66 + 6 + out.log_height);
    EXPECT_GE(out.central.height(), 0);
  }
}

TEST(PanelLayout, QueuePanelContentFollowsTheLogOptions) {
  using C = QueuePanelContent;
  // Read the arguments as log shown, log position, queue shown. Position 2 makes the log a tab, 1
  // puts it beside the queue, and 0 gives it a panel elsewhere, so the queue is alone here.
  // Without a queue, positions 1 and 2 leave the log by itself.
  EXPECT_EQ(queue_panel_content(true, 2, true), C::QueueWithLogTab);
  EXPECT_EQ(queue_panel_content(true, 2, false), C::LogOnly);
  EXPECT_EQ(queue_panel_content(true, 1, true), C::SideBySide);
  EXPECT_EQ(queue_panel_content(true, 1, false), C::LogOnly);
  EXPECT_EQ(queue_panel_content(true, 0, true), C::QueueOnly);
  EXPECT_EQ(queue_panel_content(false, 2, true), C::QueueOnly);
  // The drag is added as a share of the width and the sum is kept within 0.1 to 0.9: 0.5 +
  // 600/1000 = 1.1 is cut to 0.9, -0.1 is raised to 0.1, and 0.5 + 100/1000 = 0.6 stays.
  EXPECT_FLOAT_EQ(pane_split_after_drag(0.5f, 1000, 600), 0.9f);
  EXPECT_FLOAT_EQ(pane_split_after_drag(0.5f, 1000, -600), 0.1f);
  EXPECT_FLOAT_EQ(pane_split_after_drag(0.5f, 1000, 100), 0.6f);
}

TEST(TextPromptModel, CancelEndsOkIsValidated) {
  TextPromptModel model{"Rename", "New name:", "", std::nullopt, false};
  const TextPromptValidator refuse_empty = [](const std::string& text) {
    return text.empty() ? std::optional<std::string>("Please enter a name.") : std::nullopt;
  };
  EXPECT_EQ(text_prompt_update(model, TextPromptEvent::None, refuse_empty),
            TextPromptOutcome::Open);
  // A refused Ok is not an end: the outcome stays Open and the validator's text lands in
  // `model.error`, where the dialog can show it.
  EXPECT_EQ(text_prompt_update(model, TextPromptEvent::Ok, refuse_empty), TextPromptOutcome::Open);
  EXPECT_EQ(model.error, "Please enter a name.");
  model.input = " ";  // passed as typed: trimming is the validator's business
  EXPECT_EQ(text_prompt_update(model, TextPromptEvent::Ok, refuse_empty),
            TextPromptOutcome::Accepted);
  EXPECT_EQ(text_prompt_update(model, TextPromptEvent::Cancel, refuse_empty),
            TextPromptOutcome::Cancelled);
  // A null validator means there is no check, so Ok accepts whatever the model holds.
  EXPECT_EQ(text_prompt_update(model, TextPromptEvent::Ok, nullptr), TextPromptOutcome::Accepted);
}

TEST(DialogChrome, SizesAndMinimumWidth) {
  // Both sides are raised to 640 by 420. The upper limit is the window less 40 across and 100
  // down, 1240 by 720 here. In a 600 by 400 window that limit would be 560 by 300, below the
  // minimum; the minimum wins, even though the dialog is then larger than the window.
  EXPECT_EQ(dialog_initial_size(std::pair<float, float>{400, 300}, {1280, 820}), (Vec2{640, 420}));
  EXPECT_EQ(dialog_initial_size(std::pair<float, float>{2000, 2000}, {1280, 820}),
            (Vec2{1240, 720}));
  EXPECT_EQ(dialog_initial_size(std::pair<float, float>{2000, 2000}, {600, 400}), (Vec2{640, 420}));
  EXPECT_EQ(dialog_initial_size(std::nullopt, {1280, 820}).x, 560);
  EXPECT_FLOAT_EQ(dialog_min_content_width("Rename"), 85);
}

TEST_F(FrameTest, PanelsFollowTheOptionsAndTheLogHandleResizes) {
  auto state = start();
  ASSERT_TRUE(state);
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.run(frame, 2);
  // Defaults: the log is a tab of the queue panel; no panel of its own.
  EXPECT_NE(window.probe().find("queue_panel", WidgetRole::Panel), nullptr);
  EXPECT_EQ(window.probe().find("message_log", WidgetRole::Panel), nullptr);
  EXPECT_NE(window.probe().find("toolbar", WidgetRole::Panel), nullptr);
  // Copied by value, so the numbers stay usable after later frames have been drawn.
  const Rect queue = window.probe().find("queue_panel", WidgetRole::Panel)->rect;
  EXPECT_FLOAT_EQ(queue.height(), 160);
  EXPECT_FLOAT_EQ(queue.min.x, 10);

  // Position 0 moves the log out of the queue panel into its own. The options are changed in the
  // running program, and the next frames have to follow them without a restart.
  core::options_set_int(*state->services.options, OptionId::MessagelogPosition, 0);
  core::options_set_int(*state->services.options, OptionId::ShowQueue, 0);
  core::options_set_int(*state->services.options, OptionId::ShowQuickconnectBar, 0);
  window.run(frame, 2);
  EXPECT_EQ(window.probe().find("queue_panel", WidgetRole::Panel), nullptr);
  EXPECT_EQ(window.probe().find("toolbar", WidgetRole::Panel), nullptr);
  const Rect log = window.probe().find("message_log", WidgetRole::Panel)->rect;
  EXPECT_FLOAT_EQ(log.height(), 120);

  // Dragging the log's lower edge 50 points down makes it 50 points taller; far up stops at 80.
  window.drag(Vec2{600, log.max.y}, Vec2{600, log.max.y + 50}, frame);
  EXPECT_FLOAT_EQ(state->documents.layout.log_height, 170);
  // The edge now lies 50 points below the stored rectangle, so the second drag has to start there
  // to catch the handle.
  window.drag(Vec2{600, log.max.y + 50}, Vec2{600, 0}, frame);
  EXPECT_FLOAT_EQ(state->documents.layout.log_height, 80);

  // The local pane first with half the width (1260 inside the margins), the 8-point divider,
  // the remote pane with the rest.
  const Rect local = window.probe().find("local_pane", WidgetRole::Panel)->rect;
  const Rect remote = window.probe().find("remote_pane", WidgetRole::Panel)->rect;
  // The numbers join up: 10 + 630 = 640 is where the divider starts, 640 + 8 = 648 is where the
  // remote pane starts, and 1280 - 10 = 1270 is where it ends.
  EXPECT_FLOAT_EQ(local.min.x, 10);
  EXPECT_FLOAT_EQ(local.width(), 630);
  EXPECT_FLOAT_EQ(remote.min.x, 648);
  EXPECT_FLOAT_EQ(remote.max.x, 1270);
  // x = 644 is the middle of the divider, which spans 640 to 648. The target lies outside the
  // window, so the split stops at its upper limit.
  window.drag(Vec2{644, 400}, Vec2{2000, 400}, frame);
  EXPECT_FLOAT_EQ(state->documents.layout.pane_split, 0.9f);
  // Swapped and stacked, the remote pane comes first and lies above the local one, so its lower
  // edge is compared with the other's upper edge.
  core::options_set_int(*state->services.options, OptionId::FilePaneSwap, 1);
  core::options_set_int(*state->services.options, OptionId::FilePaneLayout, 1);
  window.run(frame);
  const Rect top = window.probe().find("remote_pane", WidgetRole::Panel)->rect;
  EXPECT_LT(top.max.y, window.probe().find("local_pane", WidgetRole::Panel)->rect.min.y);
}

TEST_F(FrameTest, EscapeClosesOnlyTheTopmostDialog) {
  auto state = start();
  ASSERT_TRUE(state);
  int closed = 0;
  // Both probes share one counter, so `closed` gives the total and the title of the remaining
  // dialog tells which one went.
  gui_push_dialog(state->dialogs, std::make_unique<Probe>("Lower", &closed));
  gui_push_dialog(state->dialogs, std::make_unique<Probe>("Upper", &closed));
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.run(frame, 2);
  // The lower one is drawn, disabled, with its close control; it opens at 640 by 420.
  EXPECT_FALSE(window.probe().find("Lower")->enabled);
  EXPECT_TRUE(window.probe().find("Upper")->enabled);
  EXPECT_EQ(window.probe().count(WidgetRole::CloseControl), 2u);
  EXPECT_FLOAT_EQ(window.probe().find("Lower", WidgetRole::Window)->rect.width(), 640);
  EXPECT_FLOAT_EQ(window.probe().find("Lower", WidgetRole::Window)->rect.height(), 420);
  // Shortcuts are off while a dialog is open: Ctrl+T opens no tab.
  window.press({Key::T, true});
  window.press({Key::Escape});
  window.run(frame);
  // One tab is what the program started with, so Ctrl+T did nothing. The single Escape took away
  // one dialog, not both.
  EXPECT_EQ(state->workspace.tabs.size(), 1u);
  ASSERT_EQ(state->dialogs.size(), 1u);
  EXPECT_EQ(state->dialogs[0]->title(), "Lower");
  EXPECT_EQ(closed, 1);
  // A finished dialog is dropped without on_close; the close control dismisses.
  ASSERT_TRUE(window.click("Done", frame));
  EXPECT_TRUE(state->dialogs.empty());
  EXPECT_EQ(closed, 1);
  gui_push_dialog(state->dialogs, std::make_unique<Probe>("Third", &closed));
  window.run(frame);
  // The role narrows the search to the close control of the window. It counts as a dismissal, so
  // the counter goes from 1 to 2, while "Done" left it at 1.
  ASSERT_TRUE(window.click("Close", frame, WidgetRole::CloseControl));
  EXPECT_TRUE(state->dialogs.empty());
  EXPECT_EQ(closed, 2);
}

// A mesh the frame slipped into the draw data just before a window's own list.
struct CastShadow {
  // Points at a window owned by the ImGui context, so a CastShadow is only good while that context
  // and window exist.
  const ImGuiWindow* window;
  // The starting values are inside out, and the alphas lie outside 0 to 255, so the first vertex
  // replaces them all. A mesh without vertices would keep them and miss the expected numbers.
  ImVec2 min{FLT_MAX, FLT_MAX};
  ImVec2 max{-FLT_MAX, -FLT_MAX};
  int peak_alpha = -1;
  int least_alpha = 256;
  bool black = true;
};

// Reads the draw data of the last rendered frame in the current ImGui context, so the right
// context must be current and a frame must have been run.
std::vector<CastShadow> cast_shadows() {
  const ImDrawData& data = *ImGui::GetDrawData();
  // Maps each draw list back to its window. Windows that are inactive or hidden are left out,
  // since they are not part of this frame.
  std::unordered_map<const ImDrawList*, const ImGuiWindow*> owners;
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && !w->Hidden) owners.emplace(w->DrawList, w);
  }
  // A list is foreign when no visible window owns it and it is neither ImGui's background nor its
  // foreground list, which belong to no window either.
  const auto foreign = [&](const ImDrawList* list) {
    return !owners.contains(list) && list != ImGui::GetBackgroundDrawList() &&
           list != ImGui::GetForegroundDrawList();
  };
  std::vector<CastShadow> found;
  // Lists are drawn in order, so a shadow must come directly before the window it lies under. The
  // loop looks at neighbouring pairs and therefore starts at 1.
  for (int i = 1; i < data.CmdListsCount; ++i) {
    const ImDrawList* list = data.CmdLists[i - 1];
    if (!foreign(list) || !owners.contains(data.CmdLists[i])) continue;
    CastShadow shadow{owners.at(data.CmdLists[i])};
    for (const ImDrawVert& v : list->VtxBuffer) {
      shadow.min = ImVec2(std::min(shadow.min.x, v.pos.x), std::min(shadow.min.y, v.pos.y));
      shadow.max = ImVec2(std::max(shadow.max.x, v.pos.x), std::max(shadow.max.y, v.pos.y));
      // Shifting leaves the alpha byte alone: with alpha in the top byte, 0x8C000000 gives 140.
      // The test for black masks that byte out and wants the colour bits to be zero.
      const int alpha = static_cast<int>(v.col >> IM_COL32_A_SHIFT);
      shadow.peak_alpha = std::max(shadow.peak_alpha, alpha);
      shadow.least_alpha = std::min(shadow.least_alpha, alpha);
      shadow.black = shadow.black && (v.col & ~IM_COL32_A_MASK) == 0;
    }
    found.push_back(shadow);
  }
  return found;
}

// A dialog casts the window shadow and an open menu the popup shadow, each reaching half the
// blur beyond the window moved by the offset, in the theme's alpha and at the zoom; the fixed
// panels of the main window cast none.
TEST_F(FrameTest, DialogsAndMenusCastTheShadowsOfTheTheme) {
  // `scale` is the text stored in the option and `zoom` the factor expected from it: "125" is
  // drawn at 1 and "250" at 2. The alphas depend on the theme and not on the zoom.
  struct Case {
    const char* theme;
    const char* scale;
    float zoom;
    int window_alpha, popup_alpha;
  };
  const std::vector<Case> cases = {
      {"dark", "125", 1, 140, 110},
      {"light", "125", 1, 38, 30},
      {"dark", "250", 2, 140, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " at " + c.scale);
    auto state = start();
    ASSERT_TRUE(state);
    core::options_set_string(*state->services.options, OptionId::Theme, c.theme);
    core::options_set_string(*state->services.options, OptionId::IconScale, c.scale);
    int closed = 0;
    gui_push_dialog(state->dialogs, std::make_unique<Probe>("Shadowed", &closed));
    // The window grows with the zoom, to 2560 by 1640 at 2, so the layout has the same room in
    // each case.
    HeadlessFrames window({1280 * c.zoom, 820 * c.zoom});
    // The context has to be current before the appearance is applied, and it is also the one that
    // cast_shadows() reads later.
    window.gui().make_current();
    gui_apply_appearance(*state->services.options);
    const FrameScene frame = app_scene(*state);
    window.run(frame, 2);
    // Opening a menu above the dialog puts both kinds of shadow into one frame. Exactly two meshes
    // are then expected, which shows that the fixed panels add none.
    ASSERT_TRUE(window.click("Places", frame, WidgetRole::MenuItem));
    window.run(frame);

    const std::vector<CastShadow> shadows = cast_shadows();
    ASSERT_EQ(shadows.size(), 2u);
    int dialogs = 0;
    int popups = 0;
    for (const CastShadow& s : shadows) {
      const bool popup = (s.window->Flags & ImGuiWindowFlags_Popup) != 0;
      (popup ? popups : dialogs) += 1;
      if (!popup) {
        EXPECT_NE(std::string_view(s.window->Name).find("Shadowed"), std::string::npos);
      }
      // At zoom 1 a dialog's shadow starts 10 - 16 = -6, so 6 points above the window, and ends 10
      // + 16 = 26 points below it, with 16 on either side. At zoom 2 these become 12, 52 and 32.
      const float offset = (popup ? 4.0f : 10.0f) * c.zoom;
      const float half_blur = (popup ? 7.0f : 16.0f) * c.zoom;
      const ImVec2 top_left = s.window->Pos;
      const ImVec2 bottom_right(top_left.x + s.window->Size.x, top_left.y + s.window->Size.y);
      EXPECT_NEAR(s.min.x, top_left.x - half_blur, 0.01f);
      EXPECT_NEAR(s.max.x, bottom_right.x + half_blur, 0.01f);
      EXPECT_NEAR(s.min.y, top_left.y + offset - half_blur, 0.01f);
      EXPECT_NEAR(s.max.y, bottom_right.y + offset + half_blur, 0.01f);
      EXPECT_EQ(s.peak_alpha, popup ? c.popup_alpha : c.window_alpha);
      // Zero at the weakest vertex means that the shadow fades out completely instead of ending in
      // a hard edge.
      EXPECT_EQ(s.least_alpha, 0);
      EXPECT_TRUE(s.black);
    }
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(popups, 1);
  }
}

TEST_F(FrameTest, ADialogOpenedByAnotherIsOnTopFromTheNextFrame) {
  auto state = start();
  ASSERT_TRUE(state);
  int closed = 0;
  gui_push_dialog(state->dialogs, std::make_unique<Probe>("Parent", &closed, true));
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  // One frame only: the child is pushed while the parent is being drawn, so it is on the stack at
  // once but gets its window in the next frame, where the parent becomes disabled.
  window.run(frame);
  ASSERT_EQ(state->dialogs.size(), 2u);
  EXPECT_EQ(state->dialogs.back()->title(), "Parent child");
  EXPECT_EQ(window.probe().find("Parent child"), nullptr);  // not drawn in that frame
  window.run(frame);
  EXPECT_TRUE(window.probe().find("Parent child", WidgetRole::Window)->enabled);
  EXPECT_FALSE(window.probe().find("Parent", WidgetRole::Window)->enabled);
}

TEST_F(FrameTest, EnterGivesTheMessageBoxDefaultAndTheFrameAsksForRepaints) {
  auto state = start();
  ASSERT_TRUE(state);
  std::vector<MessageBoxReply> replies;
  gui_ask(state->dialogs, "Question", "Line one\nline two", MessageBoxButtons::YesNo,
          [&](AppState&, MessageBoxReply reply) { replies.push_back(reply); });
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.run(frame, 2);
  // With a dialog open a repaint is asked for within 100 ms; once it is gone and another frame has
  // run, the interval goes back to 1000 ms.
  EXPECT_EQ(window.requests().repaint_within, std::chrono::milliseconds(100));
  // For a yes-or-no question "No" is the primary button, so a hasty Enter declines. It stands to
  // the right of "Yes".
  EXPECT_EQ(window.probe().find("No")->role, WidgetRole::PrimaryButton);
  EXPECT_EQ(window.probe().find("Yes")->role, WidgetRole::Button);
  EXPECT_LT(window.probe().find("Yes")->rect.max.x, window.probe().find("No")->rect.min.x);
  window.press({Key::Enter});
  window.run(frame);
  EXPECT_EQ(replies, (std::vector<MessageBoxReply>{MessageBoxReply::No}));
  EXPECT_TRUE(state->dialogs.empty());
  window.run(frame);
  EXPECT_EQ(window.requests().repaint_within, std::chrono::milliseconds(1000));

  gui_message_box(state->dialogs, "Error", "It failed.");
  window.run(frame, 2);
  EXPECT_NE(window.probe().find("icon", WidgetRole::Icon), nullptr);
  ASSERT_TRUE(window.click("OK", frame));
  EXPECT_TRUE(state->dialogs.empty());
}

TEST_F(FrameTest, TextPromptValidatesSubmitsOnceAndCancels) {
  auto state = start();
  ASSERT_TRUE(state);
  std::vector<std::string> names;
  auto prompt = text_prompt_new("Rename", "New name:", "",
                                [&](AppState&, std::string text) { names.push_back(text); });
  prompt->set_validator([](const std::string& text) -> std::optional<std::string> {
    if (text.empty()) return std::string("Please enter a name.");
    return std::nullopt;
  });
  // Ownership moves to the dialog stack in the next line, so this pointer is valid only until the
  // prompt closes. It is last used before the Enter that submits.
  TextPrompt* raw = prompt.get();
  gui_push_dialog(state->dialogs, std::move(prompt));
  HeadlessFrames window;
  const FrameScene frame = app_scene(*state);
  window.run(frame, 2);
  // The field has the focus from the first frame: typing goes there.
  EXPECT_TRUE(window.probe().find("input", WidgetRole::TextField)->selected);
  ASSERT_TRUE(window.click("OK", frame));
  ASSERT_EQ(state->dialogs.size(), 1u);
  EXPECT_EQ(raw->model().error, "Please enter a name.");
  // The error is set by the click, so one more frame is run before looking for its text.
  window.run(frame);
  EXPECT_NE(window.probe().find("Please enter a name."), nullptr);

  ASSERT_TRUE(window.click("input", frame, WidgetRole::TextField));
  window.type("new.txt");
  window.run(frame);
  EXPECT_EQ(raw->model().input, "new.txt");
  window.run(frame);
  window.press({Key::Enter});
  // A second frame after Enter would reveal a prompt that submitted again, as `names` would then
  // hold the text twice.
  window.run(frame, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(state->dialogs.empty());

  gui_push_dialog(state->dialogs,
                  text_prompt_new("Rename", "New name:", "x",
                                  [&](AppState&, std::string text) { names.push_back(text); }));
  window.run(frame);
  ASSERT_TRUE(window.click("Cancel", frame));
  EXPECT_TRUE(state->dialogs.empty());
  // Still only the name from the first prompt: Cancel did not hand over the "x" that was filled
  // in.
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace quillon::gui
