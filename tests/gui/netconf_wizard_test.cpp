// The network setup assistant: the checks "Continue" runs, the page list as the data channel
// choice changes, what "Save" writes, the test's status read from its tab on a clock the test
// moves, and the window's buttons in headless frames.
#include "gui/network_wizard/netconf_wizard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/network_wizard/netconf_steps.hpp"
#include "gui/shell/headless_frames.hpp"

namespace quillon::gui::testing {
namespace {

using namespace std::chrono_literals;

TEST(NetconfWizard, ContinueChecksTheCurrentPageOnly) {
  const struct {
    std::size_t page;
    bool limit_ports;
    std::int64_t low, high, mode;
    std::string address, resolver;
    std::optional<std::string> message;
  } cases[] = {
      {3, true, 1024, 1033, 0, "", "", std::nullopt},
      {3, true, 1024, 1032, 0, "", "", "Allow a range of at least 10 ports."},
      {3, true, 1000, 2000, 0, "", "", "Ports must be between 1024 and 65535."},
      {3, true, 5000, 70000, 0, "", "", "Ports must be between 1024 and 65535."},
      {3, true, 6000, 5000, 0, "", "", "The lowest port can't be higher than the highest."},
      {3, false, 1, 2, 0, "", "", std::nullopt},  // any free port: the range is not checked
      {1, true, 1, 2, 0, "", "", std::nullopt},   // another page
      {4, false, 0, 0, 1, "  203.0.113.7 ", "", std::nullopt},
      {4, false, 0, 0, 1, "203.0.113.256", "", "Enter a valid IPv4 address."},
      {4, false, 0, 0, 1, "0203.000.113.7", "", "Enter a valid IPv4 address."},  // 16 bytes
      {4, false, 0, 0, 1, "203.0.113", "", "Enter a valid IPv4 address."},
      {4, false, 0, 0, 1, "203.0.113.7.", "", "Enter a valid IPv4 address."},
      {4, false, 0, 0, 1, "a.b.c.d", "", "Enter a valid IPv4 address."},
      {4, false, 0, 0, 2, "", "  ", "Enter the URL to look your address up from."},
      {4, false, 0, 0, 2, "", "https://ip.example.org/", std::nullopt},
      {4, false, 0, 0, 0, "nonsense", "", std::nullopt},
  };
  for (const auto& c : cases) {
    NetworkWizardState wizard;
    wizard.page = c.page;
    wizard.limit_ports = c.limit_ports;
    wizard.ports_low = c.low;
    wizard.ports_high = c.high;
    wizard.external_ip_mode = c.mode;
    wizard.external_ip = c.address;
    wizard.external_resolver = c.resolver;
    EXPECT_EQ(netconf_wizard_validate(wizard), c.message)
        << c.page << " " << c.low << "-" << c.high << " '" << c.address << "'";
  }
}

TEST(NetconfWizard, PagesFollowTheDataChannelChoice) {
  NetworkWizardState wizard;
  wizard.page = 1;
  wizard.passive = true;
  EXPECT_EQ(netconf_wizard_next_page(wizard), 2u);
  wizard.page = 2;
  EXPECT_EQ(netconf_wizard_next_page(wizard), 5u);
  EXPECT_EQ(netconf_step_text(wizard.page, wizard.passive), "Step 3 of 5");
  // Switching to active after visiting page 2: back on page 1, the next page is 3.
  wizard.page = 1;
  wizard.passive = false;
  EXPECT_EQ(netconf_wizard_next_page(wizard), 3u);
  wizard.page = 5;
  EXPECT_EQ(netconf_wizard_previous_page(wizard), 4u);
  EXPECT_EQ(netconf_wizard_next_page(wizard), 6u);
  wizard.page = 6;
  EXPECT_EQ(netconf_wizard_next_page(wizard), 6u);
}

// A tab of session 7 whose busy flag the test sets.
struct PollTab {
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  ConnectionTab tab(AppState& app) const {
    engine::EngineHandle handle;
    handle.session_id = 7;
    handle.busy = busy;
    return gui_tab_new(app.sessions.adopt(SessionOwner::Tab, std::move(handle)), "/");
  }
};

TEST(NetconfWizard, TheTestStatusIsReadFromItsTab) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 50s;
  AppState app;
  PollTab poll;
  NetworkWizardState wizard;
  wizard.status = NetconfTestStatus::Running;
  netconf_wizard_poll(wizard, app.workspace, t0);  // no test tab at all
  EXPECT_EQ(wizard.status, NetconfTestStatus::Unreachable);

  const auto running = [&] {
    NetworkWizardState w;
    w.status = NetconfTestStatus::Running;
    w.test_tab = 7;
    return w;
  };
  app.workspace.tabs.push_back(poll.tab(app));
  ConnectionTab& tab = app.workspace.tabs.back();

  wizard = running();
  tab.state = TabConnectionState::Connecting;
  netconf_wizard_poll(wizard, app.workspace, t0);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Running);
  tab.state = TabConnectionState::NotConnected;  // never signed in
  netconf_wizard_poll(wizard, app.workspace, t0);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Unreachable);

  // Signed in, listing under way, then idle: no listing once a whole second has passed.
  wizard = running();
  tab.state = TabConnectionState::Connected;
  *poll.busy = true;
  netconf_wizard_poll(wizard, app.workspace, t0);
  EXPECT_TRUE(wizard.signed_in);
  EXPECT_FALSE(wizard.idle_since);
  *poll.busy = false;
  netconf_wizard_poll(wizard, app.workspace, t0 + 10s);
  netconf_wizard_poll(wizard, app.workspace, t0 + 10s + 999ms);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Running);
  *poll.busy = true;  // busy again: the idle wait starts over
  netconf_wizard_poll(wizard, app.workspace, t0 + 10s + 999ms);
  *poll.busy = false;
  netconf_wizard_poll(wizard, app.workspace, t0 + 11s);
  netconf_wizard_poll(wizard, app.workspace, t0 + 11s + 999ms);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Running);
  netconf_wizard_poll(wizard, app.workspace, t0 + 12s);
  EXPECT_EQ(wizard.status, NetconfTestStatus::NoListing);

  wizard = running();
  netconf_wizard_poll(wizard, app.workspace, t0);  // signed in
  tab.state = TabConnectionState::NotConnected;
  netconf_wizard_poll(wizard, app.workspace, t0);
  EXPECT_EQ(wizard.status, NetconfTestStatus::NoListing);

  wizard = running();
  tab.remote_listing.emplace();
  netconf_wizard_poll(wizard, app.workspace, t0);
  EXPECT_EQ(wizard.status, NetconfTestStatus::Passed);
  netconf_wizard_poll(wizard, app.workspace, t0);  // only a running test is looked at
  EXPECT_EQ(wizard.status, NetconfTestStatus::Passed);
}

struct NetconfWizardWindow : AppFixture {};

TEST_F(NetconfWizardWindow, SaveWritesEveryChoiceAndOnlyThen) {
  write_complete({{OptionId::UsePasvMode, "1"},
                  {OptionId::AllowTransfermodeFallback, "1"},
                  {OptionId::PasvReplyFallbackMode, "2"},
                  {OptionId::LimitPortsLow, "6000"},
                  {OptionId::LimitPortsHigh, "6100"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  gui_open_network_wizard(*app->services.options, app->dialogs);
  auto* wizard = top_dialog_as<NetworkWizardDialog>(app->dialogs);
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(wizard->state().pasv_reply_fallback, 1);  // 2 shows as "Fall back to active"
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);

  ASSERT_TRUE(window.click("Continue", scene));  // page 0 -> 1
  EXPECT_EQ(wizard->state().page, 1u);
  ASSERT_TRUE(window.click("Active", scene));
  EXPECT_FALSE(wizard->state().passive);
  ASSERT_TRUE(window.click("Switch modes automatically when a transfer fails", scene));
  EXPECT_FALSE(wizard->state().fallback);
  ASSERT_TRUE(window.click("Continue", scene));
  EXPECT_EQ(wizard->state().page, 3u);
  ASSERT_TRUE(window.click("A fixed range", scene));
  wizard->state().ports_low = 1000;
  ASSERT_TRUE(window.click("Continue", scene));
  EXPECT_EQ(boxes(*app).back(),
            (std::pair<std::string, std::string>{"Network setup assistant",
                                                 "Ports must be between 1024 and 65535."}));
  app->dialogs.pop_back();
  EXPECT_EQ(wizard->state().page, 3u);
  wizard->state().ports_low = 50000;
  wizard->state().ports_high = 50020;
  ASSERT_TRUE(window.click("Continue", scene));
  EXPECT_EQ(wizard->state().page, 4u);
  ASSERT_TRUE(window.click("Fixed", scene));
  wizard->state().external_ip = " 198.51.100.4  ";
  ASSERT_TRUE(window.click("Continue", scene));
  ASSERT_TRUE(window.click("Continue", scene));  // the test never ran
  EXPECT_EQ(wizard->state().page, 6u);
  window.run(scene);
  EXPECT_NE(window.probe().find(
                "The test didn't pass. You can still save, or go back and change something."),
            nullptr);
  // Nothing is written before "Save".
  auto on_disk = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*on_disk));
  EXPECT_EQ(core::options_get_int(*on_disk, OptionId::UsePasvMode), 1);
  ASSERT_TRUE(window.click("Save", scene));
  EXPECT_TRUE(app->dialogs.empty());
  on_disk = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*on_disk));
  const std::pair<OptionId, std::string> saved[] = {
      {OptionId::UsePasvMode, "0"},           {OptionId::PasvReplyFallbackMode, "1"},
      {OptionId::LimitLocalPorts, "1"},       {OptionId::LimitPortsLow, "50000"},
      {OptionId::LimitPortsHigh, "50020"},    {OptionId::ExternalIpMode, "1"},
      {OptionId::ExternalIp, "198.51.100.4"}, {OptionId::AllowTransfermodeFallback, "0"}};
  for (const auto& [id, value] : saved) {
    EXPECT_EQ(core::options_get_string(*on_disk, id), value) << static_cast<int>(id);
  }
}

TEST_F(NetconfWizardWindow, BackCancelAndLeavingTheTestPage) {
  write_complete({{OptionId::UsePasvMode, "1"}, {OptionId::Timeout, "20"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  gui_open_network_wizard(*app->services.options, app->dialogs);
  auto* wizard = top_dialog_as<NetworkWizardDialog>(app->dialogs);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  window.run(scene);
  EXPECT_EQ(window.probe().find("Back"), nullptr);  // not on the first step
  // A running test whose tab is gone: only page 5 looks at it.
  wizard->state().page = 6;
  wizard->state().status = NetconfTestStatus::Running;
  wizard->state().test_tab = 999;
  window.run(scene, 3);
  EXPECT_EQ(wizard->state().status, NetconfTestStatus::Running);
  EXPECT_NE(window.probe().find(
                "The test didn't pass. You can still save, or go back and change something."),
            nullptr);
  ASSERT_TRUE(window.click("Back", scene));
  EXPECT_EQ(wizard->state().page, 5u);
  window.run(scene);
  EXPECT_EQ(wizard->state().status, NetconfTestStatus::Unreachable);

  // Nothing listens on the port: the test tab's connection fails.
  wizard->state().test_host = "127.0.0.1";
  wizard->state().test_port = closed_port;
  ASSERT_TRUE(window.click("Run test", scene));
  ASSERT_EQ(app->workspace.tabs.size(), 2u);
  EXPECT_EQ(app->workspace.active_tab, 0u);
  for (int i = 0; i < 300 && wizard->state().status == NetconfTestStatus::Running; ++i) {
    window.run(scene);
    std::this_thread::sleep_for(10ms);
  }
  window.run(scene);
  EXPECT_EQ(wizard->state().status, NetconfTestStatus::Unreachable);
  EXPECT_NE(window.probe().find("Couldn't reach the test server."), nullptr);
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(app->workspace.tabs.size(), 1u);  // the test tab went with it
}

}  // namespace
}  // namespace quillon::gui::testing
