// Saving the site manager: the checks in order, sites.xml read back from the private
// settings folder, a file that cannot be written, and passwords across a restart.
#include "gui/sites/site_save.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "engine/net/proxy.hpp"
#include "gui/dialogs/dialog_stack.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/tabs/connect.hpp"
#include "scripted_tab.hpp"
#include "storage/settings_file.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using testing::AppFixture;
using testing::boxes;

using SiteSaveTest = AppFixture;

core::Site sftp_site(std::string name) {
  core::Site site = site_new_record(std::move(name));
  site.server.protocol = core::kProtocolSftp;
  site.server.port = 22;
  site.server.host = "sftp.example.org";
  site.credentials.logon_type = core::LogonType::Ask;
  site.credentials.user = "deploy";
  return site;
}

SiteManagerModel model_with(core::Site site) {
  SiteManagerModel model;
  model.trees.own_sites.push_back(storage::SiteNode{std::move(site)});
  model.trees.own_sites.push_back(storage::SiteNode{storage::SiteFolder{"Group", true, {}}});
  model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
  site_editor_load_buffers(model);
  return model;
}

// "Save" or "Connect" as the site manager runs it: the connection the save leaves runs after
// it, and only a save that lets the window close leaves one.
bool save_in_window(SiteManagerModel& model, AppState& state, bool connect) {
  SiteSaveOutcome outcome =
      site_manager_save(model, state.services, state.documents, state.dialogs, connect);
  if (!outcome.close) {
    EXPECT_FALSE(static_cast<bool>(outcome.then));
  }
  if (outcome.then) outcome.then(state);
  return outcome.close;
}

std::vector<std::string> saved_names() {
  const storage::SitesLoadResult loaded = storage::sites_load();
  std::vector<std::string> names;
  for (const core::Site* site : storage::sites_flatten(loaded.trees.own_sites)) {
    names.push_back(site->name);
  }
  return names;
}

TEST_F(SiteSaveTest, ChecksRunInOrderAndRefuseWithoutWriting) {
  write_complete({{OptionId::SavePasswords, "1"}});
  auto state = start();
  ASSERT_TRUE(state);
  const fs::path local = home.path();
  struct Case {
    const char* what;
    std::function<void(core::Site&, SiteEditorBuffer&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"port 0 and no host: the port only",
       [](core::Site& s, SiteEditorBuffer& b) {
         s.server.host.clear();
         b.port_text = "0";
       },
       "Ports run from 1 to 65535."},
      {"bad server folder", [](core::Site&, SiteEditorBuffer& b) { b.server_folder_text = "x"; },
       "The server folder needs to be a full path, such as /home/me."},
      {"no host", [](core::Site& s, SiteEditorBuffer&) { s.server.host = "  "; },
       "Add the server address."},
      {"S3 without endpoint",
       [](core::Site& s, SiteEditorBuffer&) {
         s.server.protocol = core::kProtocolS3;
         s.server.host.clear();
       },
       "Add the server address."},
      {"Google Drive without client id",
       [](core::Site& s, SiteEditorBuffer&) { s.server.protocol = core::kProtocolGoogleDrive; },
       "Enter a value for Client ID."},
      {"blank user", [](core::Site& s, SiteEditorBuffer&) { s.credentials.user = "   "; },
       "Add a user name."},
      {"account without name",
       [](core::Site& s, SiteEditorBuffer&) {
         s.server.protocol = core::kProtocolFtp;
         s.credentials.logon_type = core::LogonType::Account;
       },
       "Add an account name."},
      {"key file missing",
       [](core::Site& s, SiteEditorBuffer&) {
         s.credentials.logon_type = core::LogonType::KeyFile;
       },
       "Pick a key file."},
      {"missing local folder",
       [&](core::Site& s, SiteEditorBuffer&) {
         s.bookmark.local_dir = (local / "nowhere").string();
       },
       "The folder on this computer doesn't exist."},
      {"linked browsing without server folder",
       [&](core::Site& s, SiteEditorBuffer&) {
         s.bookmark.local_dir = local.string();
         s.bookmark.sync_browsing = true;
       },
       "Following folders on both sides needs a folder on this computer and one on the server."},
  };
  for (const Case& c : cases) {
    SiteManagerModel model = model_with(sftp_site("Checked"));
    c.change(*selected_site(model), model.buffer);
    state->dialogs.clear();
    EXPECT_FALSE(save_in_window(model, *state, false)) << c.what;
    EXPECT_EQ(boxes(*state).back(),
              (std::pair<std::string, std::string>{std::string(kSiteNeedsFix), c.message}))
        << c.what;
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"Build", "Deploy"})) << c.what;
  }

  // Accepted: anonymous with no user, Dropbox with no host, a group selected, nothing selected.
  SiteManagerModel anonymous = model_with(sftp_site("Anon"));
  selected_site(anonymous)->server.protocol = core::kProtocolFtp;
  selected_site(anonymous)->credentials = core::credentials_default();
  selected_site(anonymous)->credentials.user.clear();
  anonymous.buffer.port_text = "2121";
  EXPECT_TRUE(save_in_window(anonymous, *state, false));
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"Anon"}));
  EXPECT_EQ(core::options_get_string(*state->services.options, OptionId::SitemanagerLastSelected),
            "0/My Sites/Anon");
  ASSERT_EQ(storage::sites_flatten(state->documents.sites.own_sites).size(), 1u);
  EXPECT_EQ(storage::sites_flatten(state->documents.sites.own_sites)[0]->server.port, 2121);

  SiteManagerModel dropbox = model_with(sftp_site("Box"));
  site_editor_set_protocol(*selected_site(dropbox), dropbox.buffer.port_text,
                           core::kProtocolDropbox);
  selected_site(dropbox)->server.host.clear();
  core::server_set_extra_setting(selected_site(dropbox)->server, "client_id", "app-key");
  EXPECT_TRUE(save_in_window(dropbox, *state, false));
  EXPECT_EQ(selected_site(dropbox)->server.host,
            core::protocol_default_host(core::kProtocolDropbox));  // kept loadable

  SiteManagerModel group = model_with(sftp_site("InGroup"));
  group.selection = SiteSelection::entry(SiteTreeId::Own, {1});
  EXPECT_FALSE(save_in_window(group, *state, true));  // Connect on a group: nothing
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"Box"}));
  EXPECT_TRUE(save_in_window(group, *state, false));
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"InGroup"}));
}

// Before "Keep passwords?" is answered neither "Save" nor "Connect" writes a secret of any site
// of the working copy, the selected one or another, a password or a secret setting: the offer
// opens, sites.xml stays as it was and nothing connects until it is answered.
TEST_F(SiteSaveTest, NoSaveOrConnectWritesASecretBeforeKeepPasswordsIsAnswered) {
  struct Case {
    const char* name;
    bool connect;
    bool selected_holds_it;  // else the other site does
    bool setting;            // an encryption password rather than the sign-in's
  };
  const Case cases[] = {
      {"connect, its own password", true, true, false},
      {"save, another site's password", false, false, false},
      {"connect, another site's password", true, false, false},
      {"connect, its encryption password", true, true, true},
  };
  write_complete();
  const std::string before = test::read_file(file("sites.xml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = start();
    ASSERT_TRUE(state);
    core::Site plain = testing::closed_port_site("Plain", closed_port);
    plain.credentials.logon_type = core::LogonType::Ask;
    plain.credentials.user = "me";
    core::Site secret = testing::closed_port_site("Secret", closed_port);
    if (c.setting) {
      secret.credentials.logon_type = core::LogonType::Ask;
      secret.credentials.user = "me";
      secret.server.extra_settings["crypt_password"] = "typed-secret";
    } else {
      secret.credentials.logon_type = core::LogonType::Password;
      secret.credentials.user = "me";
      secret.credentials.password = "typed-secret";
    }
    SiteManagerModel model;
    model.trees.own_sites = {storage::SiteNode{plain}, storage::SiteNode{secret}};
    model.selection = SiteSelection::entry(SiteTreeId::Own, {c.selected_holds_it ? 1u : 0u});
    site_editor_load_buffers(model);

    EXPECT_FALSE(save_in_window(model, *state, c.connect));
    ASSERT_FALSE(state->dialogs.empty());
    EXPECT_NE(dynamic_cast<LockSetupWindow*>(state->dialogs.back().get()), nullptr);
    EXPECT_EQ(test::read_file(file("sites.xml")), before);
    EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);
  }
}

// "Connect" that waited for "Keep passwords?" goes on with its answer, which was asked about
// the passwords typed in the window: "Keep them" writes the one typed for another site and the
// site picked connects; "Never keep them" writes none and connects all the same. Driven through
// the site manager itself, whose next frame runs the save again.
TEST_F(SiteSaveTest, ConnectAfterKeepPasswordsGoesOnWithTheAnswer) {
  for (const char* answer : {"Keep them", "Never keep them"}) {
    SCOPED_TRACE(answer);
    write_complete();
    auto app = start();
    ASSERT_TRUE(app);
    testing::ScriptedTab session = testing::script_tab(*app, app->active(), 93);
    HeadlessFrames window;
    const FrameScene scene = testing::dialog_stack_scene(*app);
    gui_open_site_manager(app->documents, *app->services.options, app->dialogs, std::nullopt);
    window.run(scene, 2);
    auto* manager = dynamic_cast<SiteManagerDialog*>(app->dialogs.back().get());
    ASSERT_NE(manager, nullptr);
    // "Deploy" (in "Work") gets a password typed; "Build" is the site connected to.
    SiteManagerModel& model = manager->model();
    const std::size_t deploy_path[] = {1, 0};
    storage::SiteNode* deploy = site_tree_resolve(model.trees.own_sites, deploy_path);
    ASSERT_TRUE(deploy != nullptr && deploy->site() != nullptr);
    deploy->site()->credentials.logon_type = core::LogonType::Password;
    deploy->site()->credentials.user = "me";
    deploy->site()->credentials.password = "typed-secret";
    ASSERT_TRUE(window.click("Build", scene, WidgetRole::NavItem));
    window.run(scene);
    ASSERT_TRUE(window.click("Connect", scene, WidgetRole::PrimaryButton));
    window.run(scene);
    ASSERT_FALSE(app->dialogs.empty()) << "the site manager connected without asking";
    ASSERT_NE(dynamic_cast<LockSetupWindow*>(app->dialogs.back().get()), nullptr);
    EXPECT_EQ(test::read_file(file("sites.xml")).find(core::base64_encode("typed-secret")),
              std::string::npos);
    EXPECT_EQ(app->active().state, TabConnectionState::NotConnected);

    ASSERT_TRUE(window.click(answer, scene));
    ASSERT_TRUE(window.click("Done", scene));
    window.run(scene, 3);
    EXPECT_TRUE(app->dialogs.empty());
    const storage::SitesLoadResult loaded = storage::sites_load();
    const auto sites = storage::sites_flatten(loaded.trees.own_sites);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[1]->credentials.password,
              std::string_view(answer) == "Keep them" ? "typed-secret" : "");
    ASSERT_TRUE(app->active().site);
    EXPECT_EQ(app->active().site->name, "Build");
    EXPECT_EQ(app->active().state, TabConnectionState::Connecting);
  }
}

// "Connect" signs in with the sign-in as the window shows it, a password just typed included,
// and writes the site with the secrets it was saved with: a typo never reaches sites.xml, and
// only "Save" writes what was typed. A site that is new, or whose server changed, is written
// with no secret and asks each time.
TEST_F(SiteSaveTest, ConnectUsesTheTypedPasswordAndWritesTheSavedOne) {
  write_complete({{OptionId::SavePasswords, "1"}, {OptionId::PromptPasswordSave, "1"}});
  struct Case {
    const char* name;
    bool saved_before;       // the site was in the sites file with the password "saved-pw"
    bool host_changed;       // and the window changed its server
    const char* written;     // the password sites.xml holds after "Connect"
    core::LogonType method;  // the method it holds
  };
  const Case cases[] = {
      {"a saved site, its password retyped", true, false, "saved-pw", core::LogonType::Password},
      {"a saved site sent elsewhere", true, true, "", core::LogonType::Ask},
      {"a site new in the window", false, false, "", core::LogonType::Ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = start();
    ASSERT_TRUE(state);
    core::Site site = testing::closed_port_site("Typed", closed_port);
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = "me";
    site.credentials.password = "saved-pw";
    state->documents.sites.own_sites.clear();
    if (c.saved_before) {
      state->documents.sites.own_sites.push_back(storage::SiteNode{site});
      storage::sites_assign_paths(state->documents.sites);
    }
    SiteManagerModel model;
    model.trees = state->documents.sites;
    if (!c.saved_before) model.trees.own_sites.push_back(storage::SiteNode{site});
    model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
    site_editor_load_buffers(model);
    selected_site(model)->credentials.password = "typo-pw";
    if (c.host_changed) selected_site(model)->server.host = "localhost";

    ASSERT_TRUE(save_in_window(model, *state, true));
    ASSERT_TRUE(state->active().site);
    EXPECT_EQ(state->active().site->credentials.password, "typo-pw");
    EXPECT_EQ(state->active().state, TabConnectionState::Connecting);
    const storage::SitesLoadResult loaded = storage::sites_load();
    const auto sites = storage::sites_flatten(loaded.trees.own_sites);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0]->credentials.password, c.written);
    EXPECT_EQ(sites[0]->credentials.logon_type, c.method);
    EXPECT_EQ(test::read_file(file("sites.xml")).find("typo"), std::string::npos);
    // The application's sites are what the file holds.
    EXPECT_EQ(storage::sites_flatten(state->documents.sites.own_sites)[0]->credentials.password,
              c.written);

    // "Save" writes what was typed.
    SiteManagerModel again;
    again.trees = state->documents.sites;
    again.selection = SiteSelection::entry(SiteTreeId::Own, {0});
    site_editor_load_buffers(again);
    selected_site(again)->credentials.logon_type = core::LogonType::Password;
    selected_site(again)->credentials.password = "typo-pw";
    ASSERT_TRUE(save_in_window(again, *state, false));
    const storage::SitesLoadResult resaved = storage::sites_load();
    EXPECT_EQ(storage::sites_flatten(resaved.trees.own_sites)[0]->credentials.password, "typo-pw");
  }
}

// While passwords are not kept, a site whose method needs a password is neither refused nor
// left so: "Save" keeps it as asking each time, as the sentence of the sign-in section says it
// will, and "Connect" signs in once with the password typed (in memory only) and keeps it so
// too. Nothing asks, and no password reaches the file.
TEST_F(SiteSaveTest, PasswordsThatCannotBeKeptMakeTheSiteAskEachTime) {
  write_complete({{OptionId::SavePasswords, "0"}});
  for (const bool connect : {false, true}) {
    SCOPED_TRACE(connect ? "Connect" : "Save");
    auto state = start();
    ASSERT_TRUE(state);
    SiteManagerModel model = model_with(testing::closed_port_site("Pw", closed_port));
    selected_site(model)->credentials.logon_type = core::LogonType::Password;
    selected_site(model)->credentials.user = "me";
    selected_site(model)->credentials.password = "typed-pw";
    ASSERT_TRUE(save_in_window(model, *state, connect));
    EXPECT_TRUE(boxes(*state).empty());
    const storage::SitesLoadResult loaded = storage::sites_load();
    const core::Site* saved = storage::sites_flatten(loaded.trees.own_sites)[0];
    EXPECT_EQ(saved->credentials.logon_type, core::LogonType::Ask);
    EXPECT_EQ(saved->credentials.password, "");
    EXPECT_EQ(test::read_file(file("sites.xml")).find(core::base64_encode("typed-pw")),
              std::string::npos);
    const core::Site* kept = storage::sites_flatten(state->documents.sites.own_sites)[0];
    EXPECT_EQ(kept->credentials.logon_type, core::LogonType::Ask);
    EXPECT_EQ(kept->credentials.password, "");
    if (connect) {
      ASSERT_TRUE(state->active().site);
      EXPECT_EQ(state->active().state, TabConnectionState::Connecting);
      EXPECT_EQ(state->active().site->credentials.logon_type, core::LogonType::Password);
      EXPECT_EQ(state->active().site->credentials.password, "typed-pw");
    }
  }
}

TEST_F(SiteSaveTest, AFileThatCannotBeWrittenKeepsTheWindowOpenAndConnectsNothing) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  const storage::SiteTrees before = state->documents.sites;
  // A folder where the new file is first written: the write fails.
  fs::create_directories(file("sites.xml~") / "blocked");
  SiteManagerModel model = model_with(sftp_site("Unsaved"));
  EXPECT_FALSE(save_in_window(model, *state, true));
  ASSERT_FALSE(boxes(*state).empty());
  EXPECT_EQ(boxes(*state).back().first, "Couldn't save");
  EXPECT_TRUE(
      boxes(*state).back().second.starts_with("Your changes to Sites weren't written to disk. "));
  EXPECT_GT(boxes(*state).back().second.size(),
            std::string_view("Your changes to Sites weren't written to disk. ").size());
  EXPECT_EQ(state->documents.sites.own_sites, before.own_sites);
  EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);
  EXPECT_EQ(selected_site(model)->name, "Unsaved");  // the edits stay in the window
}

TEST_F(SiteSaveTest, ConnectStartsTheSelectedPlaceWithItsFolders) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  core::Site site = testing::closed_port_site("Closed", closed_port);
  site.bookmarks.push_back(
      core::Bookmark{"Logs", home.path().string(),
                     core::server_path_parse("/var/log", core::ServerType::Unix), false, false});
  SiteManagerModel model = model_with(site);
  model.selection = SiteSelection::place(SiteTreeId::Own, {0}, 0);
  site_editor_load_buffers(model);
  EXPECT_EQ(model.buffer.server_folder_text, "/var/log");
  const auto target = site_manager_connect_target(model);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->bookmark.local_dir, home.path().string());
  EXPECT_EQ(target->bookmark.remote_dir, site.bookmarks[0].remote_dir);
  EXPECT_TRUE(save_in_window(model, *state, true));
  ASSERT_TRUE(state->active().site);
  EXPECT_EQ(state->active().site->name, "Closed");
  EXPECT_EQ(state->active().state, TabConnectionState::Connecting);

  model.selection = SiteSelection::place(SiteTreeId::Own, {0}, 0);
  model.buffer.server_folder_text = "not/full";
  state->dialogs.clear();
  EXPECT_FALSE(save_in_window(model, *state, true));
  EXPECT_EQ(boxes(*state).back().second,
            "The server folder needs to be a full path, such as /home/me.");
}

// A site made in the window and connected at once is the saved site: its tab is titled by its
// name, the first time as every later one, in the tab it replaces or a new one.
TEST_F(SiteSaveTest, ATabConnectedFromTheWindowIsTitledByTheSitesName) {
  write_complete({{OptionId::AlreadyConnectedChoice, "1"}});
  auto state = start();
  ASSERT_TRUE(state);
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    SiteManagerModel model = model_with(testing::closed_port_site("Backups", closed_port));
    if (time == 2) {
      model.trees = state->documents.sites;
      model.selection = SiteSelection::entry(SiteTreeId::Own, {0});
      site_editor_load_buffers(model);
    }
    ASSERT_TRUE(save_in_window(model, *state, true));
    EXPECT_EQ(state->workspace.tabs.size(), static_cast<std::size_t>(time));
    EXPECT_EQ(state->active().site_path, "0/My Sites/Backups");
    EXPECT_EQ(gui_tab_title(state->active()), "Backups");
  }
}

TEST_F(SiteSaveTest, PasswordsUnderTheMasterPasswordSurviveARestart) {
  write_complete({{OptionId::SavePasswords, "2"}});
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(storage::login_set_master_password(*state->services.login, "correct horse"));
  SiteManagerModel model = model_with(sftp_site("Locked"));
  selected_site(model)->credentials.logon_type = core::LogonType::Password;
  selected_site(model)->credentials.password = "s3cret-pass";
  ASSERT_TRUE(save_in_window(model, *state, false));
  ASSERT_TRUE(storage::settings_save(*state->services.options, nullptr));
  const std::string xml = test::read_file(file("sites.xml"));
  EXPECT_EQ(xml.find("s3cret-pass"), std::string::npos);

  // A fresh start: settings and sites read into new stores, opened with the master password.
  auto options = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*options));
  storage::LoginStore lock(options);
  storage::SitesLoadResult loaded = storage::sites_load();
  ASSERT_EQ(storage::sites_flatten(loaded.trees.own_sites).size(), 1u);
  core::Site* site = storage::sites_flatten(loaded.trees.own_sites)[0];
  EXPECT_TRUE(site->credentials.password.empty());
  ASSERT_TRUE(site->credentials.encrypted_password);
  ASSERT_TRUE(storage::login_verify_master_password(lock, "correct horse"));
  EXPECT_TRUE(storage::login_decrypt_with_key(lock, site->server, site->credentials));
  EXPECT_EQ(site->credentials.password, "s3cret-pass");

  // Removing the master password: the next save keeps it without encryption.
  ASSERT_TRUE(
      storage::login_change_master_password(lock, "correct horse", "", loaded.trees.own_sites));
  EXPECT_FALSE(storage::has_master_password(lock));
  ASSERT_TRUE(storage::sites_save(loaded.trees, lock, *options));
  storage::SitesLoadResult plain = storage::sites_load();
  const core::Site* reread = storage::sites_flatten(plain.trees.own_sites)[0];
  EXPECT_FALSE(reread->credentials.encrypted_password);
  EXPECT_EQ(reread->credentials.password, "s3cret-pass");
}

// A connection through the proxy whose password settings.xml keeps under the master password:
// while the lock is closed nothing connects, the tab's log says why and the unlock window
// opens; the right password opens the proxy password and the connection starts.
TEST_F(SiteSaveTest, ConnectingThroughALockedProxyPasswordUnlocksFirst) {
  write_complete({{OptionId::SavePasswords, "2"}});
  {
    auto options = core::options_store_new();
    ASSERT_TRUE(storage::settings_load(*options));
    core::options_set_int(*options, OptionId::ProxyType, 2);
    core::options_set_string(*options, OptionId::ProxyHost, "127.0.0.1");
    core::options_set_int(*options, OptionId::ProxyPort, closed_port);
    core::options_set_string(*options, OptionId::ProxyUser, "proxy-user");
    core::options_set_string(*options, OptionId::ProxyPassword, "proxy-pw");
    storage::LoginStore lock(options);
    ASSERT_TRUE(storage::login_set_master_password(lock, "correct horse"));
    ASSERT_TRUE(storage::settings_save(*options, &lock));
  }
  auto state = start();
  ASSERT_TRUE(state);
  const core::Site site = testing::closed_port_site("Closed", closed_port);
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);
  ASSERT_FALSE(state->active().message_log.empty());
  EXPECT_EQ(state->active().message_log.back().text, engine::kProxyPasswordLocked);
  auto* unlock = dynamic_cast<UnlockWindow*>(state->dialogs.back().get());
  ASSERT_NE(unlock, nullptr);

  unlock->model().password = "not the password";
  const UnlockResult wrong = unlock_attempt(state->services, unlock->model());
  EXPECT_EQ(wrong.outcome, UnlockOutcome::Open);
  EXPECT_FALSE(static_cast<bool>(wrong.then));
  EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);
  unlock->model().password = "correct horse";
  const UnlockResult right = unlock_attempt(state->services, unlock->model());
  ASSERT_EQ(right.outcome, UnlockOutcome::Unlocked);
  ASSERT_TRUE(right.then);
  right.then(*state);
  EXPECT_EQ(core::options_get_string(*state->services.options, OptionId::ProxyPassword),
            "proxy-pw");
  EXPECT_EQ(state->active().state, TabConnectionState::Connecting);
}

}  // namespace
}  // namespace quillon::gui
