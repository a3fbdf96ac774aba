// End to end through the window's own frames: a new SFTP site for the local sshd is made in
// the site manager (named, switched to SFTP in the picker, address, port and sign-in typed);
// "Connect" connects with what was typed and writes the site without the password, and a site
// saved first connects when the site manager is opened again; the server's listing reaches the
// tab.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_manager.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::gui {
namespace {

struct SiteManagerPeer : testing::AppFixture {
  // Makes the site in the open site manager as a user would.
  void make_site(HeadlessFrames& window, const FrameScene& scene, AppState& state,
                 std::uint16_t port) {
    ASSERT_TRUE(window.click("Add a site", scene));
    auto* prompt = top_dialog_as<TextPrompt>(state.dialogs);
    ASSERT_NE(prompt, nullptr);
    prompt->model().input = "Local sshd";
    window.run(scene, 2);
    ASSERT_TRUE(window.click("OK", scene));
    window.run(scene, 2);

    ASSERT_TRUE(window.click("FTP", scene, WidgetRole::Button));  // the picker
    window.run(scene, 2);
    window.type("sftp");
    window.run(scene, 2);
    ASSERT_TRUE(window.click("SFTP (over SSH)", scene, WidgetRole::MenuItem));
    window.run(scene);
    const auto type_into = [&](std::string_view field, const std::string& text) {
      ASSERT_TRUE(window.click(field, scene, WidgetRole::TextField)) << field;
      window.type(text);
      window.run(scene, 2);
    };
    type_into("host", "127.0.0.1");
    type_into("port", std::to_string(port));
    // The new site left FTP's anonymous sign-in behind: it signs in with a password, and
    // nothing is filled in for the user to type over.
    EXPECT_EQ(window.probe().find("Anonymous"), nullptr);
    ASSERT_NE(window.probe().find("Password"), nullptr);  // the method's drop-down
    ASSERT_NE(window.probe().find("user"), nullptr);
    ASSERT_TRUE(window.probe().find("user")->enabled);
    auto* manager = top_dialog_as<SiteManagerDialog>(state.dialogs);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(selected_site(manager->model())->credentials.user.empty());
    EXPECT_TRUE(selected_site(manager->model())->credentials.password.empty());
    type_into("user", test::kTestUser);
    type_into("Password:", test::kTestPassword);
    window.run(scene);
  }

  // Waits for the tab's listing of the server, trusting its host key.
  void expect_listing(HeadlessFrames& window, const FrameScene& scene, AppState& state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ConnectionTab& tab = state.active();
    while (std::chrono::steady_clock::now() < end &&
           !(tab.remote_listing && !tab.remote_listing->entries.empty())) {
      if (tab.pending_prompt &&
          std::holds_alternative<engine::HostKeyPrompt>(tab.pending_prompt->prompt)) {
        const auto request = tab.pending_prompt->request_id;
        tab.pending_prompt.reset();
        gui_send_prompt_reply(state.sessions, state.workspace,
                              PromptReplyRoute{tab.handle.id(), request},
                              engine::HostKeyAnswer{true, false});
      }
      window.run(scene);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string log;
    for (const auto& entry : tab.message_log) log += entry.text + "\n";
    for (const auto& dialog : state.dialogs) log += "dialog: " + dialog->title() + "\n";
    EXPECT_EQ(tab.state, TabConnectionState::Connected) << log;
    ASSERT_TRUE(tab.remote_listing) << log;
    EXPECT_FALSE(tab.remote_listing->entries.empty());
    ASSERT_TRUE(tab.site);
    EXPECT_EQ(tab.site->name, "Local sshd");
  }

  const core::Site* saved_site() {
    saved_ = storage::sites_load();
    const auto sites = storage::sites_flatten(saved_.trees.own_sites);
    return sites.empty() || sites.back()->name != "Local sshd" ? nullptr : sites.back();
  }

  storage::SitesLoadResult saved_;
};

TEST_F(SiteManagerPeer, ANewSftpSiteConnectsAndListsFromTheSiteManager) {
  QUILLON_REQUIRE_PEER(test::test_account_unavailable());
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  write_complete({{core::OptionId::SavePasswords, "1"}});
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_string(*state->services.options, core::OptionId::Timeout, "20");
  auto sshd = test::start_sshd();
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);

  gui_open_site_manager(state->documents, *state->services.options, state->dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_NO_FATAL_FAILURE(make_site(window, scene, *state, sshd->port()));
  ASSERT_TRUE(window.click("Connect", scene, WidgetRole::PrimaryButton));
  window.run(scene, 2);
  // A password was typed and "Keep passwords?" is not answered yet: it is asked first, and
  // nothing is written before the answer.
  ASSERT_NE(top_dialog_as<LockSetupWindow>(state->dialogs), nullptr);
  EXPECT_EQ(saved_site(), nullptr);
  ASSERT_TRUE(window.click("Never keep them", scene));
  ASSERT_TRUE(window.click("Done", scene));
  window.run(scene, 3);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(state->dialogs), nullptr);

  // The site was written without the password, and connects with the one typed.
  const core::Site* site = saved_site();
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->server.protocol, core::kProtocolSftp);
  EXPECT_EQ(site->server.port, sshd->port());
  EXPECT_TRUE(site->credentials.password.empty());
  EXPECT_EQ(site->credentials.logon_type, core::LogonType::Ask);
  expect_listing(window, scene, *state);
}

// "Save" writes the site with its password once "Keep passwords?" is answered and closes the
// window; opened again on that site, "Connect" signs in with it.
TEST_F(SiteManagerPeer, ASiteSavedFirstConnectsWhenTheSiteManagerOpensAgain) {
  QUILLON_REQUIRE_PEER(test::test_account_unavailable());
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  write_complete({{core::OptionId::SavePasswords, "1"}});
  auto state = start();
  ASSERT_TRUE(state);
  core::options_set_string(*state->services.options, core::OptionId::Timeout, "20");
  auto sshd = test::start_sshd();
  HeadlessFrames window;
  const FrameScene scene = app_scene(*state);

  gui_open_site_manager(state->documents, *state->services.options, state->dialogs, std::nullopt);
  window.run(scene, 2);
  ASSERT_NO_FATAL_FAILURE(make_site(window, scene, *state, sshd->port()));
  ASSERT_TRUE(window.click("Save", scene, WidgetRole::Button));
  window.run(scene, 2);
  ASSERT_NE(top_dialog_as<LockSetupWindow>(state->dialogs), nullptr);
  ASSERT_TRUE(window.click("Keep them", scene));
  ASSERT_TRUE(window.click("Done", scene));
  window.run(scene, 3);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(state->dialogs), nullptr);
  const core::Site* site = saved_site();
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->credentials.password, test::kTestPassword);
  EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);

  gui_open_site_manager(state->documents, *state->services.options, state->dialogs, std::nullopt);
  window.run(scene, 2);
  auto* manager = top_dialog_as<SiteManagerDialog>(state->dialogs);
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(selected_site(manager->model()), nullptr);  // the site saved last
  EXPECT_EQ(selected_site(manager->model())->name, "Local sshd");
  ASSERT_TRUE(window.click("Connect", scene, WidgetRole::PrimaryButton));
  window.run(scene, 2);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(state->dialogs), nullptr);
  expect_listing(window, scene, *state);
}

}  // namespace
}  // namespace quillon::gui
