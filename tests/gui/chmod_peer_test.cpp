// Access rights changed through the window's model against real servers: one file, then a
// folder and everything inside it with the group digit kept per entry, read back from the
// disk and from a new listing. vsftpd over FTP and sshd over SFTP, signed in as the test
// account.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/listing.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/access_rights.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/panes/remote/remote_recursive.hpp"
#include "gui/tabs/connect.hpp"
#include "peer_site_fixture.hpp"

namespace quillon::gui::testing {
namespace {

std::uint32_t disk_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

struct ChmodPeer : PeerSiteFixture {
  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    trust_server_keys();
    make_base("chmod");
    make(base, 0755, true);
  }

  void make(const fs::path& path, std::uint32_t mode, bool folder) {
    if (folder) {
      fs::create_directories(path);
    } else {
      test::write_file(path, "x");
    }
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  bool frames_until(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // What a frame of the window does for the tab: its events, then (the remote pane) a
      // waiting recursive operation started once the tab is idle.
      gui_handle_engine_events(*state);
      gui_start_next_recursive_op(state->services, state->workspace);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::string log() const {
    std::string out;
    for (const auto& entry : state->active().message_log) out += entry.text + "\n";
    return out;
  }
  ConnectionTab& tab() { return state->active(); }
  bool idle() { return !tab().busy() && !tab().recursive_op && tab().waiting_ops.empty(); }
  // Opens the folder in the tab and waits for its fresh listing.
  void open(const std::string& below) {
    const core::ServerPath path = remote(below);
    const std::uint64_t before = tab().remote_generation;
    tab_send_list(*state->services.options, tab(), path, true);
    ASSERT_TRUE(frames_until(
        [&] {
          return tab().remote_generation > before && tab().remote_listing->path == path && idle();
        },
        30))
        << log();
  }
  // The modes of the open folder's entries as its listing shows them.
  std::map<std::string, std::uint32_t> listed_modes() {
    std::map<std::string, std::uint32_t> out;
    for (const auto& entry : tab().remote_listing->entries) {
      out[entry.name] = engine::permission_mode_from_text(entry.permissions).value_or(~0u);
    }
    return out;
  }
};

TEST_P(ChmodPeer, AFileAndAFolderTreeGetTheirNewRightsReadBackFromANewListing) {
  make(base / "one.txt", 0644, false);
  make(base / "tree", 0755, true);
  make(base / "tree" / "a.txt", 0664, false);
  make(base / "tree" / "b.txt", 0640, false);
  make(base / "tree" / "sub", 0775, true);
  make(base / "tree" / "sub" / "c.txt", 0604, false);

  gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
  ASSERT_TRUE(frames_until([&] { return tab().remote_listing && idle(); }, 30)) << log();

  // One file: the window opened on it, the text typed, "Apply".
  tab().remote_selection = {"one.txt"};
  gui_open_access_rights(pane_parts(*state));
  auto* dialog = dynamic_cast<AccessRightsDialog*>(state->dialogs.back().get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->model().mode_text, "644");
  dialog->model().mode_text = "600";
  access_rights_text_edited(dialog->model());
  ASSERT_TRUE(access_rights_apply(pane_parts(*state), dialog->model()));
  state->dialogs.pop_back();
  ASSERT_TRUE(frames_until([&] { return disk_mode(base / "one.txt") == 0600; }, 30)) << log();

  // The folder and everything inside: owner 7, group as each entry had it, others nothing.
  tab().remote_selection = {"tree"};
  gui_open_access_rights(pane_parts(*state));
  dialog = dynamic_cast<AccessRightsDialog*>(state->dialogs.back().get());
  ASSERT_NE(dialog, nullptr);
  dialog->model().mode_text = "7x0";
  access_rights_text_edited(dialog->model());
  dialog->model().recursive = true;
  ASSERT_TRUE(access_rights_apply(pane_parts(*state), dialog->model()));
  state->dialogs.pop_back();
  const std::map<fs::path, std::uint32_t> expected = {{base / "tree", 0750},
                                                      {base / "tree" / "a.txt", 0760},
                                                      {base / "tree" / "b.txt", 0740},
                                                      {base / "tree" / "sub", 0770},
                                                      {base / "tree" / "sub" / "c.txt", 0700}};
  ASSERT_TRUE(frames_until(
      [&] {
        if (!idle()) return false;
        for (const auto& [path, mode] : expected) {
          if (disk_mode(path) != mode) return false;
        }
        return true;
      },
      60))
      << log();

  open("");
  EXPECT_EQ(listed_modes().at("one.txt"), 0600u);
  EXPECT_EQ(listed_modes().at("tree"), 0750u);
  open("tree");
  EXPECT_EQ(listed_modes(), (std::map<std::string, std::uint32_t>{
                                {"a.txt", 0760}, {"b.txt", 0740}, {"sub", 0770}}));
  open("tree/sub");
  EXPECT_EQ(listed_modes(), (std::map<std::string, std::uint32_t>{{"c.txt", 0700}}));
}

// Links inside the tree are left alone (a server changes a link's target, which here lies
// outside the chosen tree) and the log says so.
TEST_P(ChmodPeer, ARecursiveChangeLeavesLinksAndTheirTargetsAlone) {
  make(base / "outside.txt", 0644, false);
  make(base / "outside", 0755, true);
  make(base / "tree", 0755, true);
  make(base / "tree" / "a.txt", 0644, false);
  fs::create_symlink(base / "outside.txt", base / "tree" / "file-link");
  fs::create_symlink(base / "outside", base / "tree" / "folder-link");
  for (const char* name : {"file-link", "folder-link"}) {
    ASSERT_EQ(::lchown((base / "tree" / name).c_str(), account->pw_uid, account->pw_gid), 0);
  }

  gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
  ASSERT_TRUE(frames_until([&] { return tab().remote_listing && idle(); }, 30)) << log();
  tab().remote_selection = {"tree"};
  gui_open_access_rights(pane_parts(*state));
  auto* dialog = dynamic_cast<AccessRightsDialog*>(state->dialogs.back().get());
  ASSERT_NE(dialog, nullptr);
  dialog->model().mode_text = "700";
  access_rights_text_edited(dialog->model());
  dialog->model().recursive = true;
  ASSERT_TRUE(access_rights_apply(pane_parts(*state), dialog->model()));
  state->dialogs.pop_back();
  ASSERT_TRUE(
      frames_until([&] { return idle() && disk_mode(base / "tree" / "a.txt") == 0700; }, 60))
      << log();
  ASSERT_TRUE(frames_until([&] { return idle(); }, 10));
  EXPECT_EQ(disk_mode(base / "tree"), 0700u);
  EXPECT_EQ(disk_mode(base / "outside.txt"), 0644u);
  EXPECT_EQ(disk_mode(base / "outside"), 0755u);
  for (const char* name : {"file-link", "folder-link"}) {
    const auto link = core::server_path_child(remote("tree"), name);
    ASSERT_TRUE(link);
    EXPECT_NE(log().find(recursive_op_link_unchanged_text(*link)), std::string::npos)
        << name << "\n"
        << log();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ChmodPeer, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
