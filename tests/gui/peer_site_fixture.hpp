#pragma once
// A started window and a real server on loopback for it: vsftpd over plain FTP or sshd over
// SFTP, with a site signed in as the system's test account (neither server confines the user),
// or, for the suites that name them, Apache over WebDAV with a user of its own, pyftpdlib
// listing by LIST (its root the served folder, a folder entered through a link named by the
// link's path) and pure-ftpd cutting every listing at kPureFtpdListingCap entries.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_fixture.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "support/apache_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_peer.hpp"
#include "support/test_account.hpp"

namespace quillon::gui::testing {

// The most entries the pure-ftpd peer shows in one listing.
inline constexpr int kPureFtpdListingCap = 100;

enum class Peer { Vsftpd, Sshd, Apache, Pyftpdlib, PureFtpd };

// The name of a test of the server suite.
inline std::string peer_test_name(const ::testing::TestParamInfo<Peer>& info) {
  switch (info.param) {
    case Peer::Vsftpd:
      return "vsftpd";
    case Peer::Sshd:
      return "sshd";
    case Peer::Pyftpdlib:
      return "pyftpdlib";
    case Peer::PureFtpd:
      return "pureftpd";
    case Peer::Apache:
      break;
  }
  return "apache";
}

struct PeerSiteFixture : AppFixture, ::testing::WithParamInterface<Peer> {
  std::unique_ptr<AppState> state;
  std::optional<test::FtpPeer> ftp;
  std::unique_ptr<test::SshPeer> sshd;
  std::optional<test::DavPeer> dav;
  core::Site site;

  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::test_account_unavailable());
    if (GetParam() == Peer::Vsftpd) {
      QUILLON_REQUIRE_PEER(
          test::ftp_server_unavailable(test::FtpServer::Vsftpd, {.local_account = true}));
    } else if (GetParam() == Peer::Sshd) {
      QUILLON_REQUIRE_PEER(test::sshd_unavailable());
    } else if (GetParam() == Peer::Pyftpdlib) {
      QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Pyftpdlib));
    } else if (GetParam() == Peer::PureFtpd) {
      QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::PureFtpd));
    } else {
      QUILLON_REQUIRE_PEER(test::apache_program()
                               ? std::nullopt
                               : std::optional<std::string>("apache2 is not installed"));
    }
    write_complete();
    state = start();
    ASSERT_TRUE(state);
    core::options_set_string(*state->services.options, core::OptionId::Timeout, "20");

    site.server.host = "127.0.0.1";
    site.server.server_type = core::ServerType::Unix;
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = test::kTestUser;
    site.credentials.password = test::kTestPassword;
    if (GetParam() == Peer::Vsftpd) {
      ftp = test::start_vsftpd({.local_account = true});
      site.server.port = ftp->port();
      site.server.protocol = core::kProtocolInsecureFtp;  // the peer speaks plain FTP
    } else if (GetParam() == Peer::Pyftpdlib || GetParam() == Peer::PureFtpd) {
      ftp = GetParam() == Peer::Pyftpdlib
                ? test::start_pyftpdlib({.machine_listings = false})
                : test::start_pure_ftpd({.listing_cap = kPureFtpdListingCap});
      site.server.port = ftp->port();
      site.server.protocol = core::kProtocolInsecureFtp;
      site.credentials.user = ftp->user;
      site.credentials.password = ftp->password;
    } else if (GetParam() == Peer::Sshd) {
      sshd = test::start_sshd(sshd_options());
      site.server.port = sshd->port();
      site.server.protocol = core::kProtocolSftp;
    } else {
      dav = test::start_apache();
      site.server.port = dav->port();
      site.server.protocol = core::kProtocolWebDav;
      site.credentials.user = dav->user;
      site.credentials.password = dav->password;
    }
  }

  // The window's sshd: one host key, which is all a window's test trusts (an RSA key alone takes
  // a quarter of a second to make).
  static test::SshdOptions sshd_options() {
    test::SshdOptions options;
    options.host_key_types = {"ed25519"};
    return options;
  }

  // Whether SetUp stopped short (a peer missing, or a failure): the test's own set-up is left.
  bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

  // Every session of the run (the tab's, the jobs', the queue's) knows sshd's host keys, and
  // Apache's plain WebDAV as a server the user said not to be asked about again.
  void trust_server_keys() {
    if (dav) state->services.trust_store->add_insecure_host("127.0.0.1", dav->port(), false);
    if (!sshd) return;
    for (const std::string& line : sshd->host_public_keys()) {
      const auto space = line.find(' ');
      const auto end = line.find(' ', space + 1);
      state->services.trust_store->set_known_host("127.0.0.1", sshd->port(), line.substr(0, space),
                                                  line.substr(space + 1, end - space - 1), false);
    }
  }

  // A local folder of the test account that the server serves: vsftpd's own, sshd's home,
  // Apache's and pyftpdlib's roots.
  fs::path served_folder() const {
    if (dav) return dav->root;
    return ftp ? ftp->root : fs::path(test::kTestHome);
  }
  // Who owns what the server writes: the test account, or the user Apache and pyftpdlib serve
  // as.
  bool serves_as_nobody() const {
    return dav || GetParam() == Peer::Pyftpdlib || GetParam() == Peer::PureFtpd;
  }
  uid_t server_uid() const { return serves_as_nobody() ? 65534 : account->pw_uid; }
  gid_t server_gid() const { return serves_as_nobody() ? 65534 : account->pw_gid; }

  // A test's own folder in the served folder (make_base), removed when the test ends.
  fs::path base;
  const passwd* account = nullptr;

  // Makes `base` anew, named from `prefix` and this process, owned by the test account.
  void make_base(std::string_view prefix) {
    account = ::getpwnam(test::kTestUser);
    ASSERT_NE(account, nullptr);
    base = served_folder() / fmt::format("{}-{}", prefix, ::getpid());
    fs::remove_all(base);
    fs::create_directories(base);
    ASSERT_EQ(::chown(base.c_str(), server_uid(), server_gid()), 0);
  }
  void TearDown() override {
    if (!base.empty()) fs::remove_all(base);
  }
  // A path below `base` as the server names it.
  core::ServerPath remote(const std::string& below) const {
    fs::path path = base / below;
    if (serves_as_nobody()) path = fs::path("/") / path.lexically_relative(served_folder());
    return *core::server_path_parse(path.string(), core::ServerType::Unix);
  }

  // Runs the window's event step until `done` or the time is up; answers the active tab's
  // host-key question with "accept once".
  bool frames_until(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      gui_handle_engine_events(*state);
      ConnectionTab& tab = state->active();
      if (tab.pending_prompt &&
          std::holds_alternative<engine::HostKeyPrompt>(tab.pending_prompt->prompt)) {
        const auto request = tab.pending_prompt->request_id;
        tab.pending_prompt.reset();
        gui_send_prompt_reply(state->sessions, state->workspace,
                              PromptReplyRoute{tab.handle.id(), request},
                              engine::HostKeyAnswer{true, false});
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace quillon::gui::testing
