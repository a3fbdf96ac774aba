// The network setup assistant's test against a local vsftpd that accepts anonymous sign-in,
// with the test server's address and port given to the assistant: passive and active data
// channels pass where the server allows them; a mode the server refuses signs in but never
// lists. The server speaks plain FTP, so the test tab's question about signing in without
// encryption is answered as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/network_wizard/netconf_wizard.hpp"
#include "gui/shell/headless_frames.hpp"
#include "support/ftp_peers.hpp"
#include "support/test_account.hpp"

namespace quillon::gui::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  bool server_passive;
  bool server_active;
  bool wizard_passive;
  NetconfTestStatus expected;
};

struct NetconfWizardPeer : AppFixture, ::testing::WithParamInterface<Case> {};

TEST_P(NetconfWizardPeer, RunTestAgainstVsftpd) {
  const Case& c = GetParam();
  const test::FtpPeerOptions peer_options{.passive = c.server_passive, .active = c.server_active};
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd, peer_options));
  test::FtpPeer ftp = test::start_vsftpd(peer_options);
  write_complete({{OptionId::UsePasvMode, c.wizard_passive ? "0" : "1"},
                  {OptionId::AllowTransfermodeFallback, "0"},
                  {OptionId::Timeout, "20"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  gui_open_network_wizard(*app->services.options, app->dialogs);
  auto* wizard = top_dialog_as<NetworkWizardDialog>(app->dialogs);
  ASSERT_NE(wizard, nullptr);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  ASSERT_TRUE(window.click("Continue", scene));
  // The choice on page 1 is what the test uses, not the saved option.
  ASSERT_TRUE(window.click(c.wizard_passive ? "Passive" : "Active", scene));
  ASSERT_EQ(wizard->state().passive, c.wizard_passive);
  wizard->state().page = 5;
  wizard->state().test_host = ftp.host();
  wizard->state().test_port = ftp.port();
  ASSERT_TRUE(window.click("Run test", scene));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (wizard->state().status == NetconfTestStatus::Running &&
         std::chrono::steady_clock::now() < give_up) {
    window.run(scene);
    // The server offers no TLS: the test tab asks before it signs in without it.
    if (app->dialogs.back().get() != wizard) (void)window.click("Connect anyway", scene);
    std::this_thread::sleep_for(5ms);
  }
  window.run(scene);
  std::string log;
  for (const ConnectionTab& tab : app->workspace.tabs) {
    for (const LogEntry& line : tab.message_log) log += line.text + "\n";
  }
  EXPECT_EQ(wizard->state().status, c.expected) << log;
  EXPECT_NE(window.probe().find(netconf_test_status_text(c.expected)), nullptr);
  // The test tab's log is shown on the page.
  EXPECT_NE(log.find("anonymous"), std::string::npos) << log;
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_EQ(app->workspace.tabs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    DataChannels, NetconfWizardPeer,
    ::testing::Values(Case{"passive", true, true, true, NetconfTestStatus::Passed},
                      Case{"active", true, true, false, NetconfTestStatus::Passed},
                      Case{"passive_refused", false, true, true, NetconfTestStatus::NoListing},
                      Case{"active_refused", true, false, false, NetconfTestStatus::NoListing}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillon::gui::testing
