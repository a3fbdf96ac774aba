// The prompts of real connections, drawn in headless frames of the whole window and answered
// by clicks: sshd with a host key never seen (its fingerprint shown, "trust always" connects
// and the next connect asks nothing) and with a changed key (the mismatch shown, no
// connection without the user); vsftpd with explicit TLS and a self-signed certificate (the
// certificate window with its details, the answer remembered from now on), and with a
// certificate other than the one trusted before for it (said to have changed, no connection
// until the user confirms).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "engine/net/tls.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/security/host_key_prompt.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/tabs/connect.hpp"
#include "queue/manager.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_peer.hpp"
#include "support/test_account.hpp"

namespace quillon::gui::testing {
namespace {

struct PromptPeers : AppFixture {
  std::unique_ptr<AppState> state;
  HeadlessFrames window;
  FrameScene scene;
  core::Site site;

  void start_window() {
    write_complete();
    state = start();
    ASSERT_TRUE(state);
    core::options_set_string(*state->services.options, core::OptionId::Timeout, "20");
    scene = app_scene(*state);
    site.server.host = "127.0.0.1";
    site.server.server_type = core::ServerType::Unix;
    site.credentials.logon_type = core::LogonType::Password;
  }

  // The site signs in to the sshd peer as the test user.
  template <class Peer>
  void use_sftp(const Peer& sshd) {
    site.server.port = sshd.port();
    site.server.protocol = core::kProtocolSftp;
    site.credentials.user = test::kTestUser;
    site.credentials.password = test::kTestPassword;
  }
  // The site signs in to an FTP peer over explicit TLS.
  template <class Peer>
  void use_ftpes(const Peer& ftp) {
    site.server.port = ftp.port();
    site.server.protocol = core::kProtocolFtpes;
    site.credentials.user = ftp.user;
    site.credentials.password = ftp.password;
  }
  ConnectionTab& tab() { return state->active(); }
  template <class Dialog>
  Dialog* top() {
    return state->dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(state->dialogs.back().get());
  }

  // Runs frames until `done` or 30 s; false at the time-out.
  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      window.run(scene);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool connected() { return tab().state == TabConnectionState::Connected && !tab().busy(); }
  std::string log_text() const {
    std::string out;
    for (const auto& entry : state->active().message_log) out += entry.text + "\n";
    return out;
  }
  void disconnect() {
    gui_disconnect_tab(state->workspace);
    ASSERT_TRUE(frames_until([&] { return !tab().busy(); }));
  }
  // Connects again: it must get there without any window opening.
  void reconnect_without_asking() {
    gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
    bool asked = false;
    EXPECT_TRUE(frames_until([&] {
      asked = asked || !state->dialogs.empty();
      return connected();
    })) << log_text();
    EXPECT_FALSE(asked) << state->dialogs.back()->title();
  }
};

TEST_F(PromptPeers, SshHostKeyTrustedAlwaysThenChangedIsNeverAcceptedSilently) {
  QUILLON_REQUIRE_PEER(test::test_account_unavailable());
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  start_window();
  auto sshd = test::start_sshd();
  use_sftp(*sshd);

  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_TRUE(frames_until([&] { return top<HostKeyPromptWindow>() != nullptr; })) << log_text();
  EXPECT_EQ(state->dialogs.back()->title(), "Unknown host key");
  const HostKeyPromptModel shown = top<HostKeyPromptWindow>()->model();
  EXPECT_TRUE(shown.sha256.starts_with("SHA256:")) << shown.sha256;
  EXPECT_EQ(shown.md5.size(), 47u) << shown.md5;  // sixteen hex pairs
  window.run(scene);
  EXPECT_NE(window.probe().find(shown.sha256), nullptr);
  EXPECT_NE(window.probe().find(shown.md5), nullptr);
  EXPECT_NE(window.probe().find("127.0.0.1:" + std::to_string(sshd->port())), nullptr);
  EXPECT_FALSE(connected());
  ASSERT_TRUE(window.click("Save this key for next time", scene));
  ASSERT_TRUE(window.click("Trust and connect", scene));
  ASSERT_TRUE(frames_until([&] { return connected(); })) << log_text();
  const auto types = state->services.trust_store->known_key_types("127.0.0.1", sshd->port());
  ASSERT_EQ(types.size(), 1u);
  disconnect();
  reconnect_without_asking();
  disconnect();

  // The saved key no longer matches what the server shows.
  state->services.trust_store->set_known_host("127.0.0.1", sshd->port(), types[0],
                                              "AAAAC3NzaC1lZDI1NTE5AAAAIHN0b3JlZCBlYXJsaWVy", true);
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_TRUE(frames_until([&] { return top<HostKeyPromptWindow>() != nullptr; })) << log_text();
  EXPECT_EQ(state->dialogs.back()->title(), "Host key changed");
  window.run(scene);
  EXPECT_NE(window.probe().find("127.0.0.1 presented a different key"), nullptr);
  EXPECT_FALSE(window.probe().find("Trust and connect")->enabled);
  ASSERT_TRUE(window.click("Trust and connect", scene));  // greyed: nothing happens
  for (int i = 0; i < 20; ++i) window.run(scene);
  EXPECT_NE(top<HostKeyPromptWindow>(), nullptr);
  EXPECT_NE(tab().state, TabConnectionState::Connected);
  window.press({Key::Enter});
  ASSERT_TRUE(frames_until([&] { return !tab().busy() && state->dialogs.empty(); })) << log_text();
  EXPECT_NE(tab().state, TabConnectionState::Connected) << log_text();
}

// A queued upload whose session asks about the host key (as after a restart, the tab not
// connected): the status bar and the item's row say that the answer is awaited, not
// "Connected" or "Transferring", until the question is answered.
TEST_F(PromptPeers, WhileAQueueSessionAsksTheStatusBarAndItsRowSaySo) {
  QUILLON_REQUIRE_PEER(test::test_account_unavailable());
  QUILLON_REQUIRE_PEER(test::sshd_unavailable());
  start_window();
  auto sshd = test::start_sshd();
  use_sftp(*sshd);
  const fs::path source = home.path() / "asked.txt";
  test::write_file(source, "asked");
  // A folder of the test account's own, so that the upload's look at it is quick.
  const fs::path folder = fs::path("/tmp") / ("quillon-asked-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const passwd* account = ::getpwnam(test::kTestUser);
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(::chown(folder.c_str(), account->pw_uid, account->pw_gid), 0);
  queue::QueueItem item;
  item.download = false;
  item.local_path = source.string();
  item.remote_path = *core::server_path_parse(folder.string(), core::ServerType::Unix);
  item.remote_name = "asked.txt";
  item.size = 5;
  queue::queue_clear_all(state->workspace.queue);  // the fixture's saved queue
  queue::queue_add_items(state->workspace.queue, "", site.server, site.credentials, {item});
  queue::queue_set_processing(state->workspace.queue, true);

  ASSERT_TRUE(frames_until([&] { return top<HostKeyPromptWindow>() != nullptr; })) << log_text();
  for (int i = 0; i < 3; ++i) window.run(scene);
  EXPECT_NE(tab().state, TabConnectionState::Connected);
  // Said twice: in the status bar and in the item's row.
  const auto& records = window.probe().records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const WidgetRecord& r) { return r.label == kWaitingForAnswer; }),
            2);
  EXPECT_EQ(window.probe().find("Transferring"), nullptr);
  EXPECT_EQ(window.probe().find("Connected"), nullptr);

  ASSERT_TRUE(window.click("Trust and connect", scene));
  ASSERT_TRUE(frames_until([&] {
    return queue::queue_file_item_count(state->workspace.queue) == 0;
  })) << log_text();
  window.run(scene);
  EXPECT_EQ(window.probe().find(kWaitingForAnswer), nullptr);
  EXPECT_EQ(test::read_file(folder / "asked.txt"), "asked");
  fs::remove_all(folder);
}

TEST_F(PromptPeers, SelfSignedCertificateShownAndTrustedFromNowOn) {
  QUILLON_REQUIRE_PEER(
      test::ftp_server_unavailable(test::FtpServer::Vsftpd, {.tls = test::FtpPeerTls::Explicit}));
  start_window();
  auto ftp = test::start_vsftpd({.tls = test::FtpPeerTls::Explicit});
  use_ftpes(ftp);

  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_TRUE(frames_until([&] { return top<ConnectionSecurityDialog>() != nullptr; }))
      << log_text();
  EXPECT_EQ(state->dialogs.back()->title(), "Unverified certificate");
  const engine::TlsDetails& details = top<ConnectionSecurityDialog>()->model().details;
  ASSERT_FALSE(details.certificates.empty());
  const engine::CertificateInfo& cert = details.certificates.front();
  EXPECT_TRUE(cert.self_signed);
  window.run(scene);
  EXPECT_NE(window.probe().find("127.0.0.1 isn't vouched for by a trusted authority"), nullptr);
  EXPECT_NE(window.probe().find("SHA-256  " + cert.sha256), nullptr);
  EXPECT_NE(window.probe().find("Itself (self-signed)"), nullptr);
  EXPECT_NE(window.probe().find(details.protocol), nullptr);
  EXPECT_FALSE(connected());
  ASSERT_TRUE(window.click("Trust this certificate from now on", scene));
  ASSERT_TRUE(window.click("Trust and connect", scene));
  ASSERT_TRUE(frames_until([&] { return connected(); })) << log_text();
  const auto trusted = storage::trust_store_list(*state->services.trust_store);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].host, "127.0.0.1");
  EXPECT_EQ(trusted[0].port, ftp.port());
  disconnect();
  reconnect_without_asking();
}

TEST_F(PromptPeers, AChangedCertificateIsSaidToHaveChangedAndConnectsOnlyOnceConfirmed) {
  QUILLON_REQUIRE_PEER(
      test::ftp_server_unavailable(test::FtpServer::Vsftpd, {.tls = test::FtpPeerTls::Explicit}));
  start_window();
  auto ftp = test::start_vsftpd({.tls = test::FtpPeerTls::Explicit});
  use_ftpes(ftp);
  // What the user trusted for this server before: another certificate.
  const std::vector<std::uint8_t> before = {0x30, 0x03, 0x02, 0x01, 0x07};
  state->services.trust_store->trust("127.0.0.1", ftp.port(), before, false, true);

  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  ASSERT_TRUE(frames_until([&] { return top<ConnectionSecurityDialog>() != nullptr; }))
      << log_text();
  const engine::TlsDetails& details = top<ConnectionSecurityDialog>()->model().details;
  ASSERT_FALSE(details.certificates.empty());
  window.run(scene);
  EXPECT_NE(window.probe().find("127.0.0.1's certificate has changed since you trusted it"),
            nullptr);
  EXPECT_NE(
      window.probe().find("Trusted before  " + engine::certificate_info_from_der(before).sha256),
      nullptr);
  EXPECT_NE(window.probe().find("Presented now   " + details.certificates.front().sha256), nullptr);
  window.click("Trust and connect", scene);
  for (int i = 0; i < 20; ++i) window.run(scene);
  ASSERT_NE(top<ConnectionSecurityDialog>(), nullptr);
  EXPECT_FALSE(connected());
  ASSERT_TRUE(
      window.click("I've confirmed the new certificate with the server's administrator", scene));
  ASSERT_TRUE(window.click("Trust and connect", scene));
  ASSERT_TRUE(frames_until([&] { return connected(); })) << log_text();
}

}  // namespace
}  // namespace quillon::gui::testing
