// Transfers in the real window under Xvfb, driven through the X server's own input as a user
// would, against real servers started here: a .txt of arbitrary bytes uploaded to a stock
// vsftpd and downloaded back unchanged; a download whose file-exists action is Resume onto an
// unrelated local file; a tab left idle until the server closed its connection, then a folder
// opened in it; a folder of symbolic links downloaded from pure-ftpd under "Follow links?" and
// uploaded, with a local link to a folder, to Apache's WebDAV; a slow download shown in the local
// pane while it is written, and one from WebDAV whose row grows with it while a shell deletes a
// file beside it; an error sentence longer than the window, in the status bar and the
// session log. Screenshots go to the build folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/options.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/manager.hpp"
#include "storage/settings_file.hpp"
#include "support/dav_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

// Last: it brings Xlib, whose macros would break the headers above.
#include "road_driver.hpp"
// Xlib's, which would stand for the log kind below.
#undef Status

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road::connect_through_the_bar;
using road::Connection;
using road::Driver;
using road::RoadHome;

// A road's home with settings of its own on top of the dark theme.
void save_options(const std::vector<std::pair<core::OptionId, std::string>>& values) {
  auto options = core::options_store_new();
  core::options_set_string(*options, core::OptionId::Theme, "dark");
  for (const auto& [id, value] : values) core::options_set_string(*options, id, value);
  ASSERT_TRUE(storage::settings_save(*options, nullptr));
}

std::string message_log(Driver& d) {
  std::string out;
  for (const auto& line : d.app().active().message_log) {
    out += std::to_string(static_cast<int>(line.kind)) + " " + line.text + "\n";
  }
  return out;
}

bool logged(Driver& d, core::LogKind kind, std::string_view text) {
  for (const auto& line : d.app().active().message_log) {
    if (line.kind == kind && line.text == text) return true;
  }
  return false;
}

bool queue_idle(Driver& d) {
  return queue::queue_file_item_count(d.app().workspace.queue) == 0 &&
         d.app().workspace.folder_jobs.empty() && !d.app().active().upload_walk &&
         !d.app().active().recursive_op;
}

// Picks the rows (a click, then Ctrl+clicks) and downloads them from the row menu.
void download_rows(Driver& d, const std::vector<std::string>& names) {
  const auto list = d.panel("remote_list");
  ASSERT_TRUE(list);
  d.click(d.find(names.front(), WidgetRole::Label, list));
  d.key(XK_Control_L, true);
  d.pump(2);
  for (std::size_t i = 1; i < names.size(); ++i) d.click(d.find(names[i], WidgetRole::Label, list));
  d.key(XK_Control_L, false);
  d.pump(2);
  ASSERT_EQ(d.app().active().remote_selection, std::set<std::string>(names.begin(), names.end()));
  d.click(d.find(names.front(), WidgetRole::Label, list), 3);
  d.click(d.find("Download", WidgetRole::MenuItem));
}

// Picks one row of the local list and uploads it from the row menu.
void upload_row(Driver& d, const std::string& name) {
  const auto list = d.panel("local_list");
  ASSERT_TRUE(list);
  d.click(d.find(name, WidgetRole::Label, list));
  ASSERT_EQ(d.app().active().local_selection, (std::set<std::string>{name}));
  d.click(d.find(name, WidgetRole::Label, list), 3);
  d.click(d.find("Upload", WidgetRole::MenuItem));
}

// `path`: where the folder opens; a link opens where it leads, as the server's PWD names it, so
// either path may show.
void open_remote_folder(Driver& d, const std::string& name, const std::string& path,
                        const std::string& row, const std::string& or_path = {}) {
  const WidgetRecord* folder = d.find(name, WidgetRole::Label, d.panel("remote_list"));
  ASSERT_NE(folder, nullptr) << name;
  const WidgetRecord target = *folder;
  d.double_click(target);
  ASSERT_TRUE(d.wait_for([&] {
    const ConnectionTab& tab = d.app().active();
    const auto rows = d.remote_rows();
    const std::string shown = tab.remote_path ? core::server_path_display(*tab.remote_path) : "";
    return (shown == path || (!or_path.empty() && shown == or_path)) &&
           std::find(rows.begin(), rows.end(), row) != rows.end();
  })) << "the folder "
      << path << " never showed:\n"
      << message_log(d);
}

void open_local_folder(Driver& d, const std::string& name) {
  const WidgetRecord* row = d.find(name, WidgetRole::Label, d.panel("local_list"));
  ASSERT_NE(row, nullptr) << name;
  const WidgetRecord target = *row;
  const std::string before = d.app().active().local_dir;
  d.double_click(target);
  ASSERT_TRUE(d.wait_for([&] { return d.app().active().local_dir != before; }))
      << "the local folder " << name << " did not open";
}

// Arbitrary bytes: lone CRs and LFs and CR LF pairs among them.
std::string arbitrary_text(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  out += "\nlast\r\n\r";
  return out;
}

// "Auto" moves a .txt as binary to a Unix server: uploaded to a vsftpd that stores the wire's
// bytes (no ascii_upload_enable) it arrives byte for byte, and one downloaded comes byte for
// byte too.
TEST(TextRoad, ATxtOfArbitraryBytesGoesToAStockVsftpdAndBackUnchanged) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  const fs::path pub = peer.root / "pub";
  RoadHome road;
  const std::string up = arbitrary_text(20'000, 1);
  const std::string down = arbitrary_text(30'000, 2);
  test::write_file(road.home.path() / "notes.txt", up);
  test::write_file(pub / "server.txt", down);
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  Connection c{
      "ftp://127.0.0.1", std::to_string(peer.port()), "", "", "pub", pub, "text-road-vsftpd.png",
      "No encryption"};
  c.entered_row = "server.txt";
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));

  ASSERT_NO_FATAL_FAILURE(upload_row(d, "notes.txt"));
  ASSERT_TRUE(d.wait_for([&] { return queue_idle(d) && fs::exists(pub / "notes.txt"); }, 60s))
      << message_log(d);
  EXPECT_TRUE(test::read_file(pub / "notes.txt") == up) << "the upload changed the file";
  // The server's side is listed again with the upload in it before anything else is picked.
  ASSERT_TRUE(d.wait_for([&] {
    const auto rows = d.remote_rows();
    return std::find(rows.begin(), rows.end(), "notes.txt") != rows.end() &&
           !d.app().active().busy();
  }));
  d.pump(5);

  ASSERT_NO_FATAL_FAILURE(download_rows(d, {"server.txt"}));
  const fs::path back = road.home.path() / "server.txt";
  ASSERT_TRUE(d.wait_for([&] { return queue_idle(d) && fs::exists(back); }, 60s)) << message_log(d);
  EXPECT_TRUE(test::read_file(back) == down) << "the download changed the file";
  EXPECT_FALSE(logged(d, core::LogKind::Command, "TYPE A")) << message_log(d);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / c.shot);
}

// With the download's file-exists action set to Resume, files that are not partial copies of
// the server's (a short one, and one longer than what is compared whole) are fetched
// whole, beside them, and the log says why; nothing is appended to them.
TEST(ResumeRoad, AnExplicitResumeOntoUnrelatedFilesDownloadsThemWhole) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  const fs::path pub = peer.root / "pub";
  RoadHome road;
  ASSERT_NO_FATAL_FAILURE(save_options({{core::OptionId::FileExistsActionDownload, "3"}}));
  test::write_random_file(pub / "big.bin", 100'000, 4);
  test::write_random_file(pub / "mid.bin", 60'000, 5);
  const fs::path home = road.home.path();
  test::write_file(home / "big.bin", "unrelated 12");
  // Varied bytes, which a comparison can tell from the server's (a run of one value proves
  // nothing and is fetched again unread).
  test::write_random_file(home / "mid.bin", 20'000, 77);
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  ASSERT_EQ(
      core::options_get_int(*d.app().services.options, core::OptionId::FileExistsActionDownload),
      3);
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(
      d, Connection{"ftp://127.0.0.1", std::to_string(peer.port()), "", "", "pub", pub,
                    "resume-road-vsftpd.png", "No encryption"}));

  ASSERT_NO_FATAL_FAILURE(download_rows(d, {"big.bin", "mid.bin"}));
  const auto whole = [&] {
    return queue_idle(d) && fs::file_size(home / "big.bin") == 100'000 &&
           fs::file_size(home / "mid.bin") == 60'000;
  };
  if (!d.wait_for(whole, 60s)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / "failed-resume-road-vsftpd.png");
    FAIL() << "big.bin " << fs::file_size(home / "big.bin") << " bytes, mid.bin "
           << fs::file_size(home / "mid.bin") << " bytes; "
           << queue::queue_status_summary(d.app().workspace.queue) << "\n"
           << message_log(d);
  }
  for (const char* name : {"big.bin", "mid.bin"}) {
    EXPECT_EQ(test::sha256_of_file(home / name), test::sha256_of_file(pub / name)) << name;
  }
  for (const char* name : {"big.bin", "mid.bin"}) {
    EXPECT_TRUE(logged(d, core::LogKind::Status,
                       fmt::format("{} doesn't start with the bytes the server has: it is not a "
                                   "partial copy of this file, so the whole file is downloaded "
                                   "again beside it",
                                   (home / name).string())))
        << message_log(d);
  }
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "resume-road-vsftpd.png");
}

// A tab left idle until the server's idle time-out closed its connection: the next folder
// opened connects again quietly and shows that folder, and only that folder's files.
TEST(IdleRoad, AFolderOpenedInATabTheServerClosedWhileIdleShowsThatFolder) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeerOptions options;
  options.idle_timeout_seconds = 1;
  test::FtpPeer peer = test::start_vsftpd(options);
  RoadHome road;
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  Connection c{"ftp://127.0.0.1",
               std::to_string(peer.port()),
               "",
               "",
               std::nullopt,
               peer.root,
               "idle-road-vsftpd.png",
               "No encryption"};
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));
  // The server's idle time-out ends the session (it may have done so already), and our end
  // closes with it.
  ASSERT_TRUE(d.wait_for([&] { return !test::connected_to(peer.port()); }, 30s))
      << (test::server_closed_connection(peer.port()) ? "left in CLOSE_WAIT"
                                                      : "the server kept the idle session");
  EXPECT_EQ(d.app().active().state, TabConnectionState::Connected);
  const std::size_t seen = d.app().active().message_log.size();

  ASSERT_NO_FATAL_FAILURE(open_remote_folder(d, "sub", "/sub", "inner.txt"));
  EXPECT_EQ(d.remote_rows(), (std::vector<std::string>{"..", "inner.txt"}));
  EXPECT_EQ(d.app().active().state, TabConnectionState::Connected);
  const auto& log = d.app().active().message_log;
  for (std::size_t i = seen; i < log.size(); ++i) {
    EXPECT_NE(log[i].kind, core::LogKind::Error) << log[i].text;
  }
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / c.shot);
}

// A folder holding links on pure-ftpd (MLSD lists them as "OS.unix=slink"): a link to a folder
// shows and opens as a folder; with everything in it selected, "Follow links?" answered Yes
// downloads each link as its target, and the queue ends with nothing failed. The downloaded
// folder, with a local link to a folder added, goes up to Apache's WebDAV whole.
TEST(LinkRoad, AFolderOfLinksComesFromPureFtpdAndGoesToApacheWhole) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::PureFtpd));
  test::FtpPeer ftp = test::start_pure_ftpd();
  const fs::path linked = ftp.root / "linked";
  test::write_file(linked / "real.txt", "the real file\n");
  fs::create_directories(linked / "data");
  test::write_random_file(linked / "data" / "inside.bin", 70'000, 8);
  fs::create_symlink("real.txt", linked / "to-real.txt");
  fs::create_directory_symlink("data", linked / "to-data");
  test::chown_tree(ftp.root, 65534, 65534);
  test::DavPeer dav = test::start_dav_server(test::DavServer::Apache);
  dav.write("readme.txt", "uploads land here\n");
  RoadHome road;
  const fs::path home = road.home.path();
  fs::create_directories(home / "fromftp");
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  Connection c{
      "ftp://127.0.0.1", std::to_string(ftp.port()), ftp.user,       ftp.password, "linked",
      ftp.root,          "link-road-pureftpd.png",   "No encryption"};
  c.entered_row = "to-data";
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));
  // The link to a folder is a folder, and opens as one.
  const engine::DirEntry* to_data = nullptr;
  for (const auto& entry : d.app().active().remote_listing->entries) {
    if (entry.name == "to-data") to_data = &entry;
  }
  ASSERT_NE(to_data, nullptr);
  EXPECT_TRUE(to_data->is_link);
  EXPECT_TRUE(to_data->is_dir);
  ASSERT_NO_FATAL_FAILURE(
      open_remote_folder(d, "to-data", "/linked/to-data", "inside.bin", "/linked/data"));
  ASSERT_NO_FATAL_FAILURE(open_remote_folder(d, "..", "/linked", "to-real.txt"));

  // Into a folder of this computer's: a double-click on it in the local list.
  ASSERT_NO_FATAL_FAILURE(open_local_folder(d, "fromftp"));
  ASSERT_EQ(fs::path(d.app().active().local_dir), home / "fromftp");
  ASSERT_NO_FATAL_FAILURE(download_rows(d, {"data", "real.txt", "to-data", "to-real.txt"}));
  ASSERT_TRUE(d.wait_for([&] { return d.find("Follow links?", std::nullopt) != nullptr; }, 10s))
      << "\"Follow links?\" was not asked";
  d.pump(2);
  d.screenshot(fs::path(QUILLON_SHOTS) / "link-road-follow-links.png");
  d.click(d.find("Yes", std::nullopt));
  const std::vector<std::string> files = {"real.txt", "to-real.txt", "data/inside.bin",
                                          "to-data/inside.bin"};
  const auto downloaded = [&] {
    if (!queue_idle(d)) return false;
    for (const auto& name : files) {
      if (!fs::exists(home / "fromftp" / name)) return false;
    }
    return true;
  };
  if (!d.wait_for(downloaded, 60s)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / "failed-link-road-download.png");
    FAIL() << queue::queue_status_summary(d.app().workspace.queue) << "\n" << message_log(d);
  }
  EXPECT_EQ(d.app().workspace.queue.failed.size(), 0u) << message_log(d);
  EXPECT_EQ(test::read_file(home / "fromftp" / "to-real.txt"), "the real file\n");
  EXPECT_FALSE(fs::is_symlink(home / "fromftp" / "to-data"));
  EXPECT_EQ(test::sha256_of_file(home / "fromftp" / "to-data" / "inside.bin"),
            test::sha256_of_file(linked / "data" / "inside.bin"));
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / c.shot);

  // A link to a folder of this computer's inside the folder to upload is followed.
  test::write_file(home / "elsewhere" / "far.txt", "far away\n");
  fs::create_directory_symlink(home / "elsewhere", home / "fromftp" / "to-elsewhere");
  Connection up{"dav://127.0.0.1", std::to_string(dav.port()), dav.user, dav.password, std::nullopt,
                dav.root,          "link-road-apache.png",     ""};
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, up));
  ASSERT_NO_FATAL_FAILURE(open_local_folder(d, ".."));
  ASSERT_EQ(fs::path(d.app().active().local_dir), home);
  ASSERT_NO_FATAL_FAILURE(upload_row(d, "fromftp"));
  std::vector<std::string> uploaded = files;
  uploaded.push_back("to-elsewhere/far.txt");
  const auto on_apache = [&] {
    if (!queue_idle(d)) return false;
    for (const auto& name : uploaded) {
      if (!fs::exists(dav.root / "fromftp" / name)) return false;
    }
    return true;
  };
  if (!d.wait_for(on_apache, 60s)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / "failed-link-road-upload.png");
    FAIL() << queue::queue_status_summary(d.app().workspace.queue) << "\n" << message_log(d);
  }
  for (const auto& name : uploaded) {
    EXPECT_TRUE(test::read_file(dav.root / "fromftp" / name) ==
                test::read_file(home / "fromftp" / name))
        << name;
  }
  EXPECT_EQ(d.app().workspace.queue.failed.size(), 0u) << message_log(d);
  EXPECT_NE(d.find("All transfers finished", std::nullopt), nullptr);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / up.shot);
}

// A download into an empty folder of this computer's, held to 512 KiB/s: the local pane shows the
// file once its first bytes are on the disk (not "Empty folder" until it ends). The queue's row
// menu is looked at on the way.
TEST(PartialRoad, TheLocalPaneShowsADownloadWhileItIsWritten) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  const fs::path pub = peer.root / "pub";
  RoadHome road;
  ASSERT_NO_FATAL_FAILURE(save_options(
      {{core::OptionId::EnableSpeedLimits, "1"}, {core::OptionId::SpeedlimitInbound, "512"}}));
  test::write_random_file(pub / "big.bin", 6'000'000, 9);
  const fs::path incoming = road.home.path() / "incoming";
  fs::create_directories(incoming);
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(
      d, Connection{"ftp://127.0.0.1", std::to_string(peer.port()), "", "", "pub", pub,
                    "partial-road-vsftpd.png", "No encryption"}));
  ASSERT_NO_FATAL_FAILURE(open_local_folder(d, "incoming"));
  ASSERT_TRUE(d.wait_for([&] {
    return d.find("Empty folder", WidgetRole::Label, d.panel("local_pane")) != nullptr;
  })) << "the empty folder does not say so";

  ASSERT_NO_FATAL_FAILURE(download_rows(d, {"big.bin"}));
  const fs::path target = incoming / "big.bin";
  std::error_code ec;
  ASSERT_TRUE(d.wait_for([&] { return fs::file_size(target, ec) > 0 && !ec; }))
      << "nothing was written:\n"
      << message_log(d);
  const auto shown = [&] {
    const auto rows = d.local_rows();
    return std::find(rows.begin(), rows.end(), "big.bin") != rows.end() &&
           d.find("Empty folder", WidgetRole::Label, d.panel("local_pane")) == nullptr;
  };
  const bool seen = d.wait_for(shown, 5s);
  const auto written = fs::file_size(target, ec);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "partial-road-local-pane.png");
  ASSERT_TRUE(seen) << "the local pane hid the file being written";
  EXPECT_LT(written, 6'000'000u) << "the download ended before the pane was looked at";

  // The queue's row menu, with the toolkit's spacing between its entries.
  const WidgetRecord* row = d.find("big.bin", WidgetRole::Label, d.panel("queue_panel"));
  ASSERT_NE(row, nullptr);
  d.click(row, 3);
  ASSERT_NE(d.find("Pause all", WidgetRole::MenuItem), nullptr);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "partial-road-queue-menu.png");
  d.key(XK_Escape, true);
  d.pump(1);
  d.key(XK_Escape, false);

  // The rest comes at full speed, whole.
  core::options_set_string(*d.app().services.options, core::OptionId::EnableSpeedLimits, "0");
  ASSERT_TRUE(d.wait_for([&] { return queue_idle(d); }, 60s)) << message_log(d);
  EXPECT_EQ(test::sha256_of_file(target), test::sha256_of_file(pub / "big.bin"));
}

// The local pane's entry of that name, as the pane holds it now.
std::optional<LocalEntry> local_entry(Driver& d, const std::string& name) {
  const ConnectionTab& tab = d.app().active();
  if (!tab.panes || !tab.panes->local_entries) return std::nullopt;
  for (const LocalEntry& e : *tab.panes->local_entries) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

// Two downloads from Apache's WebDAV into a folder of this computer's, held to 512 KiB/s: the
// local pane's row of the file being written grows with it, a file a shell deletes meanwhile
// leaves the pane, and once both have arrived their rows show their whole sizes, with no read
// of the folder asked for.
TEST(FollowRoad, TheLocalPaneFollowsADavDownloadAndTheShell) {
  test::DavPeer dav = test::start_dav_server(test::DavServer::Apache);
  std::string big(6'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  dav.write("big.bin", big);
  dav.write("notes.txt", "a few words\n");
  RoadHome road;
  ASSERT_NO_FATAL_FAILURE(save_options(
      {{core::OptionId::EnableSpeedLimits, "1"}, {core::OptionId::SpeedlimitInbound, "512"}}));
  const fs::path incoming = road.home.path() / "incoming";
  test::write_file(incoming / "stale.txt", "left from before");
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  Connection c{"dav://127.0.0.1", std::to_string(dav.port()), dav.user, dav.password, std::nullopt,
               dav.root,          "follow-road-apache.png",   ""};
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(d, c));
  ASSERT_NO_FATAL_FAILURE(open_local_folder(d, "incoming"));
  ASSERT_NO_FATAL_FAILURE(download_rows(d, {"big.bin", "notes.txt"}));

  const fs::path target = incoming / "big.bin";
  std::error_code ec;
  std::uint64_t first = 0;
  ASSERT_TRUE(d.wait_for([&] {
    const auto e = local_entry(d, "big.bin");
    if (e && e->size && *e->size > 0) first = *e->size;
    return first > 0;
  })) << "the row of the file being written never came:\n"
      << message_log(d);
  const bool grew = d.wait_for(
      [&] {
        const auto e = local_entry(d, "big.bin");
        return e && e->size && *e->size > first && *e->size < big.size();
      },
      10s);
  const auto on_disk = fs::file_size(target, ec);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "follow-road-growing.png");
  ASSERT_TRUE(grew) << "the row stayed at " << first << " bytes while " << on_disk
                    << " were on the disk";
  EXPECT_LT(on_disk, big.size()) << "the download ended before the row was looked at";

  fs::remove(incoming / "stale.txt");
  ASSERT_TRUE(d.wait_for(
      [&] {
        const auto rows = d.local_rows();
        return std::find(rows.begin(), rows.end(), "stale.txt") == rows.end();
      },
      10s))
      << "the file deleted in a shell stays listed";

  core::options_set_string(*d.app().services.options, core::OptionId::EnableSpeedLimits, "0");
  ASSERT_TRUE(d.wait_for([&] { return queue_idle(d); }, 60s)) << message_log(d);
  ASSERT_TRUE(d.wait_for(
      [&] {
        const auto b = local_entry(d, "big.bin");
        const auto n = local_entry(d, "notes.txt");
        return b && b->size == big.size() && n && n->size == 12u && !b->is_dir && !n->is_dir;
      },
      10s))
      << "the rows of the finished downloads do not show their sizes";
  EXPECT_EQ(test::read_file(target), big);
  d.pump(3);
  d.screenshot(fs::path(QUILLON_SHOTS) / "follow-road-done.png");
}

// Types a path of lower-case letters, "-" and "/" (no Shift) a few keys a frame: the window takes
// every key of a frame in order.
void type_quickly(Driver& d, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i += 8) {
    d.type_keys(text.substr(i, 8));
    d.pump(1);
  }
}

// A folder typed into the server's path bar that is not there: the error sentence is longer than
// the window is wide. The status bar and the session log show it cut with an ellipsis inside the
// window, and hovering it shows the whole sentence.
TEST(LongErrorRoad, ASentenceLongerThanTheWindowIsCutAndShownWholeOnHover) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  RoadHome road;
  Driver d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  ASSERT_NO_FATAL_FAILURE(connect_through_the_bar(
      d, Connection{"ftp://127.0.0.1", std::to_string(peer.port()), "", "", std::nullopt, peer.root,
                    "long-error-road-vsftpd.png", "No encryption"}));
  std::string folder = "/pub";
  while (folder.size() < 300) folder += "/a-folder-that-was-never-made";
  d.click(d.find("remote_path", WidgetRole::TextField));
  d.key(XK_Control_L, true);
  d.pump(1);
  d.key(XK_a, true);
  d.pump(2);
  d.key(XK_a, false);
  d.key(XK_Control_L, false);
  d.pump(1);
  type_quickly(d, folder);
  d.key(XK_Return, true);
  d.pump(2);
  d.key(XK_Return, false);
  const std::string sentence = "Could not open folder " + folder;
  ASSERT_TRUE(d.wait_for([&] { return logged(d, core::LogKind::Error, sentence); }))
      << message_log(d);
  d.pump(3);

  // Every record of the text, and whether one of them (the tooltip) lies inside the window
  // on more than one line.
  const auto records_of = [&](std::string_view text) {
    std::vector<WidgetRecord> out;
    for (const WidgetRecord& r : d.probe().records()) {
      if (r.label == text) out.push_back(r);
    }
    return out;
  };
  const float width = ImGui::GetIO().DisplaySize.x;
  const float line = ImGui::GetTextLineHeight();
  const auto shown_whole = [&](std::string_view text, const WidgetRecord& under) {
    for (const WidgetRecord& r : records_of(text)) {
      if (r.rect.min.y != under.rect.min.y && r.rect.min.x >= 0 && r.rect.max.x <= width &&
          r.rect.max.y - r.rect.min.y > 1.5f * line) {
        return true;
      }
    }
    return false;
  };

  const auto bar = d.panel("status_bar");
  ASSERT_TRUE(bar);
  const WidgetRecord* status = d.find(sentence, WidgetRole::Label, bar);
  ASSERT_NE(status, nullptr) << "the status bar does not show the error";
  EXPECT_LE(status->rect.max.x, bar->max.x - Ui::pt(260) + 1) << "cut at the window's edge";
  const WidgetRecord at_status = *status;
  d.move_to(at_status);
  ASSERT_TRUE(d.wait_for([&] { return shown_whole(sentence, at_status); }, 5s))
      << "hovering the status bar does not show the whole sentence";
  d.screenshot(fs::path(QUILLON_SHOTS) / "long-error-status-bar.png");

  d.click(d.find("Session log", WidgetRole::Tab));
  const std::string row_text = "Error " + sentence;
  ASSERT_TRUE(d.wait_for([&] { return d.find(row_text, WidgetRole::Label) != nullptr; }));
  const auto log = d.panel("queue_panel");
  ASSERT_TRUE(log);
  const WidgetRecord at_row = *d.find(row_text, WidgetRole::Label);
  EXPECT_LE(at_row.rect.max.x, log->max.x + 1) << "cut at the window's edge";
  d.move_to(at_row);
  ASSERT_TRUE(d.wait_for([&] { return shown_whole(row_text, at_row); }, 5s))
      << "hovering the log line does not show the whole sentence";
  d.screenshot(fs::path(QUILLON_SHOTS) / "long-error-log.png");
}

}  // namespace
}  // namespace quillon::gui
