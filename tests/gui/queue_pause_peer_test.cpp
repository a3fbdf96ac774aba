// "Pause all" while the server has stopped answering (its processes stopped with SIGSTOP),
// against real servers (sshd, Apache's WebDAV): the pause takes effect at once, as the rows say,
// and does not wait for the connections' time-out; once the server goes on, "Start all" brings
// every file whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/transfers/queue_view.hpp"
#include "peer_site_fixture.hpp"
#include "support/peer_server.hpp"

namespace quillon::gui::testing {
namespace {

using namespace std::chrono_literals;
using queue::QueueItemState;

// Files of two kinds on the server: a few large ones that are under way for long, and many
// small ones that the sessions go through one after another.
struct FileSet {
  std::string_view prefix;
  int count;
  std::size_t size;
};
constexpr FileSet kLarge{"large", 4, std::size_t{3} << 20};
constexpr FileSet kSmall{"small", 150, std::size_t{24} << 10};

struct QueuePause : PeerSiteFixture {
  fs::path local;
  std::map<std::string, std::string> contents;  // by name

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    ASSERT_NO_FATAL_FAILURE(make_base("pause"));
    for (const FileSet& set : {kLarge, kSmall}) {
      for (int i = 0; i < set.count; ++i) {
        std::string content(set.size, '\0');
        for (std::size_t at = 0; at < content.size(); ++at) {
          content[at] = static_cast<char>((at * 7 + static_cast<std::size_t>(i)) % 251);
        }
        const fs::path file = base / name(set, i);
        test::write_file(file, content);
        ASSERT_EQ(::chown(file.c_str(), server_uid(), server_gid()), 0);
        contents[name(set, i)] = std::move(content);
      }
    }
    local = home.path() / "downloads";
    fs::create_directories(local);
    core::Options& options = *state->services.options;
    // Slow enough that the transfers are under way when the server stops.
    core::options_set_int(options, OptionId::EnableSpeedLimits, 1);
    core::options_set_int(options, OptionId::SpeedlimitInbound, 512);
    core::options_set_int(options, OptionId::NumberOfTransfers, 2);
    core::options_set_int(options, OptionId::ReconnectDelay, 1);
    queue::queue_set_processing(queue(), false);
    queue::queue_clear_all(queue());
    trust_server_keys();
    gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
    ASSERT_TRUE(frames_until([&] { return tab().remote_listing && !tab().busy(); }));
    gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  }

  static std::string name(const FileSet& set, int i) {
    return fmt::format("{}-{}.bin", set.prefix, i);
  }
  ConnectionTab& tab() { return state->active(); }
  queue::QueueManager& queue() { return state->workspace.queue; }

  void download(const FileSet& set) {
    std::vector<engine::DirEntry> entries;
    for (int i = 0; i < set.count; ++i) {
      engine::DirEntry& entry = entries.emplace_back();
      entry.name = name(set, i);
      entry.size = set.size;
    }
    remote_queue_download(pane_parts(window_parts(*state)), remote(""), entries, local, true,
                          false);
  }
  void toggle_processing() {
    gui_handle_queue_command(state->workspace, state->views, state->dialogs,
                             AppCommand::plain(AppCommandKind::ToggleProcessQueue));
  }
  // Every slot on a file, and some bytes arrived: of the file under way, or of the files done.
  bool every_slot_transferring() {
    std::size_t moving = 0;
    for (const queue::QueueWorkerSlot& slot : queue().slots) {
      const queue::QueueItem* item =
          slot.item ? queue::queue_find_item(queue(), *slot.item) : nullptr;
      if (item != nullptr &&
          ((item->status && item->status->transferred > 0) || !queue().done.empty())) {
        ++moving;
      }
    }
    return moving == 2;
  }
  bool every_slot_connecting() {
    return queue().slots.size() == 2 &&
           std::all_of(queue().slots.begin(), queue().slots.end(),
                       [](const auto& slot) { return slot.phase == queue::SlotPhase::Connecting; });
  }
  bool slots_free() {
    return std::none_of(queue().slots.begin(), queue().slots.end(),
                        [](const queue::QueueWorkerSlot& slot) { return slot.item.has_value(); });
  }
  // What a row that is not paused shows, and the slots, for a failure message.
  std::string rows() {
    std::string text;
    for (const auto& group : queue::queue_groups(queue())) {
      for (const auto& item : group.items) {
        if (item.state == QueueItemState::Paused) continue;
        text += fmt::format("{}: \"{}\" (state {}); ", item.remote_name,
                            queue_row_state_text(item, false), static_cast<int>(item.state));
      }
    }
    for (const queue::QueueWorkerSlot& slot : queue().slots) {
      text += fmt::format("slot on {}, phase {}, its session busy {}, connected {}; ",
                          slot.item ? std::to_string(*slot.item) : "nothing",
                          static_cast<int>(slot.phase), slot.handle->is_busy(),
                          slot.handle->is_connected());
    }
    text += fmt::format("windows open: {}; ", state->dialogs.size());
    return text;
  }
  bool all_paused() {
    for (const auto& group : queue::queue_groups(queue())) {
      for (const auto& item : group.items) {
        if (item.state != QueueItemState::Paused) return false;
      }
    }
    return slots_free();
  }
  // Takes the sessions' events for a while, as the window does.
  void frames_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      gui_handle_engine_events(*state);
      std::this_thread::sleep_for(5ms);
    }
  }
};

// The server's processes stop (SIGSTOP) before the slots connect, or while files arrive (large
// ones in the middle of their data, small ones wherever the sessions are in their line); the
// user pauses the queue at once, or after the sessions have waited on the silent server a
// while. The pause takes effect within a moment, far sooner than the connections' 20 seconds
// without activity: every slot is free and every row paused. The server goes on, "Start all"
// runs the files again, and each arrives whole.
TEST_P(QueuePause, PauseAllWhileTheServerIsStoppedTakesEffectAtOnce) {
  struct Case {
    const FileSet* files;
    bool before_connecting;
    std::chrono::milliseconds stopped_after;  // the files under way this long
    std::chrono::milliseconds paused_after;   // the server stopped this long
  } cases[] = {
      // First, while the queue has no slot yet: they connect to the stopped server.
      {&kLarge, true, 0ms, 0ms},
      {&kLarge, false, 0ms, 0ms},
      {&kLarge, false, 0ms, 1500ms},
      {&kSmall, false, 1300ms, 800ms},
  };

  const int server = sshd ? sshd->pid() : dav->server->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} files; the server stopped {}; paused {} ms later", c.files->prefix,
                             c.before_connecting ? "before the slots connect" : "mid-transfer",
                             c.paused_after.count()));
    for (const fs::path& file : fs::directory_iterator(local)) fs::remove(file);
    struct GoOn {
      int root = 0;
      void now() {
        if (root > 0) test::signal_process_tree(std::exchange(root, 0), SIGCONT);
      }
      ~GoOn() { now(); }
    } go_on;
    const auto stop_server = [&] {
      ASSERT_GE(test::signal_process_tree(server, SIGSTOP), 1);
      go_on.root = server;
    };
    if (c.before_connecting) {
      ASSERT_TRUE(queue().slots.empty());
      ASSERT_NO_FATAL_FAILURE(stop_server());
    }
    download(*c.files);
    if (c.before_connecting) {
      ASSERT_TRUE(frames_until([&] { return every_slot_connecting(); })) << rows();
    } else {
      ASSERT_TRUE(frames_until([&] { return every_slot_transferring(); })) << rows();
      frames_for(c.stopped_after);
      ASSERT_NO_FATAL_FAILURE(stop_server());
    }
    frames_for(c.paused_after);

    toggle_processing();
    ASSERT_FALSE(queue().processing);
    EXPECT_TRUE(frames_until([&] { return slots_free(); }, std::chrono::seconds(10))) << rows();
    // A moment more, in which a slot's retry wait would take its item back.
    frames_for(1500ms);
    EXPECT_TRUE(all_paused()) << rows();

    go_on.now();
    core::options_set_int(*state->services.options, OptionId::EnableSpeedLimits, 0);
    toggle_processing();
    ASSERT_TRUE(
        frames_until([&] { return queue::queue_file_item_count(queue()) == 0 && slots_free(); },
                     std::chrono::seconds(90)))
        << rows();
    EXPECT_TRUE(queue().failed.empty()) << queue().failed.front().item.failure_reason;
    for (int i = 0; i < c.files->count; ++i) {
      const std::string file = name(*c.files, i);
      EXPECT_EQ(test::read_file(local / file), contents[file]) << file;
    }
    toggle_processing();  // paused again for the next case
    core::options_set_int(*state->services.options, OptionId::EnableSpeedLimits, 1);
    queue().done.clear();
  }
}

// A download paused after its first bytes came but before a report counted them: its first
// block comes from what the speed limiter saved up, the next waits many seconds for its share.
// The cancelled attempt leaves those bytes in the local file. Under "Ask me", "Start all" goes
// on with that file as the attempt's own, unasked, and the file arrives whole.
struct QueueRetry : QueuePause {};

TEST_P(QueueRetry, ARetryGoesOnUnaskedWithWhatAPauseBeforeAnyReportLeft) {
  core::Options& options = *state->services.options;
  core::options_set_int(options, OptionId::FileExistsActionDownload, 0);
  core::options_set_int(options, OptionId::SpeedlimitInbound, 1);
  core::options_set_int(options, OptionId::SpeedlimitBurstTolerance, 2);
  const FileSet one{kLarge.prefix, 1, kLarge.size};
  const std::string file = name(one, 0);
  const fs::path target = local / file;
  const auto asked = [&] {
    return std::any_of(state->dialogs.begin(), state->dialogs.end(),
                       [](const auto& dialog) { return dialog->title() == "Name clash"; });
  };

  // On FTP the slot lists the folder before the download, and a listing passes the speed limit
  // as a download does: the small files go, so that the listing leaves the first block what the
  // bucket saved up.
  for (int i = 0; i < kSmall.count; ++i) fs::remove(base / name(kSmall, i));

  // The bytes of the first block are counted by the next report, which comes with the next
  // block, well after the pause; only a reply slower than a report's interval is counted at
  // once, so the attempt is made again then, on a new item.
  bool reported = true;
  for (int attempt = 0; attempt < 5 && reported; ++attempt) {
    queue::queue_clear_all(queue());
    fs::remove(target);
    // The limiter's bucket fills up (four seconds' worth) while nothing is received.
    frames_for(4500ms);
    download(one);
    ASSERT_TRUE(queue().processing);
    std::uint64_t counted = 0;
    ASSERT_TRUE(frames_until([&] {
      const auto& slots = queue().slots;
      return std::any_of(slots.begin(), slots.end(), [&](const queue::QueueWorkerSlot& slot) {
        const queue::QueueItem* item =
            slot.item ? queue::queue_find_item(queue(), *slot.item) : nullptr;
        return item != nullptr && item->status.has_value();
      });
    })) << rows();
    frames_for(800ms);
    for (const queue::QueueWorkerSlot& slot : queue().slots) {
      const queue::QueueItem* item =
          slot.item ? queue::queue_find_item(queue(), *slot.item) : nullptr;
      if (item != nullptr && item->status) counted += item->status->transferred;
    }
    toggle_processing();
    ASSERT_FALSE(queue().processing);
    ASSERT_TRUE(frames_until([&] { return slots_free(); }, std::chrono::seconds(10))) << rows();
    reported = counted > 0;
  }
  ASSERT_FALSE(reported) << "every attempt's first bytes were counted before the pause";
  std::error_code ec;
  ASSERT_GT(fs::file_size(target, ec), 0u) << ec.message();
  ASSERT_LT(fs::file_size(target), one.size);

  core::options_set_int(options, OptionId::EnableSpeedLimits, 0);
  toggle_processing();
  ASSERT_TRUE(frames_until(
      [&] { return asked() || (queue::queue_file_item_count(queue()) == 0 && slots_free()); },
      std::chrono::seconds(60)))
      << rows();
  EXPECT_FALSE(asked()) << "the retry asked about its own partial file";
  ASSERT_TRUE(queue().failed.empty()) << queue().failed.front().item.failure_reason;
  EXPECT_EQ(test::read_file(target), contents[file]);
}

INSTANTIATE_TEST_SUITE_P(Servers, QueuePause, ::testing::Values(Peer::Sshd, Peer::Apache),
                         peer_test_name);
INSTANTIATE_TEST_SUITE_P(Servers, QueueRetry,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd, Peer::Apache), peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
