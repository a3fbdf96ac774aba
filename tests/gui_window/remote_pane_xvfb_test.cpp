// The main road in the real window under Xvfb, driven through the X server's own input (the
// XTEST extension) as a user's mouse and keyboard would: type the address into the
// quick-connect bar, connect to a real vsftpd or sshd started here, see the listing, sort by
// size, select two files, download them through the queue and compare them with the server's
// (SHA-256); a screenshot of the connected window goes to the build folder.
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "core/size_format.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/dialogs/top_dialog.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/startup.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/gui_context.hpp"
#include "queue/manager.hpp"
#include "storage/login.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "support/env_guard.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

// Last: it brings Xlib, whose macros would break the headers above.
#include "road_driver.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road::connect_through_the_bar;
using road::Connection;
using road::Driver;
using road::RoadHome;

// A text file with LF line ends: "Auto" moves it as binary to a server that says it is Unix,
// so it arrives as it was.
constexpr std::string_view kNotes = "first line\nsecond line\n\nlast line\n";
// A name outside ASCII, in UTF-8 (grüße.txt).
const std::string kUtf8Name = "gr\u00fc\u00dfe.txt";

// Files of three sizes next to the server's own, so that sorting by size has something to do,
// and a text file.
void put_files(const fs::path& folder) {
  test::write_file(folder / "big.bin", std::string(300'000, 'b') + "end");
  test::write_file(folder / "mid.bin", std::string(40'000, 'm'));
  test::write_file(folder / "small.bin", std::string(900, 's'));
  test::write_file(folder / "notes.txt", kNotes);
}

// The test account's home holds other suites' folders besides a road's own, often more than the
// remote list shows at once (under a parallel run, or left by killed runs). Each sshd road
// meets such a home every time: folders that come before its own in the name order.
class CrowdedHome {
 public:
  explicit CrowdedHome(std::string_view served_name) {
    for (int i = 0; i < 40; ++i) {
      folders_.push_back(fs::path(test::kTestHome) /
                         fmt::format("quillon-crowd-{}-{:02}", served_name, i));
      fs::create_directories(folders_.back());
    }
  }
  ~CrowdedHome() {
    for (const fs::path& folder : folders_) fs::remove_all(folder);
  }
  CrowdedHome(const CrowdedHome&) = delete;
  CrowdedHome& operator=(const CrowdedHome&) = delete;

 private:
  std::vector<fs::path> folders_;
};

// The road itself, as a user walks it.
void walk_the_main_road(const Connection& c) {
  RoadHome road;
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  const std::string local_dir = d.app().active().local_dir;
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));

  // Sort by size: the files come smallest first, after the folders.
  d.click(d.find("Size", WidgetRole::Button, d.panel("remote_list")));
  ASSERT_TRUE(d.wait_for(
      [&] {
        const auto rows = d.remote_rows();
        const auto at = [&](const char* name) {
          return std::find(rows.begin(), rows.end(), name) - rows.begin();
        };
        return at("small.bin") < at("mid.bin") && at("mid.bin") < at("big.bin") &&
               at("big.bin") < static_cast<long>(rows.size());
      },
      10s));
  EXPECT_EQ(
      core::options_get_string(*d.app().services.options, core::OptionId::RemoteFilelistSortorder),
      "1,1");

  // Select two files: a click and a Ctrl+click.
  const auto list = d.panel("remote_list");
  d.click(d.find("mid.bin", WidgetRole::Label, list));
  d.key(XK_Control_L, true);
  d.pump(2);
  d.click(d.find("big.bin", WidgetRole::Label, list));
  d.key(XK_Control_L, false);
  d.pump(2);
  ASSERT_EQ(d.app().active().remote_selection, (std::set<std::string>{"big.bin", "mid.bin"}));
  d.pump(2);
  const std::string status =
      "Selected 2 files, " +
      core::format_size_with_options(*d.app().services.options, 300'003 + 40'000) + " total";
  EXPECT_NE(d.find(status, WidgetRole::Label), nullptr) << "the status line: " << status;

  // Download them through the queue from the row's menu.
  d.click(d.find("big.bin", WidgetRole::Label, list), 3);
  d.click(d.find("Download", WidgetRole::MenuItem));
  const auto downloaded = [&] {
    return queue::queue_file_item_count(d.app().workspace.queue) == 0 &&
           fs::exists(fs::path(local_dir) / "big.bin") &&
           fs::exists(fs::path(local_dir) / "mid.bin");
  };
  if (!d.wait_for(downloaded, 60s)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / ("failed-download-" + c.shot));
    std::string log;
    for (const auto& line : d.app().active().message_log) log += line.text + "\n";
    std::string here;
    for (const auto& e : fs::directory_iterator(local_dir)) here += e.path().string() + " ";
    FAIL() << "not downloaded: " << queue::queue_status_summary(d.app().workspace.queue)
           << "; selection " << d.app().active().remote_selection.size() << "; local dir "
           << local_dir << " now " << d.app().active().local_dir << " holds " << here << "\n"
           << log;
  }
  for (const char* name : {"big.bin", "mid.bin"}) {
    EXPECT_EQ(test::sha256_of_file(fs::path(local_dir) / name),
              test::sha256_of_file(c.served / name))
        << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(local_dir) / "small.bin"));

  // The text files, picked together and downloaded the same way, byte for byte what the server
  // holds (LF line ends, a UTF-8 name as it is).
  d.click(d.find(c.texts.front(), WidgetRole::Label, list));
  d.key(XK_Control_L, true);
  d.pump(2);
  for (std::size_t i = 1; i < c.texts.size(); ++i) {
    d.click(d.find(c.texts[i], WidgetRole::Label, list));
  }
  d.key(XK_Control_L, false);
  d.pump(2);
  ASSERT_EQ(d.app().active().remote_selection,
            std::set<std::string>(c.texts.begin(), c.texts.end()));
  d.click(d.find(c.texts.front(), WidgetRole::Label, list), 3);
  d.click(d.find("Download", WidgetRole::MenuItem));
  const auto texts_downloaded = [&] {
    if (queue::queue_file_item_count(d.app().workspace.queue) != 0) return false;
    for (const std::string& name : c.texts) {
      if (!fs::exists(fs::path(local_dir) / name)) return false;
    }
    return true;
  };
  if (!d.wait_for(texts_downloaded, 60s)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / ("failed-text-" + c.shot));
    FAIL() << "text files not downloaded: " << queue::queue_status_summary(d.app().workspace.queue);
  }
  for (const std::string& name : c.texts) {
    EXPECT_EQ(test::read_file(fs::path(local_dir) / name), test::read_file(c.served / name))
        << name;
  }
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / c.shot);
}

// vsftpd converts line ends in ASCII mode here (which "Auto" does not pick on a Unix server);
// it has no utf8_filesystem, so its FEAT does not list UTF8 and names are read in the local
// character set.
TEST(MainRoad, DownloadTwoFilesFromVsftpd) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeerOptions options;
  options.ascii_conversion = true;
  test::FtpPeer peer = test::start_vsftpd(options);
  put_files(peer.root);
  test::write_file(peer.root / kUtf8Name, "named in UTF-8\n");
  Connection connection{"ftp://127.0.0.1",
                        std::to_string(peer.port()),
                        "",
                        "",
                        std::nullopt,
                        peer.root,
                        "remote-pane-vsftpd.png",
                        "No encryption"};
  connection.texts.push_back(kUtf8Name);
  walk_the_main_road(connection);
}

TEST(MainRoad, DownloadTwoFilesFromSshd) {
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  auto peer = test::start_sshd();
  const fs::path served = fs::path(test::kTestHome) / "quillon-road";
  const CrowdedHome crowd("quillon-road");
  fs::remove_all(served);
  fs::create_directories(served);
  fs::permissions(served, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  put_files(served);
  walk_the_main_road(Connection{"sftp://127.0.0.1", std::to_string(peer->port()),
                                test::kSshTestUser, test::kSshTestPassword, "quillon-road", served,
                                "remote-pane-sshd.png", "Unknown host key"});
  fs::remove_all(served);
}

// The local pane's road: with both panes filled, a file and then a folder (a subfolder and an
// empty folder in it) are picked in the local list and uploaded from its menu; what the server
// holds matches (SHA-256). The local list stays as it was: an upload changes nothing here.
void walk_the_local_road(const Connection& c, const fs::path& target) {
  RoadHome road;
  const fs::path home = road.home.path();
  test::write_file(home / "report.pdf", "%PDF-1.4\n\x01\x02 not much of a report\n");
  // Sent as binary ("Auto" on a Unix server); the server holds it byte for byte as it is here.
  test::write_file(home / "memo.txt", kNotes);
  fs::create_directories(home / "photos" / "2026" / "empty");
  std::string picture(250'000, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 % 251);
  test::write_file(home / "photos" / "beach.raw", picture);
  test::write_file(home / "photos" / "2026" / "snow.raw", picture.substr(1000, 70'000));
  const std::vector<std::string> files = {"report.pdf", "memo.txt", "photos/beach.raw",
                                          "photos/2026/snow.raw"};

  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  ASSERT_EQ(fs::path(d.app().active().local_dir), home);
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));
  ASSERT_TRUE(d.wait_for([&] {
    const auto rows = d.local_rows();
    return std::find(rows.begin(), rows.end(), "photos") != rows.end() &&
           std::find(rows.begin(), rows.end(), "report.pdf") != rows.end();
  })) << "the local list never showed the home folder";
  const std::vector<std::string> local_before = d.local_rows();

  const auto upload_from_menu = [&](const char* name) {
    const auto list = d.panel("local_list");
    ASSERT_TRUE(list);
    d.click(d.find(name, WidgetRole::Label, list));
    ASSERT_EQ(d.app().active().local_selection, (std::set<std::string>{name}));
    d.click(d.find(name, WidgetRole::Label, list), 3);
    d.click(d.find("Upload", WidgetRole::MenuItem));
  };
  const auto on_server = [&](const std::vector<std::string>& names) {
    return [&, names] {
      if (queue::queue_file_item_count(d.app().workspace.queue) != 0 ||
          !d.app().workspace.folder_jobs.empty() || d.app().active().upload_walk) {
        return false;
      }
      for (const std::string& name : names) {
        if (!fs::exists(target / name)) return false;
      }
      return true;
    };
  };
  const auto fail_with_state = [&](const std::string& what) {
    d.screenshot(fs::path(QUILLON_SHOTS) / ("failed-" + c.shot));
    std::string log;
    for (const auto& line : d.app().active().message_log) log += line.text + "\n";
    return what + ": " + queue::queue_status_summary(d.app().workspace.queue) + "\n" + log;
  };

  ASSERT_NO_FATAL_FAILURE(upload_from_menu("report.pdf"));
  if (!d.wait_for(on_server({"report.pdf"}), 60s)) FAIL() << fail_with_state("file not uploaded");
  ASSERT_NO_FATAL_FAILURE(upload_from_menu("memo.txt"));
  if (!d.wait_for(on_server({"memo.txt"}), 60s)) FAIL() << fail_with_state("text not uploaded");
  ASSERT_NO_FATAL_FAILURE(upload_from_menu("photos"));
  if (!d.wait_for(on_server({"photos/beach.raw", "photos/2026/snow.raw"}), 60s)) {
    FAIL() << fail_with_state("folder not uploaded");
  }
  EXPECT_TRUE(
      d.wait_for([&] { return fs::is_directory(target / "photos" / "2026" / "empty"); }, 10s))
      << "the empty folder was not made on the server";
  for (const std::string& name : files) {
    EXPECT_TRUE(test::read_file(target / name) == test::read_file(home / name)) << name;
  }
  // Reloaded from its menu, the server's side shows what arrived; this computer's side is
  // unchanged.
  d.click(d.find("big.bin", WidgetRole::Label, d.panel("remote_list")), 3);
  d.click(d.find("Reload", WidgetRole::MenuItem));
  ASSERT_TRUE(d.wait_for(
      [&] {
        const auto rows = d.remote_rows();
        return std::find(rows.begin(), rows.end(), "report.pdf") != rows.end() &&
               std::find(rows.begin(), rows.end(), "photos") != rows.end();
      },
      20s))
      << "the remote list never showed the uploads";
  d.pump(3);
  EXPECT_EQ(d.local_rows(), local_before);
  d.screenshot(fs::path(QUILLON_SHOTS) / c.shot);
}

TEST(LocalRoad, UploadAFileAndAFolderToVsftpd) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  // ASCII uploads, picked by hand, arrive with CR LF on the wire; this vsftpd turns them back
  // into LF.
  test::FtpPeerOptions options;
  options.ascii_conversion = true;
  test::FtpPeer peer = test::start_vsftpd(options);
  // The anonymous user writes into "pub" only.
  const fs::path pub = peer.root / "pub";
  put_files(pub);
  walk_the_local_road(Connection{"ftp://127.0.0.1", std::to_string(peer.port()), "", "", "pub", pub,
                                 "local-pane-vsftpd.png", "No encryption"},
                      pub);
}

TEST(LocalRoad, UploadAFileAndAFolderToSshd) {
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  auto peer = test::start_sshd();
  const fs::path served = fs::path(test::kTestHome) / "quillon-local-road";
  const CrowdedHome crowd("quillon-local-road");
  fs::remove_all(served);
  fs::create_directories(served);
  put_files(served);
  // The test user writes into it.
  const struct passwd* user = ::getpwnam(test::kSshTestUser);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(::chown(served.c_str(), user->pw_uid, user->pw_gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(served)) {
    ASSERT_EQ(::chown(e.path().c_str(), user->pw_uid, user->pw_gid), 0) << e.path();
  }
  walk_the_local_road(Connection{"sftp://127.0.0.1", std::to_string(peer->port()),
                                 test::kSshTestUser, test::kSshTestPassword, "quillon-local-road",
                                 served, "local-pane-sshd.png", "Unknown host key"},
                      served);
  fs::remove_all(served);
}

// The site manager's road: a new SFTP site for the local sshd is made in the site manager
// (named, switched to SFTP in the picker, address, port and sign-in typed), "Connect" saves it
// and connects, and the server's listing appears in the remote pane.
TEST(SiteManagerRoad, ANewSftpSiteConnectsAndListsTheServer) {
  QUILLON_REQUIRE_PEER(test::test_account_unavailable());
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  auto peer = test::start_sshd();
  const fs::path served = fs::path(test::kTestHome) / "quillon-sites-road";
  const CrowdedHome crowd("quillon-sites-road");
  fs::remove_all(served);
  fs::create_directories(served);
  fs::permissions(served, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::TempDir settings{"quillon-sites-road"};
  test::TempDir home{"quillon-sites-road-home"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", settings.path().c_str()};
  test::EnvGuard home_env{"HOME", home.path().c_str()};
  {
    auto options = core::options_store_new();
    core::options_set_string(*options, core::OptionId::Theme, "dark");
    core::options_set_string(*options, core::OptionId::SavePasswords, "1");
    core::options_set_string(*options, core::OptionId::Timeout, "20");
    ASSERT_TRUE(storage::settings_save(*options, nullptr));
  }
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  const auto type_into = [&](std::string_view field, std::string_view text) {
    d.click(d.find(field, WidgetRole::TextField));
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << field << " did not take the keyboard";
    d.type(text);
  };

  gui_open_site_manager(d.app().documents, *d.app().services.options, d.app().dialogs,
                        std::nullopt);
  d.pump(3);
  d.click(d.find("Add a site", WidgetRole::Button));
  auto* prompt = top_dialog_as<TextPrompt>(d.app().dialogs);
  ASSERT_NE(prompt, nullptr);
  // The name field has the focus with the offered name in it: Ctrl+A, then the new name.
  d.key(XK_Control_L, true);
  d.type("a");
  d.key(XK_Control_L, false);
  d.type("Local sshd");
  EXPECT_EQ(prompt->model().input, "Local sshd");
  d.click(d.find("OK", std::nullopt));

  d.click(d.find("FTP", WidgetRole::Button));  // the protocol picker
  d.type("sftp");
  d.click(d.find("SFTP (over SSH)", WidgetRole::MenuItem));
  ASSERT_NO_FATAL_FAILURE(type_into("host", "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(type_into("port", std::to_string(peer->port())));
  // The new site left FTP's anonymous sign-in behind: it signs in with a password, and nothing
  // is filled in for the user to type over.
  EXPECT_EQ(d.find("Anonymous", std::nullopt), nullptr);
  auto* manager = top_dialog_as<SiteManagerDialog>(d.app().dialogs);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(selected_site(manager->model())->credentials.logon_type, core::LogonType::Password);
  EXPECT_TRUE(selected_site(manager->model())->credentials.user.empty());
  EXPECT_TRUE(selected_site(manager->model())->credentials.password.empty());
  d.pump(2);
  ASSERT_NO_FATAL_FAILURE(type_into("user", test::kSshTestUser));
  ASSERT_NO_FATAL_FAILURE(type_into("Password:", test::kSshTestPassword));
  d.pump(2);
  d.screenshot(fs::path(QUILLON_SHOTS) / "site-manager-new-sftp-site.png");
  const core::Site* typed = selected_site(manager->model());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->name, "Local sshd");
  EXPECT_EQ(typed->server.protocol, core::kProtocolSftp);
  EXPECT_EQ(typed->server.host, "127.0.0.1");
  EXPECT_EQ(typed->server.port, peer->port());
  EXPECT_EQ(typed->credentials.logon_type, core::LogonType::Password);
  EXPECT_EQ(typed->credentials.user, test::kSshTestUser);
  d.click(d.find("Connect", WidgetRole::PrimaryButton));
  // A typed password waits for "Keep passwords?": its default keeps it.
  d.click(d.find("Done", std::nullopt));
  d.pump(3);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(d.app().dialogs), nullptr);

  // The site was saved before the connection started.
  const storage::SitesLoadResult saved = storage::sites_load();
  const auto sites = storage::sites_flatten(saved.trees.own_sites);
  ASSERT_FALSE(sites.empty());
  EXPECT_EQ(sites.back()->name, "Local sshd");
  EXPECT_EQ(sites.back()->server.protocol, core::kProtocolSftp);
  EXPECT_EQ(sites.back()->server.port, peer->port());

  // The first visit's host-key question is answered as a user who trusts this server.
  std::vector<std::string> asked;
  const auto listed = [&] {
    for (const WidgetRole role : {WidgetRole::PrimaryButton, WidgetRole::Button}) {
      if (const WidgetRecord* b = d.find("Trust and connect", role)) {
        if (!d.app().dialogs.empty()) asked.push_back(d.app().dialogs.back()->title());
        d.click(b);
        return false;
      }
    }
    return d.app().active().remote_listing.has_value() && !d.remote_rows().empty();
  };
  const auto fail_with_state = [&](std::string_view what) {
    d.screenshot(fs::path(QUILLON_SHOTS) / "failed-site-manager-sshd.png");
    std::string log;
    for (const auto& line : d.app().active().message_log) log += line.text + "\n";
    FAIL() << what << "; tab state " << static_cast<int>(d.app().active().state) << "\n" << log;
  };
  if (!d.wait_for(listed)) {
    fail_with_state("no listing");
    return;
  }
  if (d.scroll_to_row("remote_list", "quillon-sites-road") == nullptr) {
    fail_with_state("the listing never showed quillon-sites-road");
    return;
  }
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Unknown host key"), asked.end())
      << "the host-key window was never answered";
  const ConnectionTab& tab = d.app().active();
  EXPECT_EQ(tab.state, TabConnectionState::Connected);
  ASSERT_TRUE(tab.site);
  EXPECT_EQ(tab.site->name, "Local sshd");
  // The first saved password brings the offer to keep passwords; the user keeps the choice.
  if (const WidgetRecord* done = d.find("Done", WidgetRole::PrimaryButton)) d.click(done);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "site-manager-sshd-connected.png");
  fs::remove_all(served);
}

// "Connect" on one site while another holds a new password typed in this window: before
// "Keep passwords?" is answered sites.xml keeps what it had; "Keep them" writes the new
// password, then the connection to the site picked starts and lists the server.
TEST(SiteManagerRoad, ConnectAsksBeforeANewPasswordReachesTheSitesFile) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  RoadHome road;
  const auto saved_password = [](std::string_view name) {
    const storage::SitesLoadResult loaded = storage::sites_load();
    for (const core::Site* site : storage::sites_flatten(loaded.trees.own_sites)) {
      if (site->name == name) return site->credentials.password;
    }
    return std::string("<no site>");
  };
  {
    auto options = core::options_store_new();
    storage::LoginStore lock(options);
    core::Site edited;
    edited.name = "Edited";
    edited.server.protocol = core::kProtocolSftp;
    edited.server.host = "127.0.0.1";
    edited.server.port = test::free_loopback_port();
    edited.credentials.logon_type = core::LogonType::Password;
    edited.credentials.user = "me";
    core::Site ftp;
    ftp.name = "Local FTP";
    ftp.server.protocol = core::kProtocolInsecureFtp;
    ftp.server.host = "127.0.0.1";
    ftp.server.port = peer.port();
    ftp.credentials = core::credentials_default();
    storage::SiteTrees trees;
    trees.own_sites = {storage::SiteNode{edited}, storage::SiteNode{ftp}};
    ASSERT_TRUE(storage::sites_save(trees, lock, *options));
  }
  ASSERT_EQ(saved_password("Edited"), "");
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  gui_open_site_manager(d.app().documents, *d.app().services.options, d.app().dialogs,
                        std::nullopt);
  d.pump(3);
  d.click(d.find("Edited", WidgetRole::NavItem));
  d.click(d.find("Password:", WidgetRole::TextField));
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  d.type("new-pw1");
  auto* manager = top_dialog_as<SiteManagerDialog>(d.app().dialogs);
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(selected_site(manager->model())->credentials.password, "new-pw1");
  d.click(d.find("Local FTP", WidgetRole::NavItem));
  d.click(d.find("Connect", WidgetRole::PrimaryButton));
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "site-manager-connect-asks-keep-passwords.png");
  ASSERT_NE(d.find("Keep them", std::nullopt), nullptr) << "\"Keep passwords?\" was not asked";
  EXPECT_EQ(saved_password("Edited"), "");
  EXPECT_EQ(d.app().active().state, TabConnectionState::NotConnected);

  d.click(d.find("Keep them", std::nullopt));
  d.click(d.find("Done", std::nullopt));
  d.pump(3);
  EXPECT_EQ(top_dialog_as<SiteManagerDialog>(d.app().dialogs), nullptr);
  EXPECT_EQ(saved_password("Edited"), "new-pw1");
  ASSERT_TRUE(d.wait_for([&] {
    const auto rows = d.remote_rows();
    return std::find(rows.begin(), rows.end(), "hello.txt") != rows.end();
  })) << "the site picked was not connected";
  ASSERT_TRUE(d.app().active().site);
  EXPECT_EQ(d.app().active().site->name, "Local FTP");
}

}  // namespace
}  // namespace quillon::gui
