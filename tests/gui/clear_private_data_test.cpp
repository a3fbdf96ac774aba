// "Erase history and passwords": the questions each choice asks (and only then), the order
// they come in, a failed write that leaves the other kinds erased, and the files themselves:
// after erasing, no settings file, backup or left-over copy holds any erased value.
#include "gui/privacy/clear_private_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "gui/shell/headless_frames.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"

namespace quillon::gui::testing {
namespace {

// Each stored value carries its own "secret" mark, so a search through the settings folder tells
// which kind of data a file still holds.
struct EraseHistory : AppFixture {
  std::unique_ptr<AppState> app;
  // Kept outside the site list so that the login lookup can still be made after the sites are
  // erased.
  core::Server marked_server;

  void SetUp() override {
    // Written before the app starts, so that it comes up with these values as its stored settings.
    write_complete({{OptionId::QuickconnectHistory, "history-secret.example"},
                    {OptionId::LastServerHost, "last-secret.example"},
                    {OptionId::LastServerPath, "/last-secret"},
                    {OptionId::TabData, "tab-secret.example"}});
    app = start();
    ASSERT_TRUE(app);
    // The tests look at the last window in the list, so anything opened by the start is cleared
    // first.
    app->dialogs.clear();
  }

  // Every file of the settings folder (backups and left-overs included) holding the text.
  std::vector<std::string> files_holding(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Folders are skipped because they can't be read as a file; one test puts a folder named
      // sites.xml~ here.
      if (!entry.is_regular_file()) continue;
      // The whole file is read as raw bytes, so a value is found wherever it stands and whatever
      // the file's format.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(needle) != std::string::npos) {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

  // A site, a recent server, a waiting transfer and a host key with marked names and a
  // password, each file written twice so that its backup holds them too.
  void save_marked_data() {
    core::Site site = closed_port_site("site-secret", closed_port);
    site.server.host = "site-secret.example";
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = "alice";
    site.credentials.password = "pw-secret-1";
    marked_server = site.server;
    app->documents.sites.own_sites.push_back(storage::SiteNode{site});
    // The copy keeps the user and password but gets its own host, so a hit can be traced to the
    // recent servers and not to the site.
    core::Site recent = site;
    recent.name.clear();
    recent.server.host = "recent-secret.example";
    app->documents.recent_servers.push_back(recent);
    core::Server queued = site.server;
    queued.host = "queue-secret.example";
    queue::QueueItem item;
    item.local_path = "/tmp/queue-secret.txt";
    item.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
    item.remote_name = "queue-secret.txt";
    queue::queue_add_item(app->workspace.queue, "", queued, site.credentials, std::move(item));
    app->services.trust_store->set_known_host("hostkey-secret.example", 22, "ssh-ed25519",
                                              "AAAAC3NzaC1lZDI1NTE5AAAAIA", true);
    // The remembered login lives in memory and is erased apart from the files, so it needs an
    // entry of its own.
    storage::login_remember_session(*app->services.login, site.server, site.credentials);
    auto& options = *app->services.options;
    for (int i = 0; i < 2; ++i) {
      // A failed assertion only leaves this helper, not the test; callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop there too.
      ASSERT_TRUE(storage::sites_save(app->documents.sites, *app->services.login, options));
      ASSERT_TRUE(storage::recent_servers_save(app->documents.recent_servers, *app->services.login,
                                               options));
      ASSERT_TRUE(queue::queue_save_file(app->workspace.queue, *app->services.login));
      ASSERT_TRUE(storage::known_hosts_save(*app->services.trust_store));
      ASSERT_TRUE(storage::settings_save(options, app->services.login.get()));
    }
    // Stands for a left-over copy that saving the sites doesn't write, but erasing them must still
    // remove.
    test::write_file(dir / "sites.xml.unreadable", "site-secret.example");
  }

  // The list of windows owns the dialog, so the pointer is good only until "Erase" closes it.
  ClearPrivateDataDialog* open_erase() {
    gui_open_clear_private_data(app->dialogs);
    return top_dialog_as<ClearPrivateDataDialog>(app->dialogs);
  }

  // Answers the "Are you sure?" box on top and returns its question.
  std::string answer(MessageBoxReply reply) {
    // Needs at least one open window, as back() on an empty list is undefined.
    auto* box = dynamic_cast<MessageBox*>(app->dialogs.back().get());
    // Gives a text that matches no real question, so a missing box shows up as a plain mismatch in
    // the caller.
    if (box == nullptr || box->title() != "Are you sure?") return "(no question)";
    // Copied now because the box is gone by the time the text is returned.
    const std::string question = box->message();
    box->answer(*app, reply);
    // Removed by its address and not with pop_back, since answering may already have put the next
    // question or an error box on top.
    std::erase_if(app->dialogs, [box](const AppDialogPtr& d) { return d.get() == box; });
    return question;
  }
};

TEST_F(EraseHistory, NoFileOrBackupKeepsAnErasedValue) {
  ASSERT_NO_FATAL_FAILURE(save_marked_data());
  for (const char* marked :
       {"site-secret.example", "recent-secret.example", "queue-secret.example",
        "hostkey-secret.example", "history-secret.example", "last-secret.example"}) {
    // Makes sure each mark is on disk beforehand; without this, finding none after the erase would
    // prove nothing.
    EXPECT_FALSE(files_holding(marked).empty()) << marked;
  }
  const auto before = files_holding("site-secret.example");
  for (const char* copy : {"sites.xml", "sites.xml.bak", "sites.xml.unreadable"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), copy), before.end()) << copy;
  }

  ClearPrivateDataDialog* dialog = open_erase();
  ASSERT_NE(dialog, nullptr);
  dialog->ticked().fill(true);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  window.run(scene, 2);  // the window sizes itself to its content
  // Of all the kinds ticked, only the sites and the waiting transfers ask here, one after the
  // other; each next question appears once the one before is answered.
  ASSERT_TRUE(window.click("Erase", scene));
  // No tab is connected: the last session goes without a question.
  EXPECT_EQ(answer(MessageBoxReply::Yes),
            "Erase every saved site? There's no way to get them back.");
  EXPECT_EQ(answer(MessageBoxReply::Yes), "Erase everything waiting in Up next?");
  // The streamed title is worked out only when the check fails, so back() is never called on an
  // empty list. The same holds for front() in the loop below.
  EXPECT_TRUE(app->dialogs.empty()) << app->dialogs.back()->title();

  // "secret.example" is the common end of all the marked hosts, so this one search covers sites,
  // recent servers, queue, host key, history, last server and tabs.
  for (const char* marked :
       {"secret.example", "/last-secret", "queue-secret.txt", "cHqkm0DhjtE7REA=", "pw-secret-1"}) {
    const auto holders = files_holding(marked);
    EXPECT_TRUE(holders.empty()) << marked << " still in " << holders.front();
  }
  // The copies in memory have to go as well, or the next save would write them back to disk.
  EXPECT_TRUE(app->documents.sites.own_sites.empty());
  EXPECT_TRUE(app->documents.recent_servers.empty());
  EXPECT_EQ(queue::queue_file_item_count(app->workspace.queue), 0u);
  EXPECT_FALSE(storage::login_lookup_session(*app->services.login, marked_server, "alice"));
  EXPECT_TRUE(app->services.trust_store->known_key_types("hostkey-secret.example", 22).empty());
  EXPECT_EQ(core::options_get_string(*app->services.options, OptionId::TabData), "");
}

TEST_F(EraseHistory, QuestionsFollowTheChoicesAndNoOnlySkipsItsOwnKind) {
  using K = PrivateDataKind;
  // Only builds the steps and collects their questions; nothing is erased. The kinds become flags,
  // so the order they are named in is lost.
  const auto questions = [&](std::initializer_list<K> kinds) {
    std::array<bool, kPrivateDataKinds> ticked{};
    for (K kind : kinds) ticked[static_cast<std::size_t>(kind)] = true;
    std::vector<std::string> out;
    for (const EraseStep& step : clear_private_data_steps(app->workspace, ticked))
      out.push_back(step.question);
    return out;
  };
  // A kind that needs no consent still has its step, with an empty question.
  EXPECT_EQ(questions({K::RecentConnections, K::TrustedIdentities}),
            (std::vector<std::string>{"", ""}));
  // The transfers are named first, yet the sites are asked about first: the order comes from
  // clear_private_data_steps.
  EXPECT_EQ(questions({K::WaitingTransfers, K::EverySite}),
            (std::vector<std::string>{"Erase every saved site? There's no way to get them back.",
                                      "Erase everything waiting in Up next?"}));
  EXPECT_EQ(questions({K::LastSession}), (std::vector<std::string>{""}));
  // The last session asks only while a tab is connected, because forgetting it then closes that
  // connection.
  app->active().state = TabConnectionState::Connected;
  EXPECT_EQ(questions({K::LastSession}),
            (std::vector<std::string>{
                "Forgetting the last session also closes every open connection.\n\nCarry on?"}));
  app->active().state = TabConnectionState::NotConnected;

  // Nothing ticked: the window closes and nothing changes.
  const std::size_t sites = app->documents.sites.own_sites.size();
  ASSERT_NE(open_erase(), nullptr);
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Erase", scene));
  EXPECT_TRUE(app->dialogs.empty());
  EXPECT_EQ(app->documents.sites.own_sites.size(), sites);

  // No to the sites still asks about the transfers, which Yes then erases.
  ASSERT_GT(queue::queue_file_item_count(app->workspace.queue), 0u);
  ClearPrivateDataDialog* dialog = open_erase();
  dialog->ticked()[static_cast<std::size_t>(K::EverySite)] = true;
  dialog->ticked()[static_cast<std::size_t>(K::WaitingTransfers)] = true;
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Erase", scene));
  // No skips the sites but doesn't end the run, so the question about the transfers still follows.
  EXPECT_EQ(answer(MessageBoxReply::No),
            "Erase every saved site? There's no way to get them back.");
  EXPECT_EQ(answer(MessageBoxReply::No), "Erase everything waiting in Up next?");
  // Both answers were No, so the sites and the queue are as they were.
  EXPECT_EQ(app->documents.sites.own_sites.size(), sites);
  EXPECT_GT(queue::queue_file_item_count(app->workspace.queue), 0u);
}

TEST_F(EraseHistory, AFailedWriteIsShownAndTheOtherKindsAreStillErased) {
  ASSERT_NO_FATAL_FAILURE(save_marked_data());
  // A folder where the writer puts its new file: sites.xml can't be written.
  fs::create_directory(dir / "sites.xml~");
  ClearPrivateDataDialog* dialog = open_erase();
  // Two kinds are ticked, one that will fail and one that can succeed, to show that the failure
  // doesn't stop the other.
  dialog->ticked()[static_cast<std::size_t>(PrivateDataKind::EverySite)] = true;
  dialog->ticked()[static_cast<std::size_t>(PrivateDataKind::RecentConnections)] = true;
  HeadlessFrames window;
  const FrameScene scene = app_scene(*app);
  window.run(scene, 2);
  ASSERT_TRUE(window.click("Erase", scene));
  // The only question to come: recent connections are erased without asking.
  EXPECT_EQ(answer(MessageBoxReply::Yes),
            "Erase every saved site? There's no way to get them back.");
  const auto shown = boxes(*app);
  // Exactly one box, so the kind that went well reports nothing.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Couldn't erase");
  EXPECT_TRUE(app->documents.sites.own_sites.empty());  // erased in memory all the same
  // The search covers the backup too, so the recent servers are fully gone from disk despite the
  // failed write.
  EXPECT_TRUE(files_holding("recent-secret.example").empty());
  EXPECT_FALSE(files_holding("site-secret.example").empty());  // the old file stays as it was
}

}  // namespace
}  // namespace quillon::gui::testing
