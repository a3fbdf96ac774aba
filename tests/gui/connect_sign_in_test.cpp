// Connecting a site whose password the window must get first, drawn in headless frames of the
// whole window: a saved password behind a closed lock opens "Unlock passwords" and connects
// once it is open (cancel connects nothing and says so in the log); a password asked each time
// opens "Sign in", connects with what was typed and keeps it nowhere unless the user ticked
// "Remember until Quillon quits".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/security/sign_in_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/connect.hpp"
#include "scripted_tab.hpp"
#include "storage/login.hpp"

namespace quillon::gui::testing {
namespace {

struct ConnectFirstAsk : AppFixture {
  std::unique_ptr<AppState> state;
  std::optional<ScriptedTab> session;
  HeadlessFrames window;
  FrameScene scene;

  void SetUp() override {
    state = start();
    ASSERT_TRUE(state);
    session = script_tab(*state, state->active(), 301);
    scene = app_scene(*state);
  }

  ConnectionTab& tab() { return state->active(); }
  storage::LoginStore& login() { return *state->services.login; }
  template <class Dialog>
  Dialog* top() {
    return state->dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(state->dialogs.back().get());
  }
  // The credentials of every "connect" sent since the last call.
  std::vector<core::Credentials> connects() {
    std::vector<core::Credentials> out;
    for (auto& command : session->sent()) {
      if (auto* connect = std::get_if<engine::ConnectCommand>(&command)) {
        out.push_back(connect->credentials);
      }
    }
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& entry : state->active().message_log) {
      if (entry.text == text) return true;
    }
    return false;
  }
  core::Site ask_site(std::string user) {
    core::Site site = closed_port_site("Build", closed_port);
    site.credentials.logon_type = core::LogonType::Ask;
    site.credentials.user = std::move(user);
    site.credentials.password.clear();
    return site;
  }
  // The engine reports the connection up, as the session would.
  void engine_connected(const core::Site& site) {
    ASSERT_TRUE(
        state->services.event_sender.send({301, engine::Connected{site.server}}).has_value());
    for (int i = 0; i < 200 && tab().state != TabConnectionState::Connected; ++i) {
      gui_handle_engine_events(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(tab().state, TabConnectionState::Connected);
  }
};

TEST_F(ConnectFirstAsk, LockedSavedPasswordIsUnlockedBeforeConnecting) {
  ASSERT_TRUE(storage::login_set_master_password(login(), "lock password"));
  core::Site site = closed_port_site("Build", closed_port);
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "deploy";
  site.credentials.password = "server secret";
  ASSERT_TRUE(storage::login_protect_credentials(login(), site.credentials));
  ASSERT_TRUE(site.credentials.encrypted_password);
  // A new run: the lock is closed again.
  state->services.login = std::make_unique<storage::LoginStore>(state->services.options);

  // Cancel: no connection, the tab as it was, a line in the log.
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_NE(top<UnlockWindow>(), nullptr);
  EXPECT_EQ(tab().state, TabConnectionState::NotConnected);
  window.run(scene, 2);  // a new window is measured in its first frame
  ASSERT_TRUE(window.click("Cancel", scene));
  window.run(scene);
  EXPECT_EQ(top<UnlockWindow>(), nullptr);
  EXPECT_TRUE(connects().empty());
  EXPECT_EQ(tab().state, TabConnectionState::NotConnected);
  EXPECT_TRUE(logged("Not connected: the saved passwords stayed locked."));

  // The window's close control is a cancel too.
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  window.run(scene);
  window.press({Key::Escape});
  window.run(scene);
  EXPECT_EQ(top<UnlockWindow>(), nullptr);
  EXPECT_TRUE(connects().empty());

  // A wrong password keeps the window; the right one connects with the opened password.
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  window.run(scene, 2);
  window.type("not it");
  window.run(scene);
  window.press({Key::Enter});
  window.run(scene);
  ASSERT_NE(top<UnlockWindow>(), nullptr);
  EXPECT_TRUE(connects().empty());
  top<UnlockWindow>()->model().password = "lock password";
  ASSERT_TRUE(window.click("Unlock", scene));
  window.run(scene);
  EXPECT_EQ(top<UnlockWindow>(), nullptr);
  const auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, "deploy");
  EXPECT_EQ(sent[0].password, "server secret");
  EXPECT_EQ(tab().state, TabConnectionState::Connecting);
}

// "Forgotten it?": "No" keeps the lock and connects nothing; "Yes" erases the saved passwords
// and connects the waiting site with no password at all, its sign-in method unchanged.
TEST_F(ConnectFirstAsk, ErasingAForgottenLockConnectsTheWaitingSiteWithoutItsPassword) {
  ASSERT_TRUE(storage::login_set_master_password(login(), "lock password"));
  core::Site site = closed_port_site("Build", closed_port);
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "deploy";
  site.credentials.password = "server secret";
  ASSERT_TRUE(storage::login_protect_credentials(login(), site.credentials));
  site.credentials.password.clear();
  state->services.login = std::make_unique<storage::LoginStore>(state->services.options);

  for (const MessageBoxReply reply : {MessageBoxReply::No, MessageBoxReply::Yes}) {
    gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
    ASSERT_NE(top<UnlockWindow>(), nullptr);
    window.run(scene, 2);
    ASSERT_TRUE(window.click("Forgotten it? Erase every password it locks", scene));
    window.run(scene);
    ASSERT_TRUE(window.click("Erase", scene));
    window.run(scene);
    auto* question = top<MessageBox>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->title(), "Erase saved passwords?");
    question->answer(*state, reply);
    state->dialogs.clear();
    if (reply == MessageBoxReply::No) {
      EXPECT_TRUE(connects().empty());
      EXPECT_TRUE(storage::has_master_password(login()));
      EXPECT_EQ(tab().state, TabConnectionState::NotConnected);
    }
  }
  EXPECT_FALSE(storage::has_master_password(login()));
  const auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, "deploy");
  EXPECT_EQ(sent[0].password, "");
  EXPECT_FALSE(sent[0].encrypted_password);
  EXPECT_EQ(sent[0].logon_type, core::LogonType::Password);
  EXPECT_EQ(tab().state, TabConnectionState::Connecting);
}

TEST_F(ConnectFirstAsk, PasswordAskedEachTimeIsTypedUsedOnceAndKeptNowhere) {
  const core::Site site = ask_site("deploy");
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_NE(top<SignInWindow>(), nullptr);
  EXPECT_EQ(tab().state, TabConnectionState::NotConnected);
  EXPECT_TRUE(connects().empty());
  window.run(scene, 2);
  EXPECT_EQ(window.probe().find("User", WidgetRole::TextField), nullptr);  // the site has one
  EXPECT_NE(window.probe().find("Build", WidgetRole::Label), nullptr);     // the site's name
  window.type("typed once");
  window.run(scene);
  // Ticked at first; cleared, the password serves this connection only.
  ASSERT_TRUE(window.probe().find("Remember until Quillon quits", WidgetRole::CheckBox)->selected);
  ASSERT_TRUE(window.click("Remember until Quillon quits", scene));
  window.press({Key::Enter});
  window.run(scene);
  EXPECT_EQ(top<SignInWindow>(), nullptr);
  auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, "deploy");
  EXPECT_EQ(sent[0].password, "typed once");

  // Connected: neither the tab, the run's memory nor the recent servers keep the password.
  engine_connected(site);
  ASSERT_TRUE(tab().site);
  EXPECT_TRUE(tab().site->credentials.password.empty());
  EXPECT_FALSE(storage::login_lookup_session(login(), site.server, "deploy"));
  ASSERT_FALSE(state->documents.recent_servers.empty());
  EXPECT_TRUE(state->documents.recent_servers.front().credentials.password.empty());

  // So reconnecting asks again; cancelling connects nothing and says so.
  gui_connect(state->services, state->workspace, state->dialogs, *tab().site, std::nullopt);
  ASSERT_NE(top<SignInWindow>(), nullptr);
  window.run(scene, 2);  // placed once its size is known
  ASSERT_TRUE(window.click("Cancel", scene));
  EXPECT_TRUE(connects().empty());
  EXPECT_TRUE(logged("Not connected: no password was given."));
}

TEST_F(ConnectFirstAsk, SignInAsksForTheMissingUserAndRemembersOnlyWhenTicked) {
  const core::Site site = ask_site("");
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  window.run(scene, 2);
  ASSERT_NE(window.probe().find("User", WidgetRole::TextField), nullptr);
  window.type("alice");
  window.run(scene);
  ASSERT_TRUE(window.click("Password", scene, WidgetRole::TextField));
  window.type("wonderland");
  window.run(scene);
  ASSERT_TRUE(window.click("Sign in", scene, WidgetRole::PrimaryButton));
  auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, "alice");
  EXPECT_EQ(sent[0].password, "wonderland");

  // Remembered for the run: the next connect goes out at once with it.
  core::Site again = site;
  again.credentials.user = "alice";
  gui_connect(state->services, state->workspace, state->dialogs, again, std::nullopt);
  EXPECT_EQ(top<SignInWindow>(), nullptr);
  sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].password, "wonderland");
  EXPECT_TRUE(tab().site->credentials.password.empty());
}

TEST_F(ConnectFirstAsk, SignInWithoutAUserNameAsksForOne) {
  const core::Site site = ask_site("");
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Password", scene, WidgetRole::TextField));
  window.type("secret");
  window.run(scene);
  ASSERT_TRUE(window.click("Sign in", scene, WidgetRole::PrimaryButton));
  EXPECT_TRUE(connects().empty());
  const auto* box = dynamic_cast<const MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Sign in");
  EXPECT_EQ(box->message(), "Add a user name.");
  state->dialogs.pop_back();
  ASSERT_NE(top<SignInWindow>(), nullptr);  // still open, the password kept
  EXPECT_EQ(top<SignInWindow>()->model().password, "secret");
  // A user name of one space is a user name.
  top<SignInWindow>()->model().user = " ";
  ASSERT_TRUE(window.click("Sign in", scene, WidgetRole::PrimaryButton));
  const auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, " ");
}

}  // namespace
}  // namespace quillon::gui::testing
