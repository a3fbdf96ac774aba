// The "Find" window against real servers: a tree of 10,000 files in 1,000 folders (and a link
// back to the top) searched on vsftpd over FTP and on sshd over SFTP through the window's tab;
// the matches are exactly what `find` lists in the served folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

#include "gui/search/search_model.hpp"
#include "gui/tabs/connect.hpp"
#include "peer_site_fixture.hpp"

namespace quillon::gui::testing {
namespace {

struct SearchPeer : PeerSiteFixture {
  fs::path tree;

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    const auto* account = ::getpwnam(test::kTestUser);
    ASSERT_NE(account, nullptr);
    tree = served_folder() / fmt::format("find-{}", ::getpid());
    fs::remove_all(tree);
    // 10 folders of 99 folders each: 1,000 folders, 10 files in every one.
    for (int g = 0; g < 10; ++g) {
      for (int s = -1; s < 99; ++s) {
        const fs::path folder = s < 0 ? tree / fmt::format("g{}", g)
                                      : tree / fmt::format("g{}", g) / fmt::format("s{}", s);
        fs::create_directories(folder);
        for (int f = 0; f < 10; ++f) test::write_file(folder / fmt::format("f{}.txt", f), "x");
      }
    }
    fs::create_directory_symlink("..", tree / "g0" / "up");
    ASSERT_EQ(::lchown(tree.c_str(), account->pw_uid, account->pw_gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid), 0);
    }
  }
  void TearDown() override {
    if (!tree.empty()) fs::remove_all(tree);
  }

  ConnectionTab& tab() { return state->active(); }
};

TEST_P(SearchPeer, EveryMatchOfTheServerWalkIsWhatFindLists) {
  const auto start = *core::server_path_parse(tree.string(), core::ServerType::Unix);
  gui_connect(state->services, state->workspace, state->dialogs, site, start);
  ASSERT_TRUE(frames_until(
      [&] { return tab().remote_path == start && !tab().busy() && tab().remote_listing; },
      std::chrono::seconds(30)));

  SearchModel model = search_model_new(state->services, state->workspace);
  ASSERT_EQ(model.mode, SearchMode::Server);
  model.filter.conditions.clear();  // every file and folder
  search_start(model, state->services, state->workspace);
  ASSERT_FALSE(model.message) << *model.message;
  ASSERT_TRUE(frames_until(
      [&] {
        search_take_results(model, state->workspace);
        return !search_searching(model);
      },
      std::chrono::seconds(300)));

  std::set<std::string> found;
  for (const SearchRow& row : model.server_rows) {
    ASSERT_TRUE(row.server_folder);
    const bool inserted =
        found.insert(core::server_path_format_file(*row.server_folder, row.name)).second;
    EXPECT_TRUE(inserted) << row.name << " found twice";
  }
  const auto [status, listed] = test::run_program({"find", tree.string(), "-mindepth", "1"});
  ASSERT_EQ(status, 0);
  std::set<std::string> expected;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) expected.insert(line);
  ASSERT_EQ(expected.size(), 11001u);  // the tree as built: 1,000 folders, 10,000 files, a link
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, SearchPeer, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
