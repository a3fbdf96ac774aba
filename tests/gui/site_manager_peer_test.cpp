// End to end through the window's own frames: a new SFTP site for the local sshd is made in
// the site manager (named, switched to SFTP in the picker, address, port and sign-in typed),
// "Connect" saves it and connects, and the server's listing reaches the tab.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_manager.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::gui {
namespace {

using SiteManagerPeer = testing::AppFixture;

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
  ASSERT_TRUE(window.click("Add a site", scene));
  auto* prompt = top_dialog_as<TextPrompt>(state->dialogs);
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
  type_into("port", std::to_string(sshd->port()));
  // The new site left FTP's anonymous sign-in behind: it signs in with a password, and nothing
  // is filled in for the user to type over.
  EXPECT_EQ(window.probe().find("Anonymous"), nullptr);
  ASSERT_NE(window.probe().find("Password"), nullptr);  // the method's drop-down
  ASSERT_NE(window.probe().find("user"), nullptr);
  ASSERT_TRUE(window.probe().find("user")->enabled);
  auto* manager = top_dialog_as<SiteManagerDialog>(state->dialogs);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(selected_site(manager->model())->credentials.user.empty());
  EXPECT_TRUE(selected_site(manager->model())->credentials.password.empty());
  type_into("user", test::kTestUser);
  type_into("Password:", test::kTestPassword);
  window.run(scene);
  ASSERT_TRUE(window.click("Connect", scene, WidgetRole::PrimaryButton));
  window.run(scene);
  // A typed password is written only once "Keep passwords?" is answered.
  for (const core::Site* site : storage::sites_flatten(storage::sites_load().trees.own_sites)) {
    EXPECT_NE(site->name, "Local sshd");
  }
  ASSERT_TRUE(window.click("Done", scene));
  window.run(scene, 2);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(state->dialogs), nullptr);

  // The site was written first.
  const storage::SitesLoadResult saved = storage::sites_load();
  const auto sites = storage::sites_flatten(saved.trees.own_sites);
  ASSERT_EQ(sites.back()->name, "Local sshd");
  EXPECT_EQ(sites.back()->server.protocol, core::kProtocolSftp);
  EXPECT_EQ(sites.back()->server.port, sshd->port());

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ConnectionTab& tab = state->active();
  while (std::chrono::steady_clock::now() < end &&
         !(tab.remote_listing && !tab.remote_listing->entries.empty())) {
    if (tab.pending_prompt &&
        std::holds_alternative<engine::HostKeyPrompt>(tab.pending_prompt->prompt)) {
      const auto request = tab.pending_prompt->request_id;
      tab.pending_prompt.reset();
      gui_send_prompt_reply(state->sessions, state->workspace,
                            PromptReplyRoute{tab.handle.id(), request},
                            engine::HostKeyAnswer{true, false});
    }
    window.run(scene);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string log;
  for (const auto& entry : tab.message_log) log += entry.text + "\n";
  for (const auto& dialog : state->dialogs) log += "dialog: " + dialog->title() + "\n";
  EXPECT_EQ(tab.state, TabConnectionState::Connected) << log;
  ASSERT_TRUE(tab.remote_listing) << log;
  EXPECT_FALSE(tab.remote_listing->entries.empty());
  ASSERT_TRUE(tab.site);
  EXPECT_EQ(tab.site->name, "Local sshd");
}

}  // namespace
}  // namespace quillon::gui
