// The queue and its name-clash answers as a model, against real servers (vsftpd, sshd, Apache's
// WebDAV): random sequences (fixed seeds) of uploads and downloads of files and of a folder,
// under each name-clash rule (the options, "Conflict rules", the answers' "every clash" boxes),
// with the questions answered through the "Name clash" window as a user clicks it, and "Pause
// all" then "Start all", tab replacements, "Keep modified dates" and the bandwidth cap toggled
// and, on sshd, a server stopped and started in between. After every step the files on both
// sides are checked against what the rules and answers allowed:
// - "Ask me" never writes without an answer, and every clash it meets is asked;
// - "Replace if newer" (and the size rules) never replace a file they should keep;
// - an answer applies to its own item only, unless the user made it a rule;
// - every clash is asked or decided within seconds, and the queue never spins.
// Rules change while transfers wait on their sessions behind others (the bandwidth cap keeps
// them waiting): "Conflict rules" from the menu and the "every clash" tick, the Name clash
// windows already open included; and the program quits and starts again between steps, its
// settings folder kept. The rules include "Resume", met by files that are the start of the
// incoming one, another shorter one, the whole of it, another of its size or a longer one, and
// "Keep both"; and now and then every connection is cut while larger files go, and every other
// time an upload is cut the user saves its files again and sets uploads to "Skip". Then also:
// - every clash met after a rule changed follows that rule ("Conflict rules" opens on the rules
//   in force and changes the direction the user changed);
// - nothing in Done differs from its source, and a file that did not arrive whole is in Failed;
// - "Resume" continues only a partial copy of the source, and "Keep both" puts the incoming file
//   beside the existing one under a new name;
// - a question about a partial copy of the incoming file preselects "Continue";
// - the stored defaults change only as Preferences, or a tick that says so, change them.
// Now and then another client deletes the step's folder, kept from the step before, and makes
// it again under the sessions standing in it: a file nothing keeps out then arrives.
// Beside the steps a file of the server is open for editing: the user saves it and sends it
// back from "Changes to send back" (now and then to stop tracking it), someone else rewrites
// the server's copy, and the send-back or the download that opens the file is taken off the
// queue; the queue's own disturbances and restarts meet those transfers too. Then also:
// - a send-back in Done left on the server what the user sent; one taken off the queue before
//   it began left the server's copy as it was;
// - once the queue is idle no edited file waits on a transfer (it is watched, or forgotten);
// - after a restart nothing of an earlier run's working copies is queued, whatever stands at
//   their paths now.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <span>

#include "gui/editing/edited_files.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quit.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/transfers/queue_view.hpp"
#include "peer_site_fixture.hpp"
#include "queue/recording_launcher.hpp"
#include "support/resume_targets.hpp"
#include "top_box.hpp"

namespace quillon::gui::testing {
namespace {

using engine::FileExistsAction;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 3> kNames = {"a.txt", "b.txt", "c.txt"};
// The folder of a step whose transfers wait behind others on their sessions.
constexpr std::array<std::string_view, 6> kAheadNames = {"a.txt", "b.txt", "c.txt",
                                                         "d.txt", "e.txt", "f.txt"};
constexpr std::array<std::int64_t, 8> kRules = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<FileExistsAction, 6> kAnswers = {
    FileExistsAction::Overwrite,
    FileExistsAction::OverwriteIfNewer,
    FileExistsAction::Skip,
    FileExistsAction::OverwriteIfSizeDiffers,
    FileExistsAction::OverwriteIfSizeDiffersOrNewer,
    FileExistsAction::Resume};

// One file of a step: what each side held before and how its clash was settled.
struct FileCase {
  std::string name;
  std::string source;  // content of the incoming side
  std::string target;  // content of the existing side; empty: no file there
  bool incoming_newer = false;
  // The actions that may have settled it: the rule it was queued under and any rule the user
  // made of an answer while it waited (a transfer takes the rule when it starts), or the
  // answer it got itself.
  std::vector<std::int64_t> decisions;
  bool asked = false;
  // What the source held when an attempt that was cut off read it, where the user saved the
  // source again before the retry (empty: not saved again). The decisions were made on it; a
  // whole copy of either is the incoming file.
  std::string earlier_source;

  const std::string& decided_source() const {
    return earlier_source.empty() ? source : earlier_source;
  }
  bool whole_source(const std::string& content) const {
    return content == source || (!earlier_source.empty() && content == earlier_source);
  }

  // Whether `action` lets the incoming file take the existing one's place. A download under
  // "Resume" ends as the server's file (continued, or fetched again beside the local one); an
  // upload continues only a partial copy of its source, where the protocol continues uploads
  // at all (elsewhere it is written again). "Keep both" keeps the existing file.
  bool replaced_by(std::int64_t action, bool download, bool resumes_uploads) const {
    const bool sizes_differ = source.size() != target.size();
    switch (static_cast<FileExistsAction>(action)) {
      case FileExistsAction::Overwrite:
        return true;
      case FileExistsAction::OverwriteIfNewer:
        return incoming_newer;
      case FileExistsAction::OverwriteIfSizeDiffers:
        return sizes_differ;
      case FileExistsAction::OverwriteIfSizeDiffersOrNewer:
        return incoming_newer || sizes_differ;
      case FileExistsAction::Resume:
        return download || !resumes_uploads || decided_source().starts_with(target);
      default:
        return false;
    }
  }
  bool may_replace(bool download, bool resumes_uploads) const {
    return std::any_of(decisions.begin(), decisions.end(), [&](std::int64_t action) {
      return replaced_by(action, download, resumes_uploads);
    });
  }
  bool only_asks() const {
    return std::all_of(decisions.begin(), decisions.end(), [](std::int64_t a) { return a == 0; });
  }
  bool kept_both() const {
    return !decisions.empty() && std::all_of(decisions.begin(), decisions.end(), [](auto a) {
      return a == static_cast<std::int64_t>(FileExistsAction::Rename);
    });
  }
  bool may_keep_both() const {
    return std::find(decisions.begin(), decisions.end(),
                     static_cast<std::int64_t>(FileExistsAction::Rename)) != decisions.end();
  }
};

// The existing file of a clash is the start of the incoming one.
bool partial_copy(const std::string& existing, const std::string& incoming) {
  return !existing.empty() && existing.size() < incoming.size() && incoming.starts_with(existing);
}

// What a file holds; empty where there is none.
std::string contents(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? test::read_file(path) : std::string();
}

struct QueueInvariant : PeerSiteFixture {
  HeadlessFrames window;
  FrameScene scene;
  FrameScene dialogs_only;
  fs::path downloads;  // the local folder that holds "d"
  std::mt19937 rng;
  std::array<std::int32_t, 2> rules{-1, -1};   // the model's queue rules: upload, download
  std::array<std::int64_t, 2> defaults{0, 0};  // the model's stored defaults: upload, download
  int tick_percent = 20;                       // how often an answer is ticked "for every clash"
  bool requeued = false;             // the step's transfers were stopped and started again
  std::vector<std::int64_t> ticked;  // the step's answers ticked "for every clash"
  bool emptied = false;     // "Stop and empty the list" while a question of the step waited
  bool save_again = false;  // the next cut upload's sources are saved again (every other one)
  bool remade = false;      // the step's folder was deleted and made again under the sessions
  queue::testing::RecordingLauncher launcher;  // the editor program, which runs nothing here
  // The server's file open for editing beside the steps, and what the user did with it.
  struct EditCase {
    std::uint64_t id = 0;
    std::string server_text;     // the server's copy before anything this step sent
    std::string sent;            // the working copy as "Send back" was clicked (empty: not sent)
    bool removed_before = false;  // the send-back was taken off the queue before it began
    int saves = 0;
  };
  std::optional<EditCase> edit;
  std::vector<fs::path> earlier_working;  // the working folders of the runs before

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    ASSERT_NO_FATAL_FAILURE(make_base("invariant"));
    downloads = home.path() / "downloads";
    fs::create_directories(downloads);
    core::Options& options = *state->services.options;
    core::options_set_int(options, OptionId::EnableSpeedLimits, 0);
    core::options_set_int(options, OptionId::ReconnectDelay, 1);
    core::options_set_int(options, OptionId::ReconnectCount, 2);
    core::options_set_int(options, OptionId::PreserveTimestamps, 0);
    core::options_set_string(options, OptionId::Timeout, "10");
    queue::queue_set_processing(queue(), false);
    queue::queue_clear_all(queue());
    dialogs_only = [this](FrameContext& frame) {
      if (frame.probe != nullptr) frame.probe->clear();
      gui_draw_dialog_stack(*state, frame.input, frame.probe);
    };
    state->workspace.edits.launcher = &launcher;
    fs::create_directories(base / "edits");
    ASSERT_EQ(::chown((base / "edits").c_str(), server_uid(), server_gid()), 0);
    ASSERT_NO_FATAL_FAILURE(open_tab());
  }
  void TearDown() override {
    if (state) state->workspace.edits.launcher = nullptr;
    PeerSiteFixture::TearDown();
  }

  // The window's tab on the server, in the local folder of the downloads.
  void open_tab() {
    trust_server_keys();
    scene = app_scene(*state);
    gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
    ASSERT_TRUE(run_until([&] { return connected(); }, 30s));
    gui_change_local_dir(state->services, state->workspace, state->dialogs, downloads.string());
  }

  std::int64_t stored_default(bool download) {
    return core::options_get_int(*state->services.options, download
                                                               ? OptionId::FileExistsActionDownload
                                                               : OptionId::FileExistsActionUpload);
  }
  void expect_stored_defaults(std::string_view when) {
    EXPECT_EQ(stored_default(false), defaults[0]) << "the stored default of uploads " << when;
    EXPECT_EQ(stored_default(true), defaults[1]) << "the stored default of downloads " << when;
  }

  // Quit (the state saved as on quitting) and start again from the same settings folder: the
  // run's rules are gone, the stored defaults are what was stored.
  void quit_and_start_again() {
    (void)gui_save_state(state->services, state->documents, state->workspace);
    const fs::path working = state->workspace.edits.temp_dir;
    state->workspace.edits.launcher = nullptr;
    state.reset();
    earlier_working.push_back(working);
    if (edit) {
      server_at_quit = contents(edit_server_file());
      // The working copies went with the run; someone else's file may stand there now.
      EXPECT_FALSE(fs::exists(working)) << "the working folder outlived its run";
      fs::create_directories(working);
      test::write_file(working / "e.txt", "not the user's edit\n");
      edit.reset();
    }
    state = start();
    ASSERT_TRUE(state);
    state->workspace.edits.launcher = &launcher;
    state->dialogs.clear();
    rules = {-1, -1};
    expect_stored_defaults("after starting again");
    ASSERT_NO_FATAL_FAILURE(open_tab());
  }

  // A default of a direction set in Preferences.
  void prefer(bool download, std::int64_t action) {
    core::options_set_int(
        *state->services.options,
        download ? OptionId::FileExistsActionDownload : OptionId::FileExistsActionUpload, action);
    defaults[download ? 1 : 0] = action;
  }

  // "Conflict rules" from the menu, as a user sets it: it opens on the rules in force, one
  // direction or both are changed (or uploads to `uploads`, where given), and "Ask me" is now and
  // then made the stored default too. Returns the new rule of each direction the user changed.
  // Its frames draw the windows without taking the sessions' events, so that no question opens
  // over it meanwhile. The user's choices are drawn from `random`.
  std::array<std::optional<std::int32_t>, 2> apply_conflict_rules(
      std::mt19937& random, std::optional<std::int64_t> uploads = std::nullopt) {
    std::array<std::optional<std::int32_t>, 2> changed;
    gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
    window.run(dialogs_only, 2);  // placed once its size is known
    auto* dialog = top<ConflictRulesDialog>();
    EXPECT_NE(dialog, nullptr);
    if (dialog == nullptr) return changed;
    const std::array<std::int64_t, 2> shown = {dialog->model().upload_action,
                                               dialog->model().download_action};
    EXPECT_EQ(shown[0], rule_for(false)) << "\"Conflict rules\" shows another rule of uploads";
    EXPECT_EQ(shown[1], rule_for(true)) << "\"Conflict rules\" shows another rule of downloads";
    const int which = uploads ? 0 : pick(random, 3);  // uploads, downloads, both
    for (std::size_t direction = 0; direction < 2; ++direction) {
      if (which != 2 && static_cast<std::size_t>(which) != direction) continue;
      const std::int64_t action = uploads ? *uploads : kRules[pick(random, kRules.size())];
      (direction == 0 ? dialog->model().upload_action : dialog->model().download_action) = action;
      if (action != shown[direction]) changed[direction] = static_cast<std::int32_t>(action);
    }
    window.run(dialogs_only);
    if (window.probe().find("Make \"Ask me\" the default too") != nullptr && chance(random, 50)) {
      EXPECT_TRUE(window.click("Make \"Ask me\" the default too", dialogs_only));
      if (dialog->model().upload_action == 0) defaults[0] = 0;
      if (dialog->model().download_action == 0) defaults[1] = 0;
    }
    EXPECT_TRUE(window.click("Apply", dialogs_only, WidgetRole::PrimaryButton));
    EXPECT_EQ(top<ConflictRulesDialog>(), nullptr) << "\"Conflict rules\" did not take the click";
    for (std::size_t direction = 0; direction < 2; ++direction) {
      if (changed[direction]) rules[direction] = *changed[direction];
    }
    return changed;
  }

  ConnectionTab& tab() { return state->active(); }
  // Lists the pane's folder again and waits for that listing.
  void reload_pane() {
    ASSERT_TRUE(run_until([&] { return connected(); }, 20s));
    const auto listed = [&]() -> std::optional<core::FileTime> {
      const auto found = tab().listing_cache.find(*tab().remote_path);
      if (found == tab().listing_cache.end()) return std::nullopt;
      return found->second.listed_at;
    };
    const auto before = listed();
    gui_reload_remote_folder(state->services, state->workspace, state->workspace.active_tab);
    ASSERT_TRUE(run_until(
        [&] {
          const auto now = listed();
          return connected() && now && (!before || *now > *before);
        },
        20s))
        << "the pane's folder was not listed again";
  }
  queue::QueueManager& queue() { return state->workspace.queue; }
  bool connected() {
    return tab().state == TabConnectionState::Connected && !tab().busy() && tab().remote_listing;
  }
  template <class Dialog>
  Dialog* top() {
    return state->dialogs.empty() ? nullptr : dynamic_cast<Dialog*>(state->dialogs.back().get());
  }

  // Whole frames of the window until `done` or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      window.run(scene);
      if (done()) return true;
      between_frames();
    }
    return false;
  }
  // As the window waits for its next frame: until the engine hands events over, or a moment.
  void between_frames() { frame_wake->wait(2ms); }

  // A folder download waits among the tab's operations while the tab is busy (listing, or
  // connecting again after a restart) and walks the folder once it is free: until then nothing
  // of it is queued, and the step has not begun.
  bool queue_idle() {
    const bool slot_busy = std::any_of(queue().slots.begin(), queue().slots.end(),
                                       [](const auto& slot) { return slot.item.has_value(); });
    return queue().index.items.empty() && !slot_busy && state->workspace.folder_jobs.empty() &&
           !tab().upload_walk && tab().pending_folder_uploads.empty() && !tab().recursive_op &&
           tab().waiting_ops.empty();
  }

  // The folder a step works in: a new one, or now and then the one before, which the sessions
  // have listed since and whose files the test then changes behind them.
  std::string folder_name;
  fs::path server_file(const std::string& name) const { return base / folder_name / name; }
  fs::path local_file(const std::string& name) const { return downloads / folder_name / name; }

  void put(const fs::path& path, const std::string& content, bool server, std::chrono::hours age) {
    fs::remove(path);
    if (content.empty()) return;
    test::write_file(path, content);
    if (server) {
      ASSERT_EQ(::chown(path.c_str(), server_uid(), server_gid()), 0);
    }
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  static int pick(std::mt19937& random, int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  }
  static bool chance(std::mt19937& random, int percent) { return pick(random, 100) < percent; }
  int pick(int n) { return pick(rng, n); }
  bool chance(int percent) { return chance(rng, percent); }

  // Restarted in place, as an administrator restarts it: the same host on its port, so that a
  // client that connects again at once meets the keys it trusts; back once it listens again.
  void stop_and_start_server() {
    if (sshd) sshd->restart();
  }

  // FTP and SFTP continue uploads, and read the server's file from an offset; WebDAV does
  // neither.
  bool ftp_or_sftp() const { return GetParam() != Peer::Apache; }

  // Every connection of this process to the server ends at once, as when a network goes down:
  // the control and data connections of FTP, the SSH and HTTP connections.
  void cut_connections() {
    for (const auto& [fd, port] : test::connected_sockets()) (void)::shutdown(fd, SHUT_RDWR);
  }

  // Takes the sessions' events off their channel into the window's backlog, as the next frame
  // would before handling them, and tells whether they hold a name clash about `name` that the
  // session asks to look closer at.
  bool look_closer_waiting(std::string_view name) {
    Workspace& work = state->workspace;
    state->services.event_receiver.drain_buffers(
        [&](std::vector<engine::EngineEventPair>&& buffer) {
          work.event_backlog.push_back(std::move(buffer));
        });
    for (std::size_t chunk = 0; chunk < work.event_backlog.size(); ++chunk) {
      const auto& events = work.event_backlog[chunk];
      for (std::size_t i = chunk == 0 ? work.event_backlog_head : 0; i < events.size(); ++i) {
        const auto* question = std::get_if<engine::PromptEvent>(&events[i].second);
        const auto* exists =
            question ? std::get_if<engine::FileExistsPrompt>(&question->prompt) : nullptr;
        if (exists && exists->look_closer && exists->remote_name == name) return true;
      }
    }
    return false;
  }

  // A file on the existing side beside `file`'s existing file: the incoming one under a new
  // name ("Keep both").
  bool kept_beside(bool download, const FileCase& file) const {
    const fs::path folder = download ? downloads / folder_name : base / folder_name;
    const std::string stem = fs::path(file.name).stem().string() + " (";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string other = entry.path().filename().string();
      if (other.starts_with(stem) && file.whole_source(test::read_file(entry.path()))) return true;
    }
    return false;
  }

  // The user saves the source of each upload of the step that has begun writing, with other
  // bytes of its length, while the connections are down: a retry then meets the partial file of
  // a source that is no more, which is not its own to go on with, and the rule decides. (Files
  // not begun are left: their rule is decided on the source as it was queued.)
  void save_sources_again(std::map<std::string, FileCase>& files, std::mt19937& random) {
    for (const auto& group : queue::queue_groups(queue())) {
      for (const auto& item : group.items) {
        const auto found = files.find(item.remote_name);
        if (item.folder || item.download || !item.status || found == files.end()) continue;
        FileCase& file = found->second;
        if (!file.earlier_source.empty()) continue;
        file.earlier_source = file.source;
        file.source = test::random_bytes(random, file.source.size());
        ASSERT_NO_FATAL_FAILURE(put(local_file(file.name), file.source, false, 0h));
      }
    }
  }

  // The action the queue would give an item of this direction queued now, no answer given.
  std::int64_t rule_for(bool download) {
    if (rules[download ? 1 : 0] != -1) return rules[download ? 1 : 0];
    const auto option = core::options_get_int(
        *state->services.options,
        download ? OptionId::FileExistsActionDownload : OptionId::FileExistsActionUpload);
    return option >= 1 && option <= 7 ? option : 0;
  }

  // Answers the "Name clash" on top as the user would, and notes it in the model.
  void answer(std::map<std::string, FileCase>& files, bool download) {
    auto* prompt = top<FileExistsPromptWindow>();
    ASSERT_NE(prompt, nullptr);
    FileExistsPromptModel& model = prompt->model();
    const std::string name = fs::path(model.existing.name).filename().string();
    const auto found = files.find(name);
    ASSERT_NE(found, files.end()) << "a question about " << name << ", which was not queued";
    FileCase& file = found->second;
    // Asked again only where its transfer went back to the list after the answer (it may have
    // ended just before): the file may hold either side by then. In a folder made again, a
    // session still standing in the old one learns of it from the server's refusal, and the
    // transfer goes back to the list after its answer.
    const bool again = file.asked;
    EXPECT_TRUE(!again || requeued || remade) << name << " asked twice";
    if (!again) {
      EXPECT_TRUE(std::find(file.decisions.begin(), file.decisions.end(), 0) !=
                  file.decisions.end())
          << name << " asked although its rule decides";
      // The server's card shows the server's file as it is when asked.
      const std::string existing = contents(download ? local_file(name) : server_file(name));
      const std::string incoming = contents(download ? server_file(name) : local_file(name));
      const FileCard& server_card = download ? model.incoming : model.existing;
      EXPECT_EQ(server_card.size, (download ? incoming : existing).size())
          << name << ": the server's card";
      // A partial copy of the incoming file preselects going on with it, where it can be told.
      const bool told = partial_copy(existing, incoming) && model.can_resume && ftp_or_sftp();
      EXPECT_EQ(model.action, told ? FileExistsAction::Resume : FileExistsAction::Overwrite)
          << name << ": the preselected answer";
    }
    FileExistsAction action = kAnswers[pick(kAnswers.size())];
    if (action == FileExistsAction::Resume && !model.can_resume) {
      action = FileExistsAction::Overwrite;
    }
    model.action = action;
    model.every_clash = chance(tick_percent);
    model.only_queued = chance(50);
    model.only_direction = chance(50);
    file.asked = true;
    if (again) {
      file.decisions.push_back(static_cast<std::int64_t>(action));
    } else {
      file.decisions = {static_cast<std::int64_t>(action)};
    }
    if (model.every_clash) {
      // The rule decides every clash that has not been answered yet, the questions already open
      // in other windows included; one that may have been decided before keeps that too.
      const std::size_t own = download ? 1 : 0;
      for (std::size_t direction : {own, 1 - own}) {
        if (direction != own && model.only_direction) break;
        if (!model.only_queued) {
          rules[direction] = static_cast<std::int32_t>(action);
          defaults[direction] = static_cast<std::int64_t>(action);  // stored, and it says so
        }
        // Only for what is queued: everything in a step is queued, in this direction.
        if (direction != own) continue;
        ticked.push_back(static_cast<std::int64_t>(action));
        for (auto& [other, queued] : files) {
          if (queued.asked) {
            if (requeued) queued.decisions.push_back(static_cast<std::int64_t>(action));
            continue;
          }
          if (queued.only_asks()) {
            queued.decisions = {static_cast<std::int64_t>(action)};
          } else {
            queued.decisions.push_back(static_cast<std::int64_t>(action));
          }
        }
      }
      window.run(dialogs_only, 3);  // the window grows by the line, and settles
      if (!model.only_queued) {
        EXPECT_NE(window.probe().find(
                      "Also stored as the default in Preferences › Conflicts, for later runs."),
                  nullptr)
            << "the tick stores the default without saying so";
      }
    }
    // The click's frames draw the windows without taking the sessions' events: a question that
    // came in between would open over this one and take the click meant for it.
    ASSERT_TRUE(
        window.click(file_exists_prompt_button(action), dialogs_only, WidgetRole::PrimaryButton));
    ASSERT_NE(top<FileExistsPromptWindow>(), prompt) << name << ": the answer was not taken";
  }

  fs::path edit_server_file() const { return base / "edits" / "e.txt"; }
  queue::EditEntry* edit_entry() {
    for (queue::EditEntry& entry : state->workspace.edits.entries) {
      if (edit && entry.id == edit->id) return &entry;
    }
    return nullptr;
  }
  // The user selects the file's transfer in the queue and removes it, before any frame let it
  // begin.
  void remove_edit_transfer() {
    auto& selection = state->views.get<QueueViewState>().selection;
    selection.clear();
    for (const auto& group : queue::queue_groups(queue())) {
      for (const auto& item : group.items) {
        if (item.edit_id == edit->id) selection.insert(item.id);
      }
    }
    ASSERT_EQ(selection.size(), 1u) << "the edited file's transfer is not queued";
    gui_execute_command(*state, AppCommand::plain(AppCommandKind::QueueRemoveSelected));
  }
  // The step's turn with the file open for editing, before its own transfers: opened (and now
  // and then its download removed), rewritten on the server by someone else, or saved by the
  // user, who then answers "Changes to send back" (and now and then removes the send-back).
  // Drawn from a generator of its own, so the steps' draws stay.
  std::optional<std::string> server_at_quit;  // the server's copy as the run before ended
  void edit_aside(int index) {
    std::mt19937 aside(static_cast<std::uint32_t>(index) * 2654435761u);
    if (!chance(aside, 35)) return;
    if (!edit) {
      const std::string text = fmt::format("server copy {}\n", index);
      ASSERT_NO_FATAL_FAILURE(put(edit_server_file(), text, true, 1h));
      ASSERT_TRUE(gui_open_remote_for_edit(state->workspace, *state->services.options,
                                           remote("edits"), "e.txt", text.size(),
                                           std::string("editor")));
      edit.emplace();
      edit->id = state->workspace.edits.entries.back().id;
      edit->server_text = text;
      if (chance(aside, 20)) {
        ASSERT_NO_FATAL_FAILURE(remove_edit_transfer());
      }
      return;
    }
    queue::EditEntry* entry = edit_entry();
    ASSERT_NE(entry, nullptr);
    const int what = pick(aside, 5);
    if (what == 0) {
      edit->server_text = fmt::format("rewritten on the server {}\n", index);
      ASSERT_NO_FATAL_FAILURE(put(edit_server_file(), edit->server_text, true, 0h));
      return;
    }
    ++edit->saves;
    test::write_file(entry->local_path, fmt::format("edited in step {}, save {}{}\n", index,
                                                    edit->saves, std::string(edit->saves, '+')));
    // The watch looks once a second; the next frame may look at once.
    state->workspace.edit_check_time -= std::chrono::seconds(2);
    ASSERT_TRUE(run_until([&] { return top<SendBackWindow>() != nullptr; }, 5s))
        << "a save of the edited file was not offered";
    SendBackWindow* offer = top<SendBackWindow>();
    offer->model().stop_tracking = chance(aside, 25);
    window.run(dialogs_only);
    const bool send = what != 4;
    if (send) edit->sent = test::read_file(entry->local_path);
    ASSERT_TRUE(window.click(send ? "Send back" : "Not now", dialogs_only));
    window.run(dialogs_only);  // the window closes on the frame after the click
    ASSERT_EQ(top<SendBackWindow>(), nullptr) << "\"Changes to send back\" did not take the click";
    if (send && chance(aside, 20)) {
      ASSERT_NO_FATAL_FAILURE(remove_edit_transfer());
      edit->removed_before = true;
    }
  }

  // Once the queue is idle: what the file open for editing came to.
  void expect_edit_settled() {
    for (const queue::EditEntry& entry : state->workspace.edits.entries) {
      EXPECT_FALSE(entry.remote && entry.state != queue::kEditStateEditing)
          << entry.local_path << " waits in state " << int(entry.state)
          << " on a transfer that is gone";
    }
    const std::string now = contents(edit_server_file());
    if (server_at_quit) {
      EXPECT_EQ(now, *server_at_quit) << "a transfer of the run before reached the server";
      server_at_quit.reset();
    }
    if (!edit) return;
    if (!edit->sent.empty()) {
      const bool done = std::any_of(queue().done.begin(), queue().done.end(), [&](const auto& i) {
        return i.edit_id == edit->id && !i.download;
      });
      if (done) {
        EXPECT_EQ(now, edit->sent) << "a send-back in Done, and the server holds other bytes";
        edit->server_text = now;
      } else if (edit->removed_before) {
        EXPECT_EQ(now, edit->server_text) << "a send-back removed before it began wrote";
      } else {
        edit->server_text = now;  // failed, or emptied out with the list, at any point
      }
      edit->sent.clear();
      edit->removed_before = false;
    }
    if (edit_entry() == nullptr) edit.reset();  // no longer tracked
  }

  void step(int index) {
    SCOPED_TRACE(fmt::format("step {}", index));
    ASSERT_NO_FATAL_FAILURE(edit_aside(index));
    if (index % 100 != 0 && chance(2)) {
      ASSERT_NO_FATAL_FAILURE(quit_and_start_again());
    }
    const bool download = chance(50);
    // Now and then a folder of more files under the bandwidth cap: the sessions hold the
    // transfers behind the one under way while a rule changes.
    const bool ahead = chance(5);
    // Now and then larger files under the cap, whose connections are cut while they go.
    const bool dropped = !ahead && chance(4);
    const bool folder = ahead || dropped || chance(35);
    core::Options& options = *state->services.options;
    // The rule: a default set in Preferences, or "Conflict rules" applied for the run.
    if (chance(30)) prefer(download, kRules[pick(kRules.size())]);
    if (chance(15)) {
      apply_conflict_rules(rng);
      if (HasFatalFailure()) return;
    }
    core::options_set_int(options, OptionId::SpeedlimitInbound, dropped ? 256 : 16);
    core::options_set_int(options, OptionId::SpeedlimitOutbound, dropped ? 256 : 16);
    // A cut connection or a restarted server is connected again at once: the pause between
    // attempts would only be waited out here (the restart road below waits it).
    core::options_set_int(options, OptionId::ReconnectDelay, 0);
    tick_percent = ahead ? 60 : 20;

    if (folder_name.empty() || !chance(30)) folder_name = fmt::format("d{}", index);
    SCOPED_TRACE(fmt::format("{} {} in {}", download ? "download" : "upload",
                             folder ? "of the folder" : "of one file", folder_name));
    // Now and then another client deletes a folder kept from the step before and makes it again,
    // under the sessions that may still stand in it. Drawn from a generator of its own, so the
    // steps' draws stay.
    remade = fs::exists(base / folder_name) &&
                        std::mt19937(static_cast<std::uint32_t>(index) ^ 0x51ed27u)() % 4 == 0;
    SCOPED_TRACE(remade ? "the server's folder made again" : "");
    if (remade) fs::remove_all(base / folder_name);
    fs::create_directories(downloads / folder_name);
    fs::create_directories(base / folder_name);
    ASSERT_EQ(::chown((base / folder_name).c_str(), server_uid(), server_gid()), 0);
    for (const fs::path& folder : {base / folder_name, downloads / folder_name}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }
    // Both sides of each file, the existing side newer or older, of the same size or not.
    std::map<std::string, FileCase> files;
    std::vector<std::string> names;
    for (std::string_view name : ahead ? std::span<const std::string_view>(kAheadNames)
                                       : std::span<const std::string_view>(kNames)) {
      if (folder || (names.empty() && name == kNames[index % kNames.size()])) {
        names.emplace_back(name);
      }
    }
    for (const std::string& name : names) {
      FileCase file;
      file.name = name;
      file.source = fmt::format("incoming {} {}\n", index, name);
      if (ahead) file.source.insert(0, std::string(300, 'i'));
      if (dropped) file.source.insert(0, test::random_bytes(rng, 12 * 1024));
      const bool same_size = chance(30);
      file.target = chance(85) ? fmt::format("existing {} {}{}\n", index, name,
                                             same_size ? "" : std::string(pick(20) + 1, 'x'))
                               : std::string();
      if (same_size && !file.target.empty()) file.target.resize(file.source.size(), 'y');
      // Now and then a file that "Resume" weighs: the start of the source, another shorter
      // one, the whole source, another of its size, or a longer one.
      if (!file.target.empty() && chance(35)) {
        const auto kind = test::kResumeTargets[pick(test::kResumeTargets.size())];
        file.target = test::resume_target_bytes(kind, file.source, file.source.size() / 2, rng);
      }
      file.incoming_newer = chance(50);
      const auto older = 48h;
      const auto newer = 2h;
      put(download ? server_file(name) : local_file(name), file.source, download,
          file.incoming_newer ? newer : older);
      put(download ? local_file(name) : server_file(name), file.target, !download,
          file.incoming_newer ? older : newer);
      file.decisions = {rule_for(download)};
      files.emplace(name, std::move(file));
    }
    // Now and then an upload into a folder the server does not have (yet, or any more: a folder
    // kept from the step before is deleted under the sessions that made it). Drawn from a
    // generator of its own, so the steps' draws stay.
    const bool new_folder =
        !download && std::mt19937(static_cast<std::uint32_t>(index) ^ 0x9e3779b9u)() % 6 == 0;
    SCOPED_TRACE(new_folder ? "the server's folder not there yet" : "the server's folder there");
    if (new_folder) {
      for (auto& [name, file] : files) file.target.clear();
      fs::remove_all(base / folder_name);
    }
    // The pane shows the server as it is now: an upload takes a folder the pane's listing
    // lacks for one it makes. (A download goes by what the step queues.)
    // Listed uncapped: the cap is there to hold the step's transfers back, and this folder lists
    // the folders of every step.
    if (!download) {
      core::options_set_int(options, OptionId::EnableSpeedLimits, 0);
      ASSERT_NO_FATAL_FAILURE(reload_pane());
    }
    core::options_set_int(options, OptionId::EnableSpeedLimits, ahead || dropped ? 1 : 0);

    const PaneParts parts = pane_parts(window_parts(*state));
    if (download) {
      std::vector<engine::DirEntry> entries;
      if (folder) {
        engine::DirEntry entry;
        entry.name = folder_name;
        entry.is_dir = true;
        entries.push_back(entry);
        remote_queue_download(parts, remote(""), entries, downloads, true, false);
      } else {
        engine::DirEntry entry;
        entry.name = names.front();
        entry.size = files[names.front()].source.size();
        entries.push_back(entry);
        remote_queue_download(parts, remote(folder_name), entries, downloads / folder_name, true,
                              false);
      }
    } else {
      std::vector<LocalSelectionItem> items;
      if (folder) {
        items.push_back(LocalSelectionItem{downloads / folder_name, true, std::nullopt});
        gui_upload_local_items(parts, items, remote(""), true);
      } else {
        items.push_back(LocalSelectionItem{local_file(names.front()), false,
                                           files[names.front()].source.size()});
        gui_upload_local_items(parts, items, remote(folder_name), true);
      }
    }

    // Something happens meanwhile, now and then.
    // (In a step of transfers held behind others, the rule changes once some wait.)
    const int disturbance = ahead ? 4 : dropped ? 5 : pick(11);
    SCOPED_TRACE(fmt::format("disturbance {}", disturbance));
    bool disturbed = false;
    requeued = false;
    bool requeue_noted = false;
    ticked.clear();
    emptied = false;
    std::map<std::uint64_t, int> starts;
    std::map<std::uint64_t, queue::QueueItemState> last_state;
    std::map<std::string, queue::QueueItemState> file_states;  // of the step's files queued now
    std::set<std::string> seen;                                // the step's files ever queued
    const auto started = std::chrono::steady_clock::now();
    auto last_progress = started;
    // A pause between frames, not after the frame that found the step done: the next one begins
    // at once.
    for (bool first = true; !queue_idle() || !state->dialogs.empty(); first = false) {
      if (!first) between_frames();
      window.run(scene);
      file_states.clear();
      for (const auto& group : queue::queue_groups(queue())) {
        for (const auto& item : group.items) {
          const auto before = last_state.find(item.id);
          if (item.state == queue::QueueItemState::Transferring &&
              (before == last_state.end() || before->second != item.state)) {
            ++starts[item.id];
          }
          last_state[item.id] = item.state;
          if (!item.folder && item.download == download && files.contains(item.remote_name)) {
            file_states[item.remote_name] = item.state;
            seen.insert(item.remote_name);
          }
        }
      }
      if (top<FileExistsPromptWindow>() != nullptr && !emptied && chance(12)) {
        // The user gives the whole list up instead of answering: the question goes with its
        // transfer, and nothing it asked about is written.
        emptied = true;
        queue_view_confirm_clear(state->workspace, state->dialogs, true);
        ASSERT_NE(top_message_box(*state), nullptr) << "\"Stop and empty the list\" asked nothing";
        ASSERT_NO_FATAL_FAILURE(answer_top_box(*state, MessageBoxReply::Yes));
        ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() == nullptr; }, 5s))
            << "the Name clash stayed on screen after the list was emptied: "
            << top<FileExistsPromptWindow>()->model().existing.name << ", "
            << queue().index.items.size() << " items listed, " << state->dialogs.size()
            << " windows";
        queue::queue_set_processing(queue(), true);
        last_progress = std::chrono::steady_clock::now();
      } else if (top<FileExistsPromptWindow>() != nullptr) {
        ASSERT_NO_FATAL_FAILURE(answer(files, download));
        last_progress = std::chrono::steady_clock::now();
      } else if (!state->dialogs.empty() && top<FileExistsPromptWindow>() == nullptr) {
        FAIL() << "an unexpected window: " << state->dialogs.back()->title();
      }
      const bool held = std::any_of(file_states.begin(), file_states.end(), [](const auto& f) {
        return f.second == queue::QueueItemState::Next;
      });
      // A transfer of the step is under way: it has begun writing its target (its first report
      // came; the next comes a tenth of a second later, after these files have gone).
      const auto& groups = queue::queue_groups(queue());
      const bool going = std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
        return std::any_of(group.items.begin(), group.items.end(), [&](const auto& item) {
          return item.state == queue::QueueItemState::Transferring && item.status && !item.folder &&
                 item.download == download && files.contains(item.remote_name);
        });
      });
      const auto since = std::chrono::steady_clock::now() - started;
      // The disturbance comes at the step's first report, once a transfer has begun writing (in
      // the steps that hold transfers back, once some wait too).
      if (!disturbed && (going || since > 1s) && (!ahead || held || since > 1s)) {
        disturbed = true;
        // Its draws come from a generator of its own, seeded by the step: whether and when it
        // comes depends on timing, and the steps' own draws stay as they were.
        std::mt19937 aside(static_cast<std::uint32_t>(index));
        if (disturbance == 4) {
          ASSERT_NO_FATAL_FAILURE(
              rules_changed_under_way(files, file_states, seen, download, aside));
        }
        requeued = disturbance == 0 || disturbance == 2 || disturbance == 5;
        if (disturbance == 0) {
          // Pause all takes effect at once: for transfers sent ahead, waiting for the cap or not
          // begun yet, every slot lets its item go.
          queue::queue_set_processing(queue(), false);
          ASSERT_TRUE(run_until(
              [&] {
                return std::none_of(queue().slots.begin(), queue().slots.end(),
                                    [](const queue::QueueWorkerSlot& slot) { return slot.item; });
              },
              10s))
              << "a slot kept its item 10 s after Pause all";
          // Paused for a few frames, which take what the sessions still send as they stop.
          run_until([] { return false; }, 20ms);
          queue::queue_set_processing(queue(), true);
        } else if (disturbance == 1) {
          gui_tab_reuse_apply(state->services, state->sessions, state->workspace, state->dialogs,
                              site, remote(""), TabReuseChoice::ReplaceThisOne, false);
        } else if (disturbance == 2) {
          stop_and_start_server();
        } else if (disturbance == 3) {
          // "Keep modified dates" and the bandwidth cap, on and back off, as from the menu.
          for (int twice = 0; twice < 2; ++twice) {
            gui_execute_command(*state,
                                AppCommand::plain(AppCommandKind::TogglePreserveTimestamps));
            gui_execute_command(*state, AppCommand::plain(AppCommandKind::ToggleSpeedLimits));
            window.run(scene);
          }
        } else if (disturbance == 5) {
          cut_connections();
          // Every other time an upload is cut, the user saves its files again meanwhile and sets
          // uploads to "Skip": the retries meet partial files that are not theirs to go on with,
          // and leave them, which is no finished transfer.
          if (!download && (save_again = !save_again)) {
            ASSERT_NO_FATAL_FAILURE(save_sources_again(files, aside));
            ASSERT_NO_FATAL_FAILURE(
                rules_changed_under_way(files, file_states, seen, download, aside,
                                        static_cast<std::int64_t>(FileExistsAction::Skip)));
          }
        }
      }
      // An answer is the attempt's: a file answered before its transfer went back to the list
      // meets its clash again on the retry, which the rule in force then decides (a rule that
      // changes later in the step is noted where it changes).
      if (requeued && !requeue_noted) {
        requeue_noted = true;
        std::vector<std::int64_t> in_force = ticked;  // a tick "only for what's queued" too
        if (const std::int64_t rule = rule_for(download); rule != 0) in_force.push_back(rule);
        for (auto& [name, file] : files) {
          if (!file.asked) continue;
          file.decisions.insert(file.decisions.end(), in_force.begin(), in_force.end());
        }
      }
      // Every clash is asked or decided within seconds (a server stopped costs its retries).
      ASSERT_LT(std::chrono::steady_clock::now() - last_progress, 25s)
          << "the queue neither asked nor decided; items: " << queue().index.items.size();
    }
    for (const auto& [id, count] : starts) {
      EXPECT_LE(count, 6) << "item " << id << " started " << count << " times: the queue spins";
    }
    // A tab whose server went away meanwhile connects again, as the user would.
    if (!run_until([&] { return connected(); }, 5s)) {
      gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
      ASSERT_TRUE(run_until([&] { return connected(); }, 30s)) << "the tab did not come back";
    }

    // The server makes every folder an upload asks for: one failed as refused took its files
    // with it, untried.
    for (const auto& entry : queue().failed) {
      EXPECT_FALSE(entry.item.folder && !entry.item.download && !download)
          << "an upload's folder failed as refused: " << entry.item.failure_reason;
    }
    // What each file holds now against what was allowed.
    for (const auto& [name, file] : files) {
      SCOPED_TRACE(name);
      const std::string now = contents(download ? local_file(name) : server_file(name));
      // In Failed by itself, or with a folder it was to go into.
      const bool failed =
          std::any_of(queue().failed.begin(), queue().failed.end(), [&](const auto& e) {
            return e.item.folder ? e.item.download == download &&
                                       core::server_path_is_parent_of(e.item.remote_path,
                                                                      remote(folder_name), true)
                                 : e.item.remote_name == name;
          });
      // Whatever was decided, a file that did not arrive whole is in Failed (or went with the
      // list the user emptied: then it is not in Done, checked below).
      if (!failed && !emptied) {
        EXPECT_TRUE(file.whole_source(now) || now == file.target)
            << "a file that is neither side (" << now.size() << " bytes), and nothing in Failed";
      }
      // A folder made again is the folder its name names: a transfer the server refused in the
      // one it replaced goes again into the new one, and a file that nothing in its way or no
      // decision kept out arrives there (where nothing else happened meanwhile).
      const bool replaced_whatever = std::all_of(
          file.decisions.begin(), file.decisions.end(),
          [&](std::int64_t a) { return file.replaced_by(a, download, ftp_or_sftp()); });
      if (remade && disturbance >= 6 && !emptied && (file.target.empty() || replaced_whatever)) {
        EXPECT_TRUE(file.whole_source(now))
            << "a file that nothing kept out did not arrive in the folder made again ("
            << now.size() << " bytes)";
      }
      // Into a folder the server did not have, a file not sent at all would equal its "target":
      // it is there whole, or in Failed.
      if (new_folder && !failed && !emptied) {
        EXPECT_TRUE(file.whole_source(now))
            << "an upload into a folder the server did not have: " << now.size()
            << " bytes on the server, and nothing in Failed";
      }
      if (file.target.empty()) continue;  // no clash
      if (!file.may_replace(download, ftp_or_sftp())) {
        EXPECT_TRUE(now == file.target)
            << (file.only_asks()
                    ? "written under \"Ask me\" without an answer"
                    : fmt::format("written against action {}", file.decisions.front()));
      }
      if (file.kept_both() && !failed && !emptied) {
        EXPECT_TRUE(kept_beside(download, file)) << "\"Keep both\" left the incoming file nowhere";
      }
      if (file.only_asks() && !failed && !emptied) {
        EXPECT_TRUE(file.asked) << "a clash under \"Ask me\" that was never asked";
      }
    }
    for (const fs::path& working : earlier_working) {
      const auto in_it = [&](const queue::QueueItem& item) {
        return fs::path(item.local_path).parent_path() == working;
      };
      EXPECT_TRUE(std::none_of(queue().done.begin(), queue().done.end(), in_it) &&
                  std::none_of(queue().failed.begin(), queue().failed.end(),
                               [&](const auto& entry) { return in_it(entry.item); }))
          << "a transfer of an earlier run's working copy ran";
    }
    ASSERT_NO_FATAL_FAILURE(expect_edit_settled());
    queue::queue_clear_failed(queue());
    // What reached Done is its source's copy (under a new name where both were kept). Each
    // item is one of this step's files, so that its target is the file read here: one of
    // another folder or direction was left over from a step before, whose checks then ran
    // before its transfers did.
    for (const queue::QueueItem& item : queue().done) {
      if (item.edit_id) continue;  // the file open for editing, weighed above
      const auto found = files.find(item.remote_name);
      const bool of_step = found != files.end() && item.download == download &&
                           item.remote_path == remote(folder_name) &&
                           fs::path(item.local_path) == local_file(item.remote_name);
      EXPECT_TRUE(of_step) << core::server_path_format_file(item.remote_path, item.remote_name)
                           << " (" << item.local_path << ") reached Done during a step of other "
                           << "files";
      if (!of_step) continue;
      const fs::path target =
          download ? local_file(item.remote_name) : server_file(item.remote_name);
      const FileCase& file = found->second;
      EXPECT_TRUE(file.whole_source(test::read_file(target)) ||
                  (file.may_keep_both() && kept_beside(download, file)))
          << item.remote_name << " is in Done and differs from its source";
    }
    queue().done.clear();
    expect_stored_defaults("after the step");
  }

  // "Conflict rules" applied while the step's transfers run: a file that has not started yet
  // (waiting, or held behind another on its session) meets its clash under the new rule; one
  // under way may have met it before; one finished met it before.
  void rules_changed_under_way(std::map<std::string, FileCase>& files,
                               const std::map<std::string, queue::QueueItemState>& states,
                               const std::set<std::string>& seen, bool download,
                               std::mt19937& random,
                               std::optional<std::int64_t> uploads = std::nullopt) {
    const auto changed = apply_conflict_rules(random, uploads);
    const auto rule = changed[download ? 1 : 0];
    if (!rule) return;
    for (auto& [name, file] : files) {
      if (file.asked) {
        if (requeued) file.decisions.push_back(*rule);
        continue;
      }
      const auto found = states.find(name);
      if (found == states.end() && seen.contains(name)) continue;
      if (found != states.end() && found->second == queue::QueueItemState::Transferring) {
        file.decisions.push_back(*rule);
      } else {
        file.decisions = {*rule};
      }
    }
  }
};

TEST_P(QueueInvariant, NameClashRulesAndAnswersHoldOverRandomSteps) {
  for (const std::uint32_t seed : {105u, 7u, 31u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    rng.seed(seed);
    for (int i = 0; i < 100; ++i) {
      ASSERT_NO_FATAL_FAILURE(step(static_cast<int>(seed) * 100 + i));
      if (HasFailure()) return;
    }
  }
}

// A folder uploaded into a new server folder, then changed on the server and uploaded again
// while the queue still holds that server (a download waits for its answer meanwhile): the
// second upload's session, a new one, asks about every file, as "Ask me" says, instead of
// taking the folder for the empty one the first upload began with.
TEST_P(QueueInvariant, AFolderUploadedAgainIsAskedAboutWhileTheQueueHoldsItsServer) {
  core::Options& options = *state->services.options;
  core::options_set_int(options, OptionId::FileExistsActionDownload, 0);
  core::options_set_int(options, OptionId::FileExistsActionUpload, 0);
  core::options_set_int(options, OptionId::NumberOfTransfers, 2);
  folder_name = "new";
  fs::create_directories(downloads / folder_name);
  for (std::string_view name : kNames) {
    put(local_file(std::string(name)), fmt::format("local {}\n", name), false, 48h);
  }
  // The download that keeps the server's group in the queue: its question stays open.
  put(downloads / "block.txt", "local block\n", false, 1h);
  put(base / "block.txt", "server block\n", true, 1h);
  engine::DirEntry block;
  block.name = "block.txt";
  block.size = 13;
  const PaneParts parts = pane_parts(window_parts(*state));
  remote_queue_download(parts, remote(""), std::span(&block, 1), downloads, true, false);
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 20s));

  const auto upload_folder = [&] {
    gui_reload_remote_folder(state->services, state->workspace, state->workspace.active_tab);
    ASSERT_TRUE(run_until([&] { return connected(); }, 20s));
    const LocalSelectionItem folder{downloads / folder_name, true, std::nullopt};
    gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&folder, 1), remote(""),
                           true);
  };
  ASSERT_NO_FATAL_FAILURE(upload_folder());
  ASSERT_TRUE(run_until(
      [&] {
        std::error_code ec;
        return queue::queue_file_item_count(queue()) == 1 && !tab().upload_walk &&
               std::all_of(kNames.begin(), kNames.end(), [&](std::string_view name) {
                 return fs::file_size(server_file(std::string(name)), ec) ==
                        fmt::format("local {}\n", name).size();
               });
      },
      30s));
  // Changed on the server since, and newer than the local files.
  for (std::string_view name : kNames) {
    put(server_file(std::string(name)), fmt::format("changed {}\n", name), true, 1h);
  }
  // The idle upload session goes (one transfer at a time), and a new one takes the next.
  core::options_set_int(options, OptionId::NumberOfTransfers, 1);
  run_until([] { return false; }, 100ms);
  core::options_set_int(options, OptionId::NumberOfTransfers, 2);
  ASSERT_NO_FATAL_FAILURE(upload_folder());

  std::size_t asked = 0;
  EXPECT_TRUE(run_until(
      [&] {
        auto* prompt = top<FileExistsPromptWindow>();
        if (prompt != nullptr && !prompt->model().download) {
          ++asked;
          prompt->model().action = FileExistsAction::Skip;
          EXPECT_TRUE(window.click("Skip", dialogs_only, WidgetRole::PrimaryButton));
        }
        return queue::queue_file_item_count(queue()) == 1 && asked == kNames.size();
      },
      30s))
      << asked << " of the " << kNames.size() << " clashes asked";
  for (std::string_view name : kNames) {
    EXPECT_EQ(test::read_file(server_file(std::string(name))), fmt::format("changed {}\n", name))
        << name << " replaced without an answer";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueInvariant,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd, Peer::Apache), peer_test_name);

// The roads a user took before clashes stopped being asked in that run, each followed by an
// upload onto a file that was changed on the server a moment before (newer and longer than the
// local one) under "Ask me": the question comes within seconds, its "On the server" card shows
// the server's file, and "Skip" keeps that file.
struct QueueClashRoads : QueueInvariant {
  static constexpr std::string_view kServerText = "changed on the server a moment ago!\n";
  static constexpr std::string_view kLocalText = "older local copy of the file\n";

  void SetUp() override {
    QueueInvariant::SetUp();
    if (set_up_stopped()) return;
    core::options_set_int(*state->services.options, OptionId::FileExistsActionUpload, 0);
    core::options_set_int(*state->services.options, OptionId::FileExistsActionDownload, 0);
    folder_name = "roads";
    fs::create_directories(downloads / folder_name);
    fs::create_directories(base / folder_name);
    ASSERT_EQ(::chown((base / folder_name).c_str(), server_uid(), server_gid()), 0);
  }

  // `name` on both sides: on the server changed a moment ago, here a day older and shorter.
  void clash_files(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(put(server_file(name), std::string(kServerText), true, 0h));
    ASSERT_NO_FATAL_FAILURE(put(local_file(name), std::string(kLocalText), false, 24h));
  }

  void upload(const std::string& name) {
    const LocalSelectionItem item{local_file(name), false, kLocalText.size()};
    gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&item, 1),
                           remote(folder_name), true);
  }

  // `name` of `size` bytes queued for a download from the step's server folder, or an upload
  // into it, from the panes.
  void transfer(const std::string& name, std::uint64_t size, bool download) {
    if (download) {
      engine::DirEntry entry;
      entry.name = name;
      entry.size = size;
      remote_queue_download(pane_parts(window_parts(*state)), remote(folder_name),
                            std::span(&entry, 1), downloads / folder_name, true, false);
    } else {
      const LocalSelectionItem item{local_file(name), false, size};
      gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&item, 1),
                             remote(folder_name), true);
    }
  }

  // Answers every open "Name clash" with `action` (from the window, as a user clicks it), and
  // counts them in `answered`.
  std::size_t answered = 0;
  void answer_open(FileExistsAction action) {
    while (auto* prompt = top<FileExistsPromptWindow>()) {
      prompt->model().action = action;
      ASSERT_TRUE(
          window.click(file_exists_prompt_button(action), dialogs_only, WidgetRole::PrimaryButton));
      ASSERT_NE(top<FileExistsPromptWindow>(), prompt) << "the answer was not taken";
      ++answered;
    }
  }

  bool settled() { return queue_idle() && state->dialogs.empty(); }

  // The upload of `name` asks, shows the server's file, and "Skip" leaves that file alone.
  void expect_upload_asked(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(clash_files(name));
    ASSERT_NO_FATAL_FAILURE(reload_pane());
    upload(name);
    ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s))
        << "no question within seconds; items: " << queue().index.items.size();
    const FileExistsPromptModel& model = top<FileExistsPromptWindow>()->model();
    EXPECT_EQ(model.existing.caption, "On the server");
    EXPECT_EQ(model.existing.size, kServerText.size()) << "the server's card";
    EXPECT_EQ(model.incoming.size, kLocalText.size());
    EXPECT_TRUE(model.existing.newer) << "the server's file is the newer one";
    ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Skip));
    ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
    EXPECT_EQ(test::read_file(server_file(name)), kServerText) << "replaced without an answer";
  }

  // The local folder `folder_name` uploaded into the pane's folder, onto the server's folder of
  // that name: each of kNames is asked about, and "Skip" leaves the server's file alone.
  void expect_folder_upload_asked() {
    const LocalSelectionItem folder{downloads / folder_name, true, std::nullopt};
    gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&folder, 1), remote(""),
                           true);
    answered = 0;
    EXPECT_TRUE(run_until(
        [&] {
          answer_open(FileExistsAction::Skip);
          return answered >= kNames.size() && settled();
        },
        20s))
        << answered << " of " << kNames.size() << " clashes asked";
    for (std::string_view name : kNames) {
      EXPECT_EQ(test::read_file(server_file(std::string(name))), kServerText)
          << name << " replaced without an answer";
    }
  }

  // Two clashes in a row: the first, and one the same session meets after it, onto a file put
  // there since that session listed the folder.
  void expect_clashes_asked() {
    ASSERT_NO_FATAL_FAILURE(expect_upload_asked("one.txt"));
    ASSERT_NO_FATAL_FAILURE(expect_upload_asked("two.txt"));
  }

  // The files of kAheadNames on both sides, the server's changed a moment ago, and the folder
  // uploaded under a cap of 2 KiB/s: its uploads wait on their sessions behind one another.
  void upload_held_back() {
    core::Options& options = *state->services.options;
    core::options_set_int(options, OptionId::EnableSpeedLimits, 1);
    core::options_set_int(options, OptionId::SpeedlimitOutbound, 2);
    for (std::string_view name : kAheadNames) {
      ASSERT_NO_FATAL_FAILURE(
          put(server_file(std::string(name)), std::string(kServerText), true, 0h));
      ASSERT_NO_FATAL_FAILURE(
          put(local_file(std::string(name)), std::string(1024, 'l'), false, 24h));
    }
    ASSERT_NO_FATAL_FAILURE(reload_pane());
    const LocalSelectionItem folder{downloads / folder_name, true, std::nullopt};
    gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&folder, 1), remote(""),
                           true);
  }

  void apply_conflict_rules_defaults() {
    gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
    ASSERT_NE(top<ConflictRulesDialog>(), nullptr);
    window.run(scene, 2);  // placed once its size is known
    ASSERT_TRUE(window.click("Apply", scene, WidgetRole::PrimaryButton));
    ASSERT_TRUE(state->dialogs.empty()) << "\"Conflict rules\" did not take the click";
  }
};

TEST_P(QueueClashRoads, ConflictRulesAppliedWithTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(apply_conflict_rules_defaults());
  ASSERT_NO_FATAL_FAILURE(expect_clashes_asked());
}

TEST_P(QueueClashRoads, AConnectedTabReplacedByANewOne) {
  gui_tab_reuse_apply(state->services, state->sessions, state->workspace, state->dialogs, site,
                      remote(""), TabReuseChoice::ReplaceThisOne, false);
  ASSERT_TRUE(run_until([&] { return connected(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(expect_clashes_asked());
}

TEST_P(QueueClashRoads, KeepModifiedDatesAndTheBandwidthCapToggled) {
  gui_execute_command(*state, AppCommand::plain(AppCommandKind::TogglePreserveTimestamps));
  gui_execute_command(*state, AppCommand::plain(AppCommandKind::ToggleSpeedLimits));
  window.run(scene);
  ASSERT_NO_FATAL_FAILURE(expect_clashes_asked());
}

// "Pause all" and "Start all" while a clash waits: the file is asked about (again), and the
// answer settles it.
TEST_P(QueueClashRoads, PauseAllAndStartAllWhileAClashWaits) {
  ASSERT_NO_FATAL_FAILURE(apply_conflict_rules_defaults());
  ASSERT_NO_FATAL_FAILURE(clash_files("one.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  upload("one.txt");
  run_until([] { return false; }, 300ms);
  queue::queue_set_processing(queue(), false);
  run_until([] { return false; }, 300ms);
  queue::queue_set_processing(queue(), true);
  ASSERT_TRUE(run_until(
      [&] {
        if (top<FileExistsPromptWindow>() != nullptr) answer_open(FileExistsAction::Skip);
        return settled();
      },
      10s))
      << "not settled; items: " << queue().index.items.size()
      << ", windows: " << state->dialogs.size();
  EXPECT_EQ(test::read_file(server_file("one.txt")), kServerText);
  ASSERT_NO_FATAL_FAILURE(expect_upload_asked("two.txt"));
}

// While a clash waits: "Keep both" proposes a name not taken on the server ("one (1).txt" is,
// so "one (2).txt"), and "Stop and empty the list" closes the question with its transfer, which
// leaves the server's file as it was.
TEST_P(QueueClashRoads, KeepBothProposesAFreeNameAndStopAndEmptyClosesTheQuestion) {
  ASSERT_NO_FATAL_FAILURE(clash_files("one.txt"));
  ASSERT_NO_FATAL_FAILURE(put(server_file("one (1).txt"), "taken\n", true, 0h));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  upload("one.txt");
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  EXPECT_EQ(top<FileExistsPromptWindow>()->model().new_name, "one (2).txt");

  queue_view_confirm_clear(state->workspace, state->dialogs, true);
  ASSERT_NE(top_message_box(*state), nullptr) << "\"Stop and empty the list\" asked nothing";
  ASSERT_NO_FATAL_FAILURE(answer_top_box(*state, MessageBoxReply::Yes));
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s))
      << "windows left: " << state->dialogs.size()
      << (top<FileExistsPromptWindow>() != nullptr ? " (the Name clash)" : "");
  EXPECT_EQ(test::read_file(server_file("one.txt")), kServerText);
  EXPECT_FALSE(fs::exists(server_file("one (2).txt")));
}

// "Use this answer for every clash" with "Only for what's already in the transfer list": a
// folder upload queued afterwards under "Ask me" asks about each of its files.
TEST_P(QueueClashRoads, AnAnswerForWhatIsQueuedLeavesLaterFilesAsked) {
  ASSERT_NO_FATAL_FAILURE(put(server_file("first.bin"), "server first\n", true, 1h));
  ASSERT_NO_FATAL_FAILURE(put(local_file("first.bin"), "local first, longer\n", false, 2h));
  engine::DirEntry entry;
  entry.name = "first.bin";
  entry.size = 13;
  remote_queue_download(pane_parts(window_parts(*state)), remote(folder_name), std::span(&entry, 1),
                        downloads / folder_name, true, false);
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  FileExistsPromptModel& model = top<FileExistsPromptWindow>()->model();
  model.action = FileExistsAction::Overwrite;
  model.every_clash = true;
  model.only_queued = true;
  ASSERT_TRUE(window.click("Replace", dialogs_only, WidgetRole::PrimaryButton));
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  EXPECT_EQ(test::read_file(local_file("first.bin")), "server first\n");

  for (std::string_view name : kNames) ASSERT_NO_FATAL_FAILURE(clash_files(std::string(name)));
  ASSERT_NO_FATAL_FAILURE(put(local_file("first.bin"), "", false, 0h));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  expect_folder_upload_asked();
}

// A folder made on the server, with files in it, after the pane listed the folder it is in: an
// upload of a local folder of that name does not take it for a new, empty one on that listing's
// word, and "Ask me" asks about each of its files.
TEST_P(QueueClashRoads, AFolderMadeSinceThePaneListedItsParentIsAskedAbout) {
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  folder_name = "made-since";
  fs::create_directories(downloads / folder_name);
  fs::create_directories(base / folder_name);
  ASSERT_EQ(::chown((base / folder_name).c_str(), server_uid(), server_gid()), 0);
  for (std::string_view name : kNames) ASSERT_NO_FATAL_FAILURE(clash_files(std::string(name)));
  expect_folder_upload_asked();
}

// "Replace if newer" after an upload of the same file in this run: the server's file, changed a
// moment ago, is newer than the local one and stays.
TEST_P(QueueClashRoads, ReplaceIfNewerKeepsAServerFileChangedSinceAnUpload) {
  core::Options& options = *state->services.options;
  core::options_set_int(options, OptionId::FileExistsActionUpload, 1);
  ASSERT_NO_FATAL_FAILURE(put(server_file("one.txt"), "a copy of two days ago\n", true, 48h));
  ASSERT_NO_FATAL_FAILURE(put(local_file("one.txt"), std::string(kLocalText), false, 24h));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  upload("one.txt");
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  ASSERT_EQ(test::read_file(server_file("one.txt")), kLocalText);
  ASSERT_NO_FATAL_FAILURE(put(server_file("one.txt"), std::string(kServerText), true, 0h));
  core::options_set_int(options, OptionId::FileExistsActionUpload, 2);
  upload("one.txt");
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  EXPECT_EQ(test::read_file(server_file("one.txt")), kServerText)
      << "a newer server file replaced by an older local one";
}

// The single file's "Name clash" after an upload of that file in this run: "On the server" shows
// the server's file as it is now, not the size the upload left in the session's listing.
TEST_P(QueueClashRoads, TheServerCardShowsTheServersFileAfterAnUpload) {
  core::options_set_int(*state->services.options, OptionId::FileExistsActionUpload, 1);
  ASSERT_NO_FATAL_FAILURE(put(server_file("one.txt"), "a copy of two days ago\n", true, 48h));
  ASSERT_NO_FATAL_FAILURE(put(local_file("one.txt"), std::string(kLocalText), false, 24h));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  upload("one.txt");
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  core::options_set_int(*state->services.options, OptionId::FileExistsActionUpload, 0);
  ASSERT_NO_FATAL_FAILURE(expect_upload_asked("one.txt"));
}

// --- The rule in force ---------------------------------------------------------------------

// The names of the upload items of the queue in one of `states`.
std::set<std::string> uploads_in(const queue::QueueManager& queue,
                                 std::initializer_list<queue::QueueItemState> states) {
  std::set<std::string> names;
  for (const auto& group : queue::queue_groups(queue)) {
    for (const auto& item : group.items) {
      if (!item.folder && !item.download &&
          std::find(states.begin(), states.end(), item.state) != states.end()) {
        names.insert(item.remote_name);
      }
    }
  }
  return names;
}

// "Conflict rules" applied while a folder's uploads wait on their sessions behind the one under
// way (the bandwidth cap holds them): "Ask me" reaches them, and each asks.
TEST_P(QueueClashRoads, ARuleAppliedWhileTransfersWaitAheadDecidesTheirClashes) {
  core::options_set_int(*state->services.options, OptionId::FileExistsActionUpload, 1);
  ASSERT_NO_FATAL_FAILURE(upload_held_back());
  ASSERT_TRUE(
      run_until([&] { return !uploads_in(queue(), {queue::QueueItemState::Next}).empty(); }, 20s))
      << "no upload waited behind another";
  gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
  window.run(dialogs_only, 2);
  ASSERT_NE(top<ConflictRulesDialog>(), nullptr);
  top<ConflictRulesDialog>()->model().upload_action = 0;
  const std::set<std::string> not_started =
      uploads_in(queue(), {queue::QueueItemState::Next, queue::QueueItemState::Waiting});
  ASSERT_TRUE(window.click("Apply", dialogs_only, WidgetRole::PrimaryButton));
  ASSERT_FALSE(not_started.empty());
  EXPECT_TRUE(run_until(
      [&] {
        answer_open(FileExistsAction::Skip);
        return settled();
      },
      60s))
      << "not settled; items: " << queue().index.items.size();
  EXPECT_GE(answered, not_started.size());
  for (const std::string& name : not_started) {
    EXPECT_EQ(test::read_file(server_file(name)), kServerText)
        << name << " replaced after \"Ask me\" was applied";
  }
}

// An answer for every clash, only for what is in the list, then "Conflict rules" applied while
// the folder's other uploads wait behind it on the one connection: the rule applied later
// decides their clashes ("Skip"), not the answer before it ("Replace").
TEST_P(QueueClashRoads, ARuleAppliedAfterAnAnswerForWhatIsQueuedDecidesTheirClashes) {
  core::options_set_int(*state->services.options, OptionId::NumberOfTransfers, 1);
  ASSERT_NO_FATAL_FAILURE(upload_held_back());
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 20s));
  ASSERT_EQ(queue::queue_file_item_count(queue()), kAheadNames.size());
  FileExistsPromptModel& model = top<FileExistsPromptWindow>()->model();
  const std::string first = fs::path(model.existing.name).filename().string();
  model.action = FileExistsAction::Overwrite;
  model.every_clash = true;
  model.only_queued = true;
  ASSERT_TRUE(window.click("Replace", dialogs_only, WidgetRole::PrimaryButton));
  gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
  window.run(dialogs_only, 2);
  ASSERT_NE(top<ConflictRulesDialog>(), nullptr);
  top<ConflictRulesDialog>()->model().upload_action =
      static_cast<std::int64_t>(FileExistsAction::Skip);
  ASSERT_TRUE(window.click("Apply", dialogs_only, WidgetRole::PrimaryButton));
  EXPECT_TRUE(run_until(
      [&] {
        answer_open(FileExistsAction::Skip);
        return settled();
      },
      60s))
      << "not settled; items: " << queue().index.items.size();
  EXPECT_EQ(answered, 0u) << "asked under \"Skip\"";
  EXPECT_EQ(test::read_file(server_file(first)), std::string(1024, 'l'));
  for (std::string_view name : kAheadNames) {
    if (name == first) continue;
    EXPECT_EQ(test::read_file(server_file(std::string(name))), kServerText)
        << name << " replaced after \"Skip\" was applied";
  }
}

// "Conflict rules" opens on the rules in force and changes only the direction the user
// changed: uploads set to "Ask me", then downloads to "Replace", and uploads still ask.
TEST_P(QueueClashRoads, ConflictRulesShowTheRulesInForceAndKeepTheOtherDirection) {
  core::Options& options = *state->services.options;
  core::options_set_int(options, OptionId::FileExistsActionUpload, 5);
  core::options_set_int(options, OptionId::FileExistsActionDownload, 5);
  const auto set_rule = [&](bool download, std::int64_t action) {
    gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
    window.run(dialogs_only, 2);
    auto* dialog = top<ConflictRulesDialog>();
    ASSERT_NE(dialog, nullptr);
    (download ? dialog->model().download_action : dialog->model().upload_action) = action;
    ASSERT_TRUE(window.click("Apply", dialogs_only, WidgetRole::PrimaryButton));
  };
  ASSERT_NO_FATAL_FAILURE(set_rule(false, 0));
  gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
  window.run(dialogs_only, 2);
  ASSERT_NE(top<ConflictRulesDialog>(), nullptr);
  EXPECT_EQ(top<ConflictRulesDialog>()->model().upload_action, 0) << "not the rule in force";
  EXPECT_EQ(top<ConflictRulesDialog>()->model().download_action, 5);
  state->dialogs.clear();
  ASSERT_NO_FATAL_FAILURE(set_rule(true, 1));
  ASSERT_NO_FATAL_FAILURE(expect_upload_asked("one.txt"));
}

// The tick "Use this answer for every clash" says that it stores the answer as the default;
// "Conflict rules" shows that default and makes "Ask me" the default as well when asked to, so
// that after quitting and starting again a clash is asked.
TEST_P(QueueClashRoads, TheTickSaysItStoresTheDefaultAndAskMeCanBeStoredBack) {
  ASSERT_NO_FATAL_FAILURE(clash_files("one.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  upload("one.txt");
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  top<FileExistsPromptWindow>()->model().every_clash = true;
  window.run(dialogs_only, 3);
  EXPECT_NE(
      window.probe().find("Also stored as the default in Preferences › Conflicts, for later runs."),
      nullptr);
  ASSERT_TRUE(window.click("Replace", dialogs_only, WidgetRole::PrimaryButton));
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  EXPECT_EQ(test::read_file(server_file("one.txt")), kLocalText);

  gui_execute_command(*state, AppCommand::plain(AppCommandKind::DefaultFileExistsAction));
  window.run(dialogs_only, 2);
  auto* dialog = top<ConflictRulesDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(window.probe().find("Default in Preferences › Conflicts: downloading \"Replace\", "
                                "uploading \"Replace\"."),
            nullptr);
  dialog->model().upload_action = 0;
  dialog->model().download_action = 0;
  window.run(dialogs_only);
  ASSERT_TRUE(window.click("Make \"Ask me\" the default too", dialogs_only));
  ASSERT_TRUE(window.click("Apply", dialogs_only, WidgetRole::PrimaryButton));
  ASSERT_NO_FATAL_FAILURE(quit_and_start_again());
  ASSERT_NO_FATAL_FAILURE(expect_upload_asked("two.txt"));
}

// Three uploads on three connections, each asking: "Skip" for every clash given in one window
// answers the two questions already open in the others.
TEST_P(QueueClashRoads, AnAnswerForEveryClashAnswersTheQuestionsAlreadyOpen) {
  core::options_set_int(*state->services.options, OptionId::NumberOfTransfers, 3);
  std::vector<LocalSelectionItem> items;
  for (std::string_view name : kNames) {
    ASSERT_NO_FATAL_FAILURE(clash_files(std::string(name)));
    items.push_back(LocalSelectionItem{local_file(std::string(name)), false, kLocalText.size()});
  }
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  gui_upload_local_items(pane_parts(window_parts(*state)), items, remote(folder_name), true);
  const auto open = [&] {
    return std::count_if(state->dialogs.begin(), state->dialogs.end(), [](const auto& d) {
      return dynamic_cast<FileExistsPromptWindow*>(d.get()) != nullptr;
    });
  };
  ASSERT_TRUE(run_until([&] { return open() == 3; }, 20s)) << open() << " questions open";
  FileExistsPromptModel& model = top<FileExistsPromptWindow>()->model();
  model.action = FileExistsAction::Skip;
  model.every_clash = true;
  ASSERT_TRUE(window.click("Skip", dialogs_only, WidgetRole::PrimaryButton));
  EXPECT_TRUE(run_until([&] { return open() == 0 && settled(); }, 10s))
      << open() << " questions still open";
  for (std::string_view name : kNames) {
    EXPECT_EQ(test::read_file(server_file(std::string(name))), kServerText) << name;
  }
}

// A question met a while after the folder was listed: "On the server" shows the server's file
// as it is when the question comes, not as that listing had it.
TEST_P(QueueClashRoads, AQuestionShowsTheServersFileAsItIsWhenAsked) {
  core::options_set_int(*state->services.options, OptionId::NumberOfTransfers, 1);
  for (std::string_view name : {"one.txt", "two.txt"}) {
    ASSERT_NO_FATAL_FAILURE(clash_files(std::string(name)));
  }
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  const LocalSelectionItem folder{downloads / folder_name, true, std::nullopt};
  gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&folder, 1), remote(""), true);
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  const std::string first =
      fs::path(top<FileExistsPromptWindow>()->model().existing.name).filename().string();
  const std::string other = first == "one.txt" ? "two.txt" : "one.txt";
  // The question stays open a while; meanwhile the other file is written again on the server.
  run_until([] { return false; }, 2500ms);
  const std::string edited = std::string(kServerText) + "and edited once more\n";
  ASSERT_NO_FATAL_FAILURE(put(server_file(other), edited, true, 0h));
  ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Skip));
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  const FileExistsPromptModel& model = top<FileExistsPromptWindow>()->model();
  EXPECT_EQ(fs::path(model.existing.name).filename().string(), other);
  EXPECT_EQ(model.existing.size, edited.size()) << "the server's card shows an older listing";
  ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Skip));
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  EXPECT_EQ(test::read_file(server_file(other)), edited);
}

// Bytes that tell one file from another, the same for a seed.
std::string telling_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  return test::random_bytes(random, size);
}

// A partial copy of the incoming file preselects "Continue" in the Name clash, in either
// direction, where the protocol reads the server's file from an offset and continues such a
// transfer (FTP, SFTP; WebDAV continues no upload and the question cannot tell there); "Enter"
// then completes the file. A shorter file that is not its start keeps "Replace".
TEST_P(QueueClashRoads, APartialCopyOfTheIncomingFilePreselectsContinue) {
  const bool told = GetParam() != Peer::Apache;
  const std::string whole = telling_bytes(96 * 1024, 117);
  struct Case {
    bool download;
    std::string existing;
    bool partial;
  };
  const std::vector<Case> cases = {
      {false, whole.substr(0, 40'000), true},
      {false, telling_bytes(40'000, 9), false},
      {true, whole.substr(0, 40'000), true},
      {true, telling_bytes(40'000, 9), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("part{}.bin", index++);
    SCOPED_TRACE(fmt::format("{} onto {}", c.download ? "download" : "upload",
                             c.partial ? "a partial copy" : "another shorter file"));
    ASSERT_NO_FATAL_FAILURE(
        put(c.download ? server_file(name) : local_file(name), whole, c.download, 1h));
    ASSERT_NO_FATAL_FAILURE(
        put(c.download ? local_file(name) : server_file(name), c.existing, !c.download, 2h));
    ASSERT_NO_FATAL_FAILURE(reload_pane());
    transfer(name, whole.size(), c.download);
    ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
    auto* prompt = top<FileExistsPromptWindow>();
    const bool resumes = told && (c.download || GetParam() != Peer::Apache);
    const FileExistsAction expected =
        c.partial && resumes ? FileExistsAction::Resume : FileExistsAction::Overwrite;
    EXPECT_EQ(prompt->model().action, expected);
    if (expected != FileExistsAction::Resume) {
      ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Skip));
      ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
      continue;
    }
    ASSERT_TRUE(window.click("Continue", dialogs_only, WidgetRole::PrimaryButton));
    ASSERT_TRUE(run_until([&] { return settled(); }, 20s));
    EXPECT_EQ(test::read_file(c.download ? local_file(name) : server_file(name)), whole)
        << "the partial copy was not completed";
  }
}

// An upload called off part-way (its item removed) and queued again: the question about the
// partial file it left on the server preselects "Continue", and the file is completed.
// (WebDAV continues no upload.)
using QueueClashRoadsUploadResume = QueueClashRoads;

TEST_P(QueueClashRoadsUploadResume, AnUploadCalledOffAndQueuedAgainPreselectsContinue) {
  core::Options& options = *state->services.options;
  core::options_set_int(options, OptionId::EnableSpeedLimits, 1);
  core::options_set_int(options, OptionId::SpeedlimitOutbound, 64);
  const std::string whole = telling_bytes(256 * 1024, 5);
  ASSERT_NO_FATAL_FAILURE(put(local_file("big.bin"), whole, false, 1h));
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  const LocalSelectionItem item{local_file("big.bin"), false, whole.size()};
  gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&item, 1), remote(folder_name),
                         true);
  ASSERT_TRUE(run_until(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(server_file("big.bin"), ec);
        return !ec && size >= 64 * 1024;
      },
      20s));
  std::vector<std::uint64_t> ids;
  for (const auto& group : queue::queue_groups(queue())) {
    for (const auto& queued : group.items) ids.push_back(queued.id);
  }
  queue::queue_remove_items(queue(), ids);
  ASSERT_TRUE(run_until([&] { return settled(); }, 10s));
  const auto left = fs::file_size(server_file("big.bin"));
  ASSERT_GT(left, 0u);
  ASSERT_LT(left, whole.size());
  core::options_set_int(options, OptionId::EnableSpeedLimits, 0);
  ASSERT_NO_FATAL_FAILURE(reload_pane());
  gui_upload_local_items(pane_parts(window_parts(*state)), std::span(&item, 1), remote(folder_name),
                         true);
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 10s));
  EXPECT_EQ(top<FileExistsPromptWindow>()->model().action, FileExistsAction::Resume);
  ASSERT_TRUE(window.click("Continue", dialogs_only, WidgetRole::PrimaryButton));
  ASSERT_TRUE(run_until([&] { return settled(); }, 20s));
  EXPECT_EQ(test::read_file(server_file("big.bin")), whole);
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueClashRoadsUploadResume,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd), peer_test_name);

// Every connection to the server is cut just as the session, asked to look closer at a partial
// copy, reads its end: nothing could be read, so nothing is asked on it (a question then would
// preselect "Replace" over the partial copy, and its transfer could not go on). The transfer
// tries again on a new connection, where the look tells: "Continue" is preselected, in either
// direction, and completes the file.
using QueueClashRoadsCut = QueueClashRoads;

TEST_P(QueueClashRoadsCut, ALookAtAPartialCopyCutOffAsksOnceTheConnectionIsBack) {
  core::options_set_int(*state->services.options, OptionId::ReconnectDelay, 0);
  const std::string whole = telling_bytes(96 * 1024, 117);
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::string name = download ? "cut-down.bin" : "cut-up.bin";
    ASSERT_NO_FATAL_FAILURE(
        put(download ? server_file(name) : local_file(name), whole, download, 1h));
    ASSERT_NO_FATAL_FAILURE(put(download ? local_file(name) : server_file(name),
                                whole.substr(0, 40'000), !download, 2h));
    ASSERT_NO_FATAL_FAILURE(reload_pane());
    transfer(name, whole.size(), download);
    // Frames until a slot has sent the transfer; then none, so that nothing answers the
    // session's request for a closer look before the connections are cut.
    ASSERT_TRUE(run_until(
        [&] {
          return std::any_of(queue().slots.begin(), queue().slots.end(), [](const auto& slot) {
            return slot.phase == queue::SlotPhase::Transferring;
          });
        },
        20s));
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool looking = false;
    while (!(looking = look_closer_waiting(name)) && std::chrono::steady_clock::now() < end) {
      between_frames();
    }
    ASSERT_TRUE(looking) << "no closer look was asked for";
    cut_connections();
    ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 20s));
    EXPECT_EQ(top<FileExistsPromptWindow>()->model().action, FileExistsAction::Resume)
        << "asked on a look that could not be made";
    ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Resume));
    ASSERT_TRUE(run_until([&] { return settled(); }, 20s));
    EXPECT_EQ(test::read_file(download ? local_file(name) : server_file(name)), whole)
        << "the partial copy was not completed";
    // The tab's connection was cut too: it connects again, as the user would.
    if (!run_until([&] { return connected(); }, 5s)) {
      gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
      ASSERT_TRUE(run_until([&] { return connected(); }, 30s)) << "the tab did not come back";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueClashRoadsCut, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

INSTANTIATE_TEST_SUITE_P(Servers, QueueClashRoads,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd, Peer::Apache), peer_test_name);

// A download clash answered "Replace" while the server was down, asked during an automatic
// retry, after which the item failed; the clashes after it are asked as ever. sshd is the peer
// that starts again on its port.
using QueueClashRoadsRestart = QueueClashRoads;

TEST_P(QueueClashRoadsRestart, AnAnswerGivenDuringARetryWhileTheServerWasDown) {
  ASSERT_NO_FATAL_FAILURE(put(server_file("down.bin"), "server down\n", true, 1h));
  ASSERT_NO_FATAL_FAILURE(put(local_file("down.bin"), "local down, longer\n", false, 2h));
  const std::uint16_t port = sshd->port();
  const auto start_again = [&] {
    test::SshdOptions again = sshd_options();
    again.port = port;
    again.host_keys_from = sshd->dir();
    sshd = test::start_sshd(again);
  };
  sshd->stop();
  engine::DirEntry entry;
  entry.name = "down.bin";
  entry.size = 12;
  remote_queue_download(pane_parts(window_parts(*state)), remote(folder_name), std::span(&entry, 1),
                        downloads / folder_name, true, false);
  // The first attempt finds no server; the retry, a second later, finds it again and asks.
  run_until([] { return false; }, 300ms);
  start_again();
  ASSERT_TRUE(run_until([&] { return top<FileExistsPromptWindow>() != nullptr; }, 15s));
  sshd->stop();
  run_until([] { return false; }, 300ms);
  ASSERT_NO_FATAL_FAILURE(answer_open(FileExistsAction::Overwrite));
  ASSERT_TRUE(run_until([&] { return queue_idle() && !queue().failed.empty(); }, 30s))
      << "the item did not fail";
  start_again();
  if (!run_until([&] { return connected(); }, 5s)) {
    gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
    ASSERT_TRUE(run_until([&] { return connected(); }, 30s)) << "the tab did not come back";
  }
  ASSERT_NO_FATAL_FAILURE(expect_clashes_asked());
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueClashRoadsRestart, ::testing::Values(Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
