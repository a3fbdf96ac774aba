#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/shell/quit.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

using testing::AppFixture;
using testing::boxes;
using testing::site_managers;
namespace fs = std::filesystem;

using StartupTest = AppFixture;

TEST_F(StartupTest, EmptySettingsFolder) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->dialogs.empty());  // a first run shows no notice
  ASSERT_EQ(state->workspace.tabs.size(), 1u);
  EXPECT_EQ(state->workspace.active_tab, 0u);
  EXPECT_EQ(fs::path(state->active().local_dir), home.path());
  EXPECT_EQ(state->active().handle.id(), 1u);
  EXPECT_EQ(gui_next_session_id(*state), 2u);
  EXPECT_EQ(state->documents.layout, WindowLayout{});
  EXPECT_EQ(state->documents.filters, storage::filter_builtin_sets());
  EXPECT_TRUE(state->documents.sites.own_sites.empty());
  EXPECT_FALSE(state->workspace.queue.processing);
  EXPECT_EQ(state->active().state, TabConnectionState::NotConnected);
  EXPECT_TRUE(state->workspace.edits.temp_dir.filename().string().starts_with("quillon-edit-"));
}

TEST_F(StartupTest, CompleteSettingsFolder) {
  write_complete({{OptionId::StartupAction, "0"}});
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->dialogs.empty());
  EXPECT_EQ(state->documents.sites.own_sites.size(), 2u);
  ASSERT_EQ(state->documents.bookmarks.size(), 1u);
  EXPECT_EQ(state->documents.bookmarks[0].name, "Docs");
  EXPECT_EQ(state->documents.filters.filters.back().name, "Logs");
  EXPECT_EQ(state->documents.recent_servers.size(), 1u);
  EXPECT_FLOAT_EQ(state->documents.layout.pane_split, 0.6f);
  EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 2u);
  // Restored transfers wait, paused, until the user starts the queue.
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& item : group.items) EXPECT_EQ(item.state, queue::QueueItemState::Paused);
  }
  EXPECT_EQ(state->services.trust_store->check_host_key("example.org", 22, "ssh-ed25519",
                                                        "AAAAC3NzaC1lZDI1NTE5AAAAIA"),
            storage::HostKeyStatus::Matches);
}

TEST_F(StartupTest, EachDamagedFileGivesOneNoticeAndItsDefaults) {
  struct Case {
    std::string file;
    std::string_view title;
    std::function<void(const AppState&)> check;
  };
  const std::vector<Case> cases = {
      {"settings.xml", kSettingsNoticeTitle,
       [](const AppState& s) {
         EXPECT_EQ(core::options_get_string(*s.services.options, OptionId::LastLocalDirectory), "");
       }},
      {"trustedcerts.xml", kSettingsNoticeTitle, [](const AppState&) {}},
      {"sites.xml", kSettingsNoticeTitle,
       [](const AppState& s) { EXPECT_TRUE(s.documents.sites.own_sites.empty()); }},
      {"bookmarks.xml", kSettingsNoticeTitle,
       [](const AppState& s) { EXPECT_TRUE(s.documents.bookmarks.empty()); }},
      {"filters.xml", kSettingsNoticeTitle,
       [](const AppState& s) { EXPECT_EQ(s.documents.filters, storage::filter_builtin_sets()); }},
      {"recentservers.xml", kSettingsNoticeTitle,
       [](const AppState& s) { EXPECT_TRUE(s.documents.recent_servers.empty()); }},
      {"layout.xml", kSettingsNoticeTitle,
       [](const AppState& s) { EXPECT_EQ(s.documents.layout, WindowLayout{}); }},
      {"queue.xml", kQueueNoticeTitle,
       [](const AppState& s) { EXPECT_EQ(queue::queue_file_item_count(s.workspace.queue), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir folder("quillon-damaged");
    test::EnvGuard env("QUILLON_CONFIG_DIR", folder.path().c_str());
    write_complete();
    const std::string damaged = "<Quillon version=\"1\"><unclosed";
    test::write_file(folder / c.file, damaged);
    {
      auto state = start();
      ASSERT_TRUE(state);
      const auto notices = boxes(*state);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].first, c.title);
      EXPECT_NE(notices[0].second.find(c.file), std::string::npos) << notices[0].second;
      c.check(*state);
      // Everything else still loaded.
      if (c.file != "sites.xml") {
        EXPECT_EQ(state->documents.sites.own_sites.size(), 2u);
      }
      if (c.file != "queue.xml") {
        EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 2u);
      }

      // Quitting leaves the damaged file as it is.
      gui_save_state(state->services, state->documents, state->workspace);
    }
    EXPECT_EQ(test::read_file(folder / c.file), damaged);
  }
}

TEST_F(StartupTest, NoticesInLoadOrderWithTheQueueBelow) {
  write_complete();
  test::write_file(file("bookmarks.xml"), "not xml");
  test::write_file(file("filters.xml"), "not xml");
  test::write_file(file("queue.xml"), "not xml");
  auto state = start();
  ASSERT_TRUE(state);
  const auto notices = boxes(*state);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].first, kQueueNoticeTitle);
  EXPECT_EQ(notices[1].first, kSettingsNoticeTitle);
  EXPECT_NE(notices[1].second.find("bookmarks.xml"), std::string::npos);
  EXPECT_NE(notices[2].second.find("filters.xml"), std::string::npos);
  EXPECT_TRUE(state->documents.load_errors.empty());
}

TEST_F(StartupTest, QueueDamagedAfterItsFirstTransfers) {
  write_complete();
  test::write_file(
      file("queue.xml"),
      "<Quillon version=\"1\" platform=\"windows\"><Queue><Server><Host>127.0.0.1</Host>"
      "<Port>21</Port><Protocol>0</Protocol><Logontype>0</Logontype>"
      "<File><LocalFile>/tmp/a</LocalFile><RemoteFile>a</RemoteFile>"
      "<RemotePath>1 0 3 pub</RemotePath></File>"
      "<File><LocalFile>/tmp/b</LocalFile><RemoteFile>b</RemoteFile></File>"
      "</Server></Queue></Quillon>");
  const std::string original = test::read_file(file("queue.xml"));
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 1u);
  EXPECT_FALSE(state->workspace.queue.processing);
  ASSERT_EQ(boxes(*state).size(), 1u);
  EXPECT_EQ(boxes(*state)[0].first, kQueueNoticeTitle);

  // Unchanged: kept. Changed: written, the original set aside first.
  auto steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(steps[1].outcome, SaveStep::Outcome::Kept);
  EXPECT_EQ(test::read_file(file("queue.xml")), original);
  queue::queue_clear_all(state->workspace.queue);
  steps = gui_save_state(state->services, state->documents, state->workspace);
  EXPECT_EQ(steps[1].outcome, SaveStep::Outcome::Saved);
  EXPECT_EQ(test::read_file(file("queue.xml.unreadable")), original);
}

TEST_F(StartupTest, LocalStartFolder) {
  test::TempDir other("quillon-local");
  const std::string home_text = home.path().string();
  const std::string other_text = other.path().string();
  test::write_file(other / "a-file", "x");
  EXPECT_EQ(startup_local_folder(other_text, ""), other.path());
  EXPECT_EQ(startup_local_folder((other / "a-file").string(), other_text), home.path());
  EXPECT_EQ(startup_local_folder(std::string(), other_text), home.path());
  EXPECT_EQ(startup_local_folder(std::nullopt, other_text), other.path());
  EXPECT_EQ(startup_local_folder(std::nullopt, (other / "gone").string()), home.path());
  EXPECT_EQ(startup_local_folder(std::nullopt, ""), home.path());
  fs::create_directory_symlink(other.path(), home.path() / "link");
  EXPECT_EQ(startup_local_folder((home.path() / "link").string(), ""), home.path() / "link");
  (void)home_text;
}

TEST_F(StartupTest, UrlOnTheCommandLineRunsOnlyTheQuickConnectPath) {
  write_complete({{OptionId::StartupAction, "2"},
                  {OptionId::ShowSiteManagerOnStartup, "1"},
                  {OptionId::TabData, "0/My Sites/Build"}});
  const std::string url =
      "ftp://me:secret@127.0.0.1:" + std::to_string(closed_port) + "/pub/my%20dir";
  auto state = start(CommandLine{.url = url});
  ASSERT_TRUE(state);
  EXPECT_EQ(site_managers(*state), 0u);
  ASSERT_EQ(state->workspace.tabs.size(), 1u);
  const ConnectionTab& tab = state->active();
  ASSERT_TRUE(tab.site);
  EXPECT_EQ(tab.site->server.port, closed_port);
  EXPECT_EQ(tab.site->credentials.user, "me");
  EXPECT_EQ(tab.site->credentials.password, "secret");
  ASSERT_TRUE(tab.pending_remote_path);
  EXPECT_EQ(core::server_path_display(*tab.pending_remote_path), "/pub/my dir");
  EXPECT_NE(tab.state, TabConnectionState::Connected);
  // The host field shows no password.
  EXPECT_EQ(state->views.get<QuickconnectFields>().host.find("secret"), std::string::npos);
  EXPECT_EQ(state->views.get<QuickconnectFields>().password, "secret");
  EXPECT_FALSE(state->pending_url);
}

TEST_F(StartupTest, SiteOnTheCommandLine) {
  write_complete({{OptionId::StartupAction, "1"}});
  auto state = start(CommandLine{.site = "0/My Sites/Work/Deploy"});
  ASSERT_TRUE(state);
  EXPECT_EQ(site_managers(*state), 0u);
  ASSERT_TRUE(state->active().site);
  EXPECT_EQ(state->active().site->name, "Deploy");
  EXPECT_EQ(state->active().site_path, "0/My Sites/Work/Deploy");

  auto missing = start(CommandLine{.site = "0/My Sites/Nowhere"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(site_managers(*missing), 0u);
  EXPECT_EQ(
      boxes(*missing),
      (std::vector<std::pair<std::string, std::string>>{{"Sites", "That site no longer exists."}}));
}

TEST_F(StartupTest, StartupActionFromTheOptions) {
  write_complete({{OptionId::StartupAction, "1"}, {OptionId::ShowSiteManagerOnStartup, "1"}});
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(site_managers(*state), 2u);
}

TEST_F(StartupTest, RestoresTheTabsOfTabData) {
  write_complete(
      {{OptionId::StartupAction, "2"},
       {OptionId::TabData,
        "0/My Sites/Build\n0/My Sites/Gone\n\n0/My Sites/Work/Deploy\n0/My Sites/Build\r"}});
  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->workspace.tabs.size(), 2u);
  EXPECT_EQ(state->workspace.active_tab, 1u);
  ASSERT_TRUE(state->workspace.tabs[0].site);
  ASSERT_TRUE(state->workspace.tabs[1].site);
  EXPECT_EQ(state->workspace.tabs[0].site->name, "Build");
  EXPECT_EQ(state->workspace.tabs[1].site->name, "Deploy");
  EXPECT_EQ(state->workspace.tabs[1].local_dir, state->workspace.tabs[0].local_dir);
  EXPECT_EQ(state->workspace.tabs[1].handle.id(), 2u);
  EXPECT_EQ(site_managers(*state), 0u);
}

}  // namespace
}  // namespace quillon::gui
