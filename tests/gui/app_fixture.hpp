#pragma once
// A private settings folder and home folder, settings files written through the storage layer,
// and application states started over them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/top_dialog.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/menu.hpp"
#include "gui/shell/panels.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/startup.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/app_state.hpp"
#include "storage/login.hpp"
#include "storage/paths.hpp"
#include "storage/queue_file.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "storage/trust_store.hpp"
#include "support/env_guard.hpp"
#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui::testing {

namespace fs = std::filesystem;
using core::OptionId;

// A line of a tab's message log, stamped now.
inline LogEntry log_line(core::LogKind kind, std::string text) {
  return LogEntry{std::move(text), std::chrono::system_clock::now(), kind};
}

// A site on a loopback port where nothing listens, so connecting fails at once.
// The dialog stack alone drawn over the application state, the probe cleared each frame.
inline FrameScene dialog_stack_scene(AppState& app) {
  return [&app](FrameContext& frame) {
    if (frame.probe != nullptr) frame.probe->clear();
    gui_draw_dialog_stack(app, frame.input, frame.probe);
  };
}

inline core::Site closed_port_site(std::string name, std::uint16_t port) {
  core::Site site;
  site.name = std::move(name);
  site.server.host = "127.0.0.1";
  site.server.port = port;
  site.server.protocol = core::kProtocolFtp;
  site.credentials = core::credentials_default();
  return site;
}

// A queue group of `files` downloads from a closed-port server.
inline storage::SavedQueueGroup queue_group(std::uint16_t port, std::size_t files) {
  storage::SavedQueueGroup group;
  group.site = closed_port_site("", port);
  for (std::size_t i = 0; i < files; ++i) {
    storage::SavedQueueEntry entry;
    entry.local_file = "/tmp/quillon-download-" + std::to_string(i);
    entry.remote_file = "file" + std::to_string(i);
    entry.remote_path = core::server_path_parse("/pub", core::ServerType::Unix);
    entry.size = 1000 + i;
    group.entries.push_back(std::move(entry));
  }
  return group;
}

// What the window's host does for the engine: a frame loop that waits between frames is woken as
// soon as events are handed over, instead of sleeping its whole pause.
class FrameWake {
 public:
  void wake() {
    {
      const std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_one();
  }
  // Returns once woken since the last wait, or when `limit` has passed.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

struct AppFixture : ::testing::Test {
  test::TempDir dir{"quillon-app"};
  test::TempDir home{"quillon-home"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  test::EnvGuard home_env{"HOME", home.path().c_str()};
  test::EnvGuard capture{"QUILLON_DOC_CAPTURE", nullptr};
  test::RefusingLoopbackPort refusing;  // held, so that no peer started alongside takes it
  std::uint16_t closed_port = refusing.port();

  fs::path file(const std::string& name) const { return dir / name; }

  // Writes every settings file with some content: options (with `settings` applied), one site
  // "Build" at the root and one in folder "Work", a bookmark, an extra filter, a recent server,
  // a layout, a queue of two files and a known host key.
  void write_complete(const std::vector<std::pair<OptionId, std::string>>& settings = {}) {
    auto options = core::options_store_new();
    for (const auto& [id, value] : settings) core::options_set_string(*options, id, value);
    core::options_set_string(*options, OptionId::LastLocalDirectory, home.path().string());
    ASSERT_TRUE(storage::settings_save(*options, nullptr));
    storage::LoginStore lock(options);
    storage::SiteTrees trees;
    trees.own_sites.push_back(storage::SiteNode{closed_port_site("Build", closed_port)});
    storage::SiteFolder work{
        "Work", false, {storage::SiteNode{closed_port_site("Deploy", closed_port)}}};
    trees.own_sites.push_back(storage::SiteNode{std::move(work)});
    ASSERT_TRUE(storage::sites_save(trees, lock, *options));
    core::Bookmark docs;
    docs.name = "Docs";
    docs.local_dir = home.path().string();
    const std::vector<core::Bookmark> bookmarks = {docs};
    ASSERT_TRUE(storage::bookmarks_save(bookmarks, *options));
    storage::FilterData filters = storage::filter_builtin_sets();
    storage::Filter logs;
    logs.name = "Logs";
    filters.filters.push_back(logs);
    ASSERT_TRUE(storage::filters_save(filters, *options));
    const std::vector<core::Site> recent = {closed_port_site("", closed_port)};
    ASSERT_TRUE(storage::recent_servers_save(recent, lock, *options));
    test::write_file(storage::resolve_config_dir() / "layout.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Quillon version=\"1\" "
                     "platform=\"windows\"><Layout><Item name=\"pane_split\">0.6</Item>"
                     "</Layout></Quillon>\n");
    const std::vector<storage::SavedQueueGroup> groups = {queue_group(closed_port, 2)};
    ASSERT_TRUE(storage::queue_save(groups, lock, *options));
    auto trust = storage::trust_store_new(options);
    trust->set_known_host("example.org", 22, "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIA", true);
  }

  // Given to every state started here, as the window gives its own wake-up.
  std::shared_ptr<FrameWake> frame_wake = std::make_shared<FrameWake>();

  std::unique_ptr<AppState> start(CommandLine command_line = {}) {
    auto state = gui_app_new(std::move(command_line), [wake = frame_wake] { wake->wake(); });
    EXPECT_TRUE(state) << (state ? "" : state.error());
    // Folder reloads land before they return, as the tests read the entries right after.
    if (state) (*state)->workspace.local_read_wait = std::chrono::seconds(60);
    return state ? std::move(*state) : nullptr;
  }
};

// The message boxes on the stack, bottom first, as (title, message).
inline std::vector<std::pair<std::string, std::string>> boxes(const AppState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const AppDialogPtr& dialog : state.dialogs) {
    if (const auto* box = dynamic_cast<const MessageBox*>(dialog.get())) {
      out.emplace_back(box->title(), box->message());
    }
  }
  return out;
}

inline std::size_t site_managers(const AppState& state) {
  std::size_t n = 0;
  for (const AppDialogPtr& dialog : state.dialogs) {
    n += dynamic_cast<const SiteManagerDialog*>(dialog.get()) != nullptr ? 1 : 0;
  }
  return n;
}

}  // namespace quillon::gui::testing
