// The "Bandwidth cap" dialog: its values from and to the options, dimmed rates while the cap
// is off, Apply and Cancel.
#include "gui/transfers/speed_limits.hpp"

#include <gtest/gtest.h>

#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

struct SpeedLimitsTest : ::testing::Test {
  AppState app;
  void SetUp() override { app.services.options = core::options_store_new(); }
  std::string get(OptionId id) { return core::options_get_string(*app.services.options, id); }
};

TEST_F(SpeedLimitsTest, ApplyWritesClampedValuesAndKeepsLockedOnes) {
  // Neither direction is capped until the user gives it a rate.
  EXPECT_EQ(speed_limit_state_from_options(*app.services.options),
            (SpeedLimitDialogState{0, 0, 0, false}));
  struct Case {
    SpeedLimitDialogState state;
    std::string enabled, inbound, outbound, burst;
  };
  const std::vector<Case> cases = {
      {{0, 250, 1, true}, "1", "0", "250", "1"},  // 0: downloads uncapped, uploads capped
      {{1000000000, -5, 7, false}, "0", "999999999", "0", "2"},
  };
  for (const Case& c : cases) {
    speed_limit_apply(c.state, *app.services.options);
    EXPECT_EQ(get(OptionId::EnableSpeedLimits), c.enabled);
    EXPECT_EQ(get(OptionId::SpeedlimitInbound), c.inbound);
    EXPECT_EQ(get(OptionId::SpeedlimitOutbound), c.outbound);
    EXPECT_EQ(get(OptionId::SpeedlimitBurstTolerance), c.burst);
  }
  core::options_set_locked(*app.services.options, OptionId::SpeedlimitOutbound, "42");
  speed_limit_apply({7, 8, 0, true}, *app.services.options);
  EXPECT_EQ(get(OptionId::SpeedlimitInbound), "7");
  EXPECT_EQ(get(OptionId::SpeedlimitOutbound), "42");
  EXPECT_EQ(speed_limit_state_from_options(*app.services.options).outbound, 42);
}

TEST_F(SpeedLimitsTest, RatesAreDimmedUntilTheCapIsTickedAndCancelWritesNothing) {
  core::options_set_string(*app.services.options, OptionId::SpeedlimitInbound, "300");
  gui_open_speed_limits(*app.services.options, app.dialogs);
  ASSERT_EQ(app.dialogs.size(), 1u);
  auto* dialog = dynamic_cast<SpeedLimitDialog*>(app.dialogs.back().get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "Bandwidth cap");
  HeadlessFrames window;
  bool done = false;
  const auto scene = ui_scene([&](Ui& ui) { done = dialog->show(ui, app) || done; });
  window.run(scene);
  EXPECT_FALSE(window.probe().find("Download")->enabled);
  EXPECT_FALSE(window.probe().find("Relaxed")->enabled);
  ASSERT_TRUE(window.click("Cap how fast Quillon transfers", scene));
  window.run(scene);
  EXPECT_TRUE(window.probe().find("Download")->enabled);
  ASSERT_TRUE(window.click("Loose", scene));
  EXPECT_EQ(dialog->state().burst, 2);
  EXPECT_EQ(dialog->state().inbound, 300);
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(get(OptionId::EnableSpeedLimits), "0");
  EXPECT_EQ(get(OptionId::SpeedlimitBurstTolerance), "0");

  // Dismissing by the close control writes nothing either; Apply writes all four.
  gui_open_speed_limits(*app.services.options, app.dialogs);
  dialog = dynamic_cast<SpeedLimitDialog*>(app.dialogs.back().get());
  dialog->state().enabled = true;
  dialog->on_close(app);
  EXPECT_EQ(get(OptionId::EnableSpeedLimits), "0");
  done = false;
  dialog->state().outbound = 0;
  ASSERT_TRUE(window.click("Apply", scene));
  EXPECT_TRUE(done);
  EXPECT_EQ(get(OptionId::EnableSpeedLimits), "1");
  EXPECT_EQ(get(OptionId::SpeedlimitOutbound), "0");
  EXPECT_EQ(get(OptionId::SpeedlimitInbound), "300");
}

}  // namespace
}  // namespace quillon::gui
