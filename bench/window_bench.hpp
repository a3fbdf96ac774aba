#pragma once
// What the benchmarks that drive the window share: the window itself in headless frames at its
// own frame pacing (a frame when the engine wakes it, else when the last frame asked for one),
// a row clicked as the pointer clicks it, and the small pieces of a run against a command-line
// client (its timing, the cost of its connect and sign-in, a password site).
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/local_folder.hpp"
#include "side_by_side.hpp"
#include "storage/trust_store.hpp"
#include "support/apache_peer.hpp"
#include "support/azurite_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/s3_peer.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::bench {

namespace window_bench_detail {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
}  // namespace window_bench_detail
using namespace window_bench_detail;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

inline double time_program(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  const auto [status, output] = test::run_program(args);
  const double seconds = seconds_since(started);
  if (status != 0) throw std::runtime_error(fmt::format("{} failed: {}", args.front(), output));
  return seconds;
}

// The median of three runs of a client that only connects and signs in.
inline Sample client_start_cost(const std::function<double()>& run, pid_t server) {
  std::vector<Sample> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(measure(run, RUSAGE_CHILDREN, server));
  std::sort(starts.begin(), starts.end(),
            [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  return starts[1];
}

inline core::Site password_site(core::Protocol protocol, std::string host, std::uint16_t port,
                                std::string user, std::string password) {
  core::Site site;
  site.name = "bench";
  site.server.protocol = protocol;
  site.server.host = std::move(host);
  site.server.port = port;
  site.server.server_type = core::ServerType::Unix;
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = std::move(user);
  site.credentials.password = std::move(password);
  return site;
}

// "Timeout" on both roads: a round under a loaded machine must not time out.
inline constexpr std::string_view kTimeout = "120";

// The window: its state started over a private settings folder, the headless frames, and the
// wake-up the engine's events give, waited for as the window host waits between frames.
class Window {
 public:
  explicit Window(const fs::path& config) {
    ::setenv("QUILLON_CONFIG_DIR", config.c_str(), 1);
    auto state = gui::gui_app_new(gui::CommandLine{}, [this] {
      {
        std::lock_guard lock(mutex_);
        woken_ = true;
      }
      wake_.notify_one();
    });
    if (!state) throw std::runtime_error("the window did not start: " + state.error());
    state_ = std::move(*state);
    core::Options& options = *state_->services.options;
    core::options_set_string(options, core::OptionId::Timeout, kTimeout);
    // A repeated upload replaces the last round's file without asking.
    core::options_set_int(options, core::OptionId::FileExistsActionUpload,
                          static_cast<int>(engine::FileExistsAction::Overwrite));
    core::options_set_int(options, core::OptionId::FileExistsActionDownload,
                          static_cast<int>(engine::FileExistsAction::Overwrite));
    scene_ = gui::app_scene(*state_);
  }

  gui::AppState& state() { return *state_; }

  // Frames at the window's pacing until `done` holds or `limit` passes.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto frame_start = Clock::now();
      frames_.run(scene_);
      frame_seconds_ += seconds_since(frame_start);
      ++frames_run_;
      if (done()) return true;
      const auto now = Clock::now();
      if (now >= end) return false;
      const auto due = std::min(end, now + frames_.requests().repaint_within);
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, due, [this] { return woken_; });
      woken_ = false;
    }
  }

  // The tab connected to `folder` of the site, with `local` in its local pane, as a user has it
  // before the click: throws unless the remote pane comes to show the folder with an entry
  // that `wanted` takes.
  void connect(const core::Site& site, const core::ServerPath& folder, const fs::path& local,
               const std::function<bool(const engine::DirEntry&)>& wanted) {
    gui::AppState& app = state();
    app.active().local_dir = local.string();
    gui::gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
    gui::gui_connect(app.services, app.workspace, app.dialogs, site, folder);
    const auto listed = [&] {
      const gui::ConnectionTab& tab = app.active();
      return tab.remote_listing && core::server_path_eq(tab.remote_listing->path, folder) &&
             std::any_of(tab.remote_listing->entries.begin(), tab.remote_listing->entries.end(),
                         wanted);
    };
    if (!frames_until(listed, std::chrono::seconds(60))) {
      throw std::runtime_error("the window did not list " + core::server_path_display(folder));
    }
  }

  std::uint64_t frames_run() const { return frames_run_; }
  double frame_seconds() const { return frame_seconds_; }

  // Frames enough for the bars to have measured themselves (the rows stay where they are
  // after) and for a click of the last round to be too long ago to pair with the next.
  void settle() {
    frames_.run(scene_, 24);
    frames_run_ += 24;
  }

  // Double-clicks the row named `name` in a pane's file list ("local_list", "remote_list"), as
  // fast as the pointer's events come; the last frame is the one that raises the double-click.
  void double_click(std::string_view list, std::string_view name) { click_row(list, name, 2); }
  // Clicks it once: the row alone is selected.
  void click(std::string_view list, std::string_view name) { click_row(list, name, 1); }

 private:
  const gui::WidgetRecord* find_row(std::string_view list, std::string_view name) const {
    const gui::WidgetRecord* panel = frames_.probe().find(list, gui::WidgetRole::Panel);
    if (panel == nullptr) return nullptr;
    for (const gui::WidgetRecord& r : frames_.probe().records()) {
      if (r.label == name && r.role != gui::WidgetRole::Panel &&
          r.rect.min.x >= panel->rect.min.x - 1 && r.rect.min.x < panel->rect.max.x) {
        return &r;
      }
    }
    return nullptr;
  }

  void click_row(std::string_view list, std::string_view name, int clicks) {
    frames_.run(scene_);
    const gui::WidgetRecord* row = find_row(list, name);
    // A folder read after the last transfer may still be on its way to the pane.
    for (const auto end = Clock::now() + std::chrono::seconds(30);
         row == nullptr && Clock::now() < end;) {
      frames_until([] { return true; }, std::chrono::seconds(1));
      frames_.run(scene_);
      row = find_row(list, name);
    }
    if (row == nullptr) {
      throw std::runtime_error(fmt::format("no row {} in {}", name, list));
    }
    // The row may reach past the pane's right edge: clicked on its name, inside the pane.
    const gui::Vec2 centre{row->rect.min.x + 20, (row->rect.min.y + row->rect.max.y) / 2};
    for (int i = 0; i < clicks; ++i) frames_.click_at(centre, scene_);
    frames_run_ += 1 + 3 * static_cast<std::uint64_t>(clicks);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::unique_ptr<gui::AppState> state_;
  gui::HeadlessFrames frames_;
  gui::FrameScene scene_;
  std::uint64_t frames_run_ = 0;
  double frame_seconds_ = 0;
};

// Keeps whatever a road's server needs alive for the run.
struct Peers {
  std::unique_ptr<test::SshPeer> sshd;
  std::optional<test::FtpPeer> ftp;
  std::unique_ptr<test::SmbPeer> smb;
  std::optional<test::ApachePeer> apache;
  std::unique_ptr<test::S3Peer> s3;
  std::unique_ptr<test::AzuritePeer> azurite;
  fs::path sftp_remote;  // the test account's folder of the run, removed at its end
};

// sshd for the test account, which signs in with a key made in `dir` ("key") as well as with
// its password.
inline std::unique_ptr<test::SshPeer> start_sshd_with_key(const fs::path& dir) {
  if (auto why = test::sshd_unavailable()) throw std::runtime_error(*why);
  if (test::run_program(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "key").string()})
          .first != 0) {
    throw std::runtime_error("ssh-keygen failed");
  }
  return test::start_sshd({.authorized_keys = {test::read_file(dir / "key.pub")}});
}

// A folder of the run in the test account's home, owned by the account, removed with the peers'
// folder at the end of the run (`peers.sftp_remote`).
inline fs::path make_account_folder(Peers& peers, std::string_view prefix) {
  const auto* account = ::getpwnam(test::kSshTestUser);
  if (account == nullptr) throw std::runtime_error("the test account is missing");
  const fs::path folder = fs::path(account->pw_dir) / fmt::format("{}-{}", prefix, ::getpid());
  peers.sftp_remote = folder;
  fs::remove_all(folder);
  fs::create_directories(folder);
  (void)::lchown(folder.c_str(), account->pw_uid, account->pw_gid);
  return folder;
}

// OpenSSH's sftp running `commands` as a batch, signed in with the key of start_sshd_with_key.
inline std::vector<std::string> openssh_sftp_batch(const fs::path& dir, std::uint16_t port,
                                                   const std::string& commands) {
  test::write_file(dir / "batch", commands);
  return {"sftp",
          "-q",
          "-b",
          (dir / "batch").string(),
          "-i",
          (dir / "key").string(),
          "-P",
          std::to_string(port),
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "BatchMode=yes",
          fmt::format("{}@127.0.0.1", test::kSshTestUser)};
}

// Trusts the server's host keys, as a user who accepted them has (at `port` where the client
// reaches the server through another port, the server's own otherwise).
inline std::function<void(storage::TrustStore&)> trust_host_keys(const test::SshPeer& sshd,
                                                                 std::uint16_t port = 0) {
  return [keys = sshd.host_public_keys(),
          port = port != 0 ? port : sshd.port()](storage::TrustStore& trust) {
    for (const auto& line : keys) {
      const auto space = line.find(' ');
      const auto end = line.find(' ', space + 1);
      trust.set_known_host("127.0.0.1", port, line.substr(0, space),
                           line.substr(space + 1, end - space - 1), false);
    }
  };
}

// The user's earlier "Don't ask again" of the insecure-connection question for a plain-http
// server on this computer, as a run before this one left it in the trust store.
inline std::function<void(storage::TrustStore&)> trust_plain_http(std::uint16_t port) {
  return [port](storage::TrustStore& trust) { trust.add_insecure_host("127.0.0.1", port, false); };
}

// smbclient running `commands` on the test share, signed in from a file written in `dir`
// ("auth"; smbclient reads the password from a file, never from its command line).
inline std::vector<std::string> smbclient_command(const fs::path& dir, std::uint16_t port,
                                                  const std::string& commands) {
  if (!fs::exists(dir / "auth")) {
    test::write_file(dir / "auth", fmt::format("username = {}\npassword = {}\ndomain = WORKGROUP\n",
                                               test::kSmbTestUser, test::kSmbTestPassword));
    fs::permissions(dir / "auth", fs::perms::owner_read | fs::perms::owner_write);
  }
  // The same signature as Quillon's on 3.1.1 (smbclient would otherwise pick AES-128-GMAC).
  return {"smbclient",
          fmt::format("//127.0.0.1/{}", test::kSmbShare),
          "-p",
          std::to_string(port),
          "-A",
          (dir / "auth").string(),
          "--option=client smb3 signing algorithms=AES-128-CMAC",
          "-c",
          commands};
}

}  // namespace quillon::bench
