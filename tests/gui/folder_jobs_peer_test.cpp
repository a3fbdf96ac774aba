// Whole folders through the queue's folder items against real servers: a tree of 1,000 files
// in 100 folders, with empty folders, is uploaded by a folder job and downloaded back by
// another, and both copies are identical to it; and a remote file opened for editing, changed
// locally and sent back. vsftpd over FTP and sshd over SFTP, signed in as the test account.
// Links in a downloaded tree, on those and on pyftpdlib, which names a folder entered through
// a link by the link's path: a folder many links lead to is copied once whatever the order of
// names, and a relative link beyond a link is copied as `cp -rL` copies it. A folder that
// pure-ftpd lists only in part fails with the server's words.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "gui/editing/edited_files.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/tabs/connect.hpp"
#include "peer_site_fixture.hpp"

namespace quillon::gui::testing {
namespace {

// Every entry below `root`: relative path -> content, or "<folder>".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = fs::relative(entry.path(), root).string();
    out[key] = entry.is_directory() ? std::string("<folder>") : test::read_file(entry.path());
  }
  return out;
}

// The entries two trees disagree on, with a short look at each side: the whole trees are too
// long for a failure message to show.
std::string tree_difference(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& want) {
  auto brief = [](const std::map<std::string, std::string>& tree, const std::string& key) {
    const auto found = tree.find(key);
    if (found == tree.end()) return std::string("<missing>");
    return fmt::format("{} bytes \"{}\"", found->second.size(), found->second.substr(0, 12));
  };
  std::string out;
  int shown = 0;
  std::set<std::string> keys;
  for (const auto& [key, value] : got) keys.insert(key);
  for (const auto& [key, value] : want) keys.insert(key);
  for (const auto& key : keys) {
    const auto a = got.find(key);
    const auto b = want.find(key);
    if (a != got.end() && b != want.end() && a->second == b->second) continue;
    if (++shown > 10) break;
    out += fmt::format("  {}: got {}, want {}\n", key, brief(got, key), brief(want, key));
  }
  return out.empty() ? std::string("(no difference)") : out;
}

struct FolderJobsPeer : PeerSiteFixture {
  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    queue::queue_clear_all(state->workspace.queue);  // the saved queue's items go elsewhere
    trust_server_keys();
    make_base("jobs");
  }

  bool frames_until(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      gui_handle_engine_events(*state);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  bool queue_finished() {
    return state->workspace.folder_jobs.empty() &&
           queue::queue_groups(state->workspace.queue).empty();
  }

  std::string failures() const {
    std::string out;
    for (const auto& failed : state->workspace.queue.failed) {
      out += failed.item.local_path + ": " + failed.item.failure_reason + "\n";
    }
    for (const auto& entry : state->active().message_log) out += entry.text + "\n";
    return out;
  }

  void queue_folder(bool download, const fs::path& local, const core::ServerPath& remote_folder) {
    queue::QueueItem item;
    item.folder = true;
    item.download = download;
    item.local_path = local.string();
    item.remote_path = remote_folder;
    queue::queue_add_item(state->workspace.queue, "", site.server, site.credentials,
                          std::move(item));
    queue::queue_set_processing(state->workspace.queue, true);
  }

  // Downloads the remote folder `below` into `local` by a folder job; the number of folders its
  // walk listed.
  std::size_t download_folder(const std::string& below, const fs::path& local) {
    std::size_t listed = 0;
    queue_folder(true, local, remote(below));
    EXPECT_TRUE(frames_until(
        [&] {
          for (const auto& job : state->workspace.folder_jobs) {
            if (job.operation) listed = std::max(listed, job.operation->folders_listed);
          }
          return queue_finished();
        },
        120))
        << failures();
    EXPECT_TRUE(state->workspace.queue.failed.empty()) << failures();
    return listed;
  }

  // Hands what the test made below `base` to the account the server writes as.
  void own_base() {
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), server_uid(), server_gid()), 0);
    }
  }
};

using FolderJobLinksPeer = FolderJobsPeer;

TEST_P(FolderJobsPeer, ATreeUploadedByAFolderJobAndDownloadedBackIsIdentical) {
  const fs::path tree = home / "tree";
  for (int f = 0; f < 100; ++f) {
    const fs::path folder = tree / fmt::format("d{:02}", f / 10) / fmt::format("s{}", f % 10);
    for (int i = 0; i < 10; ++i) {
      test::write_file(folder / fmt::format("f{}.dat", i),
                       fmt::format("{}:{}\n{}", f, i, std::string(f * i, 'z')));
    }
  }
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "d03" / "nested" / "deeper");
  fs::create_directories(tree / "d07" / "s2" / "blank");
  const auto original = tree_of(tree);
  ASSERT_EQ(std::count_if(original.begin(), original.end(),
                          [](const auto& e) { return e.second != "<folder>"; }),
            1000);

  queue_folder(false, tree, remote("up"));
  ASSERT_TRUE(frames_until([&] { return queue_finished(); }, 300)) << failures();
  EXPECT_TRUE(state->workspace.queue.failed.empty()) << failures();
  const auto uploaded = tree_of(base / "up");
  EXPECT_TRUE(uploaded == original) << tree_difference(uploaded, original) << failures();

  const fs::path back = home / "back";
  queue_folder(true, back, remote("up"));
  ASSERT_TRUE(frames_until([&] { return queue_finished(); }, 300)) << failures();
  EXPECT_TRUE(state->workspace.queue.failed.empty()) << failures();
  const auto downloaded = tree_of(back);
  EXPECT_TRUE(downloaded == original) << tree_difference(downloaded, original) << failures();
}

TEST_P(FolderJobsPeer, AnEditedFileIsOpenedWithTheDefaultProgramAndItsChangeSentBack) {
  // The program removes its folder of edited copies when its window closes; this test ends
  // before that, so it removes the folder itself.
  struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit() {
      std::error_code ignored;
      if (!dir.empty()) fs::remove_all(dir, ignored);
    }
  } edit_folder{state->workspace.edits.temp_dir};
  test::write_file(base / "notes.dat", "before\n");
  ASSERT_EQ(::chown((base / "notes.dat").c_str(), account->pw_uid, account->pw_gid), 0);
  // xdg-open is a recording stub found first on PATH.
  const fs::path bin = home / "bin";
  const fs::path record = home / "opened";
  test::write_file(bin / "xdg-open",
                   fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}.tmp' && mv '{}.tmp' '{}'\n",
                               record.string(), record.string(), record.string()));
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::EnvGuard stub_path("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());

  gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
  ASSERT_TRUE(
      frames_until([&] { return state->active().remote_listing && !state->active().busy(); }, 30))
      << failures();
  ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options, remote(""),
                                       "notes.dat", 7, std::nullopt));
  ASSERT_TRUE(frames_until([&] { return fs::exists(record); }, 60)) << failures();
  const auto& entry = state->workspace.edits.entries.at(0);
  EXPECT_EQ(test::read_file(record), entry.local_path + "\n");
  EXPECT_EQ(test::read_file(entry.local_path), "before\n");
  EXPECT_EQ(entry.state, queue::kEditStateEditing);

  test::write_file(entry.local_path, "after, and longer\n");
  SendBackWindow* window = nullptr;
  ASSERT_TRUE(frames_until(
      [&] {
        window = state->dialogs.empty()
                     ? nullptr
                     : dynamic_cast<SendBackWindow*>(state->dialogs.back().get());
        return window != nullptr;
      },
      10));
  ASSERT_TRUE(send_back_next(state->workspace, window->model()));
  send_back_apply(state->workspace, state->dialogs, window->model(), SendBackChoice::SendBack);
  ASSERT_TRUE(frames_until(
      [&] {
        return test::read_file(base / "notes.dat") == "after, and longer\n" &&
               !edit_has_pending_transfers(state->workspace);
      },
      60))
      << failures();
  EXPECT_EQ(state->workspace.edits.entries.at(0).state, queue::kEditStateEditing);
}

// 300 links to one folder, their names before the folder's or after it: two listings and one
// copy either way (before, with the links first: 302 listings, and on pyftpdlib 301 copies).
TEST_P(FolderJobLinksPeer, AFolderManyLinksLeadToIsCopiedOnceWhateverTheOrderOfNames) {
  for (bool links_first : {true, false}) {
    const std::string top = links_first ? "links-first" : "links-last";
    SCOPED_TRACE(top);
    const std::string real = links_first ? "zreal" : "areal";
    test::write_file(base / top / real / "inside.txt", "inside\n");
    for (int i = 0; i < 300; ++i) {
      fs::create_directory_symlink(real, base / top / fmt::format("l{:03}", i));
    }
    own_base();
    const fs::path got = home / ("got-" + top);
    const std::size_t listings = download_folder(top, got);
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(got)) {
      if (entry.path().filename() == "inside.txt") ++copies;
    }
    std::printf("  %s, %s: %zu listings, %zu copies\n", peer_test_name({GetParam(), 0}).c_str(),
                top.c_str(), listings, copies);
    EXPECT_EQ(listings, 2u);
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(test::read_file(got / real / "inside.txt"), "inside\n");
  }
}

// /top/link -> ../real/deep, and in it sib -> ../sibling: the copy holds /real/sibling's file
// under link/sib, beside top's own "sibling", as `cp -rL` copies the tree.
TEST_P(FolderJobLinksPeer, ARelativeLinkBeyondALinkIsCopiedAsCpRLCopiesIt) {
  test::write_file(base / "top" / "sibling" / "other.txt", "other\n");
  test::write_file(base / "real" / "deep" / "deep.txt", "deep\n");
  test::write_file(base / "real" / "sibling" / "lost.txt", "lost\n");
  fs::create_directory_symlink("../real/deep", base / "top" / "link");
  fs::create_directory_symlink("../sibling", base / "real" / "deep" / "sib");
  own_base();
  const fs::path want = home / "want";
  const auto [status, output] =
      test::run_program({"/bin/cp", "-rL", (base / "top").string(), want.string()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(test::read_file(want / "link" / "sib" / "lost.txt"), "lost\n");
  const fs::path got = home / "got";
  download_folder("top", got);
  const auto copied = tree_of(got);
  const auto expected = tree_of(want);
  EXPECT_TRUE(copied == expected) << tree_difference(copied, expected) << failures();
}

using FolderJobCutListingPeer = FolderJobsPeer;

// 150 files behind the server's cap of 100 ("226 Output truncated to 100 matches"): the folder
// item fails with those words, and nothing of the folder is taken for the whole of it.
TEST_P(FolderJobCutListingPeer, AFolderTheServerListsInPartFailsWithItsWords) {
  for (int i = 0; i < 150; ++i) test::write_file(base / "many" / fmt::format("f{:03}", i), "x");
  own_base();
  const fs::path got = home / "got";
  queue_folder(true, got, remote("many"));
  ASSERT_TRUE(frames_until([&] { return queue_finished(); }, 120)) << failures();
  ASSERT_EQ(state->workspace.queue.failed.size(), 1u) << failures();
  const auto& failed = state->workspace.queue.failed.front().item;
  EXPECT_TRUE(failed.folder);
  EXPECT_EQ(failed.failure_reason,
            fmt::format("Could not list {} in full (the server said \"Output truncated to {} "
                        "matches\"): the folder was not copied.",
                        core::server_path_display(remote("many")), kPureFtpdListingCap));
  std::size_t copied = 0;
  if (fs::exists(got)) {
    for (const auto& entry : fs::recursive_directory_iterator(got))
      copied += entry.is_regular_file();
  }
  EXPECT_EQ(copied, 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, FolderJobCutListingPeer, ::testing::Values(Peer::PureFtpd),
                         peer_test_name);

INSTANTIATE_TEST_SUITE_P(Servers, FolderJobLinksPeer,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd, Peer::Pyftpdlib),
                         peer_test_name);

INSTANTIATE_TEST_SUITE_P(Servers, FolderJobsPeer, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
