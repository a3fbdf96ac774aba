// A window tab against real servers, driven only through the window's per-frame event
// handling: connect, list, change folder, a recursive download of a tree with empty folders
// and a link loop, and a recursive delete; vsftpd over FTP and sshd over SFTP, both signed in
// as the system's test account.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/tab_walks.hpp"
#include "peer_site_fixture.hpp"

namespace quillon::gui::testing {
namespace {

struct ConnectionTabPeer : PeerSiteFixture {
  fs::path tree;  // the remote tree, as a local folder of the test account

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    const auto* account = ::getpwnam(test::kTestUser);
    ASSERT_NE(account, nullptr);
    tree = served_folder() / fmt::format("tab-{}", ::getpid());
    fs::remove_all(tree);
    // tree/top.txt, tree/a/b/deep.txt, tree/a/empty/, tree/none/, tree/a/loop -> ..
    fs::create_directories(tree / "a" / "b");
    fs::create_directories(tree / "a" / "empty");
    fs::create_directories(tree / "none");
    test::write_file(tree / "top.txt", "top\n");
    test::write_file(tree / "a" / "b" / "deep.txt", "deep\n");
    fs::create_directory_symlink("..", tree / "a" / "loop");
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid), 0);
    }
    ASSERT_EQ(::lchown(tree.c_str(), account->pw_uid, account->pw_gid), 0);
  }
  void TearDown() override {
    if (!tree.empty()) fs::remove_all(tree);
  }

  // Remote path of the tree as the server shows it (vsftpd's root is the account's home).
  core::ServerPath remote(const std::string& below = "") const {
    const std::string base = tree.string();
    return *core::server_path_parse(below.empty() ? base : base + "/" + below,
                                    core::ServerType::Unix);
  }

  ConnectionTab& tab() { return state->active(); }

  std::string log_text() const {
    std::string out;
    for (const auto& entry : state->active().message_log) out += entry.text + "\n";
    return out;
  }

  bool idle_at(const core::ServerPath& path) {
    return tab().remote_path && *tab().remote_path == path && !tab().busy() && !tab().recursive_op;
  }
};

TEST_P(ConnectionTabPeer, ConnectListChangeFolderDownloadAndDeleteATree) {
  gui_connect(state->services, state->workspace, state->dialogs, site, remote());
  ASSERT_TRUE(frames_until([&] { return idle_at(remote()); })) << log_text();
  EXPECT_EQ(tab().state, TabConnectionState::Connected);
  ASSERT_TRUE(tab().remote_listing);
  std::set<std::string> names;
  for (const auto& entry : tab().remote_listing->entries) names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "none", "top.txt"}));

  gui_change_remote_dir(state->services, state->workspace, remote("a"));
  ASSERT_TRUE(frames_until([&] { return idle_at(remote("a")); })) << log_text();

  // Download the whole tree: every folder is made locally, empty ones too, the loop is entered
  // once at most, and every file becomes a queue item.
  const fs::path target = home.path() / "got";
  const auto items_before = queue::queue_file_item_count(state->workspace.queue);
  tab().recursive_op = recursive_op_new(RecursiveKind::Download, remote(), nullptr, false,
                                        RecursiveDownload{false, target});
  gui_queue_pending_batch(state->services, state->workspace, state->workspace.active_tab);
  ASSERT_TRUE(frames_until([&] { return !tab().recursive_op && !tab().busy(); })) << log_text();
  for (const char* folder : {"", "a", "a/b", "a/empty", "none"}) {
    EXPECT_TRUE(fs::is_directory(target / folder)) << folder;
  }
  const auto items = queue::queue_file_item_count(state->workspace.queue) - items_before;
  EXPECT_GE(items, 2u);
  EXPECT_LE(items, 4u) << "the loop was walked more than once";

  // Delete it: nothing is left.
  tab().recursive_op = recursive_op_new(RecursiveKind::Delete, remote(), nullptr, false);
  gui_queue_pending_batch(state->services, state->workspace, state->workspace.active_tab);
  // The last commands may still be on their way once the walk has handed them all over.
  EXPECT_TRUE(frames_until([&] { return !tab().recursive_op && !fs::exists(tree); })) << log_text();
  EXPECT_TRUE(fs::is_directory(fs::path(test::kTestHome)));
}

// Links that lead nowhere but round (a link to itself, two links to each other), met by a
// download that follows links: each is left out with one line in the log saying so, and none
// is queued as a file (which could only fail).
TEST_P(ConnectionTabPeer, ALinkLoopIsLeftOutAndSaidSo) {
  const auto* account = ::getpwnam(test::kTestUser);
  ASSERT_NE(account, nullptr);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"self", "self"}, {"here", "there"}, {"there", "here"}};
  for (const auto& [link, to] : links) {
    fs::create_symlink(to, tree / "a" / link);
    ASSERT_EQ(::lchown((tree / "a" / link).c_str(), account->pw_uid, account->pw_gid), 0);
  }
  gui_connect(state->services, state->workspace, state->dialogs, site, remote());
  ASSERT_TRUE(frames_until([&] { return idle_at(remote()); })) << log_text();
  tab().recursive_op = recursive_op_new(RecursiveKind::Download, remote(), nullptr, false,
                                        RecursiveDownload{false, home.path() / "got"});
  gui_queue_pending_batch(state->services, state->workspace, state->workspace.active_tab);
  ASSERT_TRUE(frames_until([&] { return !tab().recursive_op && !tab().busy(); })) << log_text();
  const std::string log = log_text();
  std::set<std::string> queued;
  for (const auto& group : queue::queue_groups(state->workspace.queue)) {
    for (const auto& item : group.items) queued.insert(item.remote_name);
  }
  EXPECT_TRUE(queued.contains("deep.txt"));
  for (const auto& [link, to] : links) {
    const std::string line = recursive_op_link_loop_text(remote("a/" + link));
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said twice: " << line;
    EXPECT_FALSE(queued.contains(link)) << link << " queued as a file";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionTabPeer, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
