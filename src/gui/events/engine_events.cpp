#include "gui/events/engine_events.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "gui/diag_log.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/editing/edited_files.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/trees/folder_tree.hpp"
#include "gui/sites/site_save.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/tabs/tab_walks.hpp"
#include "gui/transfers/folder_jobs.hpp"
#include "gui/transfers/queue_events.hpp"
#include "gui/widgets/gui_context.hpp"
#include "queue/completion.hpp"
#include "storage/login.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

// The server's home folder: the empty path of its server type.
core::ServerPath home_path(const ConnectionTab& tab) {
  core::ServerPath path;
  if (tab.site) path.server_type = tab.site->server.server_type;
  return path;
}

bool same_sign_in(const core::Server& a, const core::Server& b, std::string_view user_a,
                  std::string_view user_b) {
  return a == b && user_a == user_b;
}

void take_renewal(core::Credentials& credentials, const SignInRenewal& renewal,
                  bool keep_encrypted) {
  credentials.password = renewal.secret;
  if (!keep_encrypted) credentials.encrypted_password.reset();
}

void handle_renewal(AppState& state, const engine::SignInRenewed& renewed) {
  // Under a master password whose lock is closed the new secret cannot be encrypted: the
  // copy saved before stays in the file, and the new one lives in memory only.
  const bool keep_encrypted =
      core::options_get_int(*state.services.options, OptionId::SavePasswords) == 2 &&
      !(state.services.login && storage::login_is_unlocked(*state.services.login));
  SignInRenewal renewal{renewed.server, renewed.user, renewed.secret};
  update_saved_sign_in(state.documents.sites.own_sites, keep_encrypted, renewal);
  if (renewal.changed) state.documents.sites_write_due = true;
  for (ConnectionTab& tab : state.workspace.tabs) {
    if (tab.site &&
        same_sign_in(tab.site->server, renewal.server, tab.site->credentials.user, renewal.user)) {
      take_renewal(tab.site->credentials, renewal, keep_encrypted);
    }
  }
  for (auto& [key, credentials] : state.workspace.queue.credentials) {
    if (same_sign_in(key.server, renewal.server, credentials.user, renewal.user)) {
      take_renewal(credentials, renewal, keep_encrypted);
    }
  }
}

// Renewed sign-ins reach sites.xml on a thread of its own (a file's write may wait seconds for
// the disk); while an earlier write still runs, a later frame starts the next.
void write_renewed_sign_ins(AppState& state) {
  if (auto ended = storage::sites_background_save_outcome(); ended && !*ended) {
    gui_log(state.services, state.workspace, core::LogKind::Error,
            "Couldn't save the renewed sign-in: " + std::move(ended->error()));
  }
  UserDocuments& documents = state.documents;
  if (!documents.sites_write_due || !state.services.login) return;
  if (storage::sites_save_in_background(documents.sites, *state.services.login,
                                        *state.services.options)) {
    documents.sites_write_due = false;
  }
}

void follow_folder(AppState& state, std::size_t index) {
  ConnectionTab& tab = state.workspace.tabs[index];
  if (!tab.sync_browsing || !tab.sync_anchor || !tab.remote_path) return;
  const auto& [anchor_local, anchor_remote] = *tab.sync_anchor;
  const auto relative = core::server_path_relative_text(*tab.remote_path, anchor_remote);
  const auto local = relative ? linked_local_folder(anchor_local, *relative) : std::nullopt;
  if (!local) {
    const std::string text = fmt::format(
        "The server folder {} is outside the linked folder {}, so linked browsing has been "
        "turned off.",
        core::server_path_display(*tab.remote_path), core::server_path_display(anchor_remote));
    tab.sync_browsing = false;
    tab.sync_anchor.reset();
    gui_message_box(state.dialogs, "Follow folders", text);
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(*local, ec)) {
    tab.local_dir = local->string();
    tab.local_selection.clear();
    gui_reload_local_folder(state.services, state.workspace, index);
    return;
  }
  gui_ask(state.dialogs, "Follow folders",
          fmt::format("The folder {} doesn't exist on this computer.\nCreate it and open it?",
                      local->string()),
          MessageBoxButtons::YesNo, [folder = *local](AppState& app, MessageBoxReply reply) {
            std::error_code error;
            if (reply == MessageBoxReply::Yes && !app.workspace.tabs.empty() &&
                (std::filesystem::create_directories(folder, error) ||
                 std::filesystem::is_directory(folder, error))) {
              app.active().local_dir = folder.string();
              gui_reload_local_folder(app.services, app.workspace, app.workspace.active_tab);
              return;
            }
            gui_set_sync_browsing(app.services, app.workspace, false);
          });
}

void take_listing(AppState& state, std::size_t index, engine::Listing event) {
  ConnectionTab& tab = state.workspace.tabs[index];
  tab_status_moved_on(tab, true);  // "Listing …" is over
  engine::DirListing& listing = event.listing;
  // The raw-listing window reads the server's lines from the shown listing only: the cached
  // copy is made without them.
  std::vector<std::string> raw_lines = std::move(listing.raw_lines);
  // A link's listing comes under its target's path: the folder asked for holds the same
  // entries, so the tree finds them under the link too. A walk's listing without the files'
  // own times is the walk's alone.
  const bool elsewhere = !core::server_path_eq(event.requested, listing.path);
  if (!listing.upload_times) {
    const engine::DirListing& cached = tab.listing_cache.insert_or_assign(listing.path, listing);
    if (elsewhere) {
      engine::DirListing copy = cached;
      tab.listing_cache.insert_or_assign(event.requested, std::move(copy));
    }
  }
  listing.raw_lines = std::move(raw_lines);
  if (tab.recursive_op) {
    // While a walk runs its listings are its own; one for another folder (an earlier refresh)
    // is neither the walk's answer nor shown.
    if (recursive_op_take_listing(*tab.recursive_op, listing, event.requested)) {
      gui_queue_pending_batch(state.services, state.workspace, index);
    }
    return;
  }
  // A folder the tree opened (matched by the folder it asked for; a link lists as its target):
  // cached for the tree, the pane stays where it is.
  if (remote_tree_take_listing(tab, event.requested) ||
      (elsewhere && remote_tree_take_listing(tab, listing.path))) {
    return;
  }
  tab.connect_pending = false;
  const bool same = tab.remote_path && core::server_path_eq(*tab.remote_path, listing.path);
  tab.remote_path = listing.path;
  if (same) {
    std::erase_if(tab.remote_selection, [&](const std::string& name) {
      return std::none_of(listing.entries.begin(), listing.entries.end(),
                          [&](const engine::DirEntry& e) { return e.name == name; });
    });
  } else {
    tab.remote_selection.clear();
    tab.remote_find.clear();
  }
  const core::ServerPath listed = listing.path;
  // A listing made moments ago is fresh; an older one was answered from the cache.
  tab.remote_listing_cached =
      listing.listed_at != core::FileTime{} &&
      std::chrono::system_clock::now() - listing.listed_at > kFreshListingAge;
  tab.remote_listing = std::move(listing);
  ++tab.remote_generation;
  if (!same) follow_folder(state, index);

  ConnectionTab& now = state.workspace.tabs[index];
  if (auto pending = std::exchange(now.pending_remote_path, std::nullopt)) {
    if (!core::server_path_eq(*pending, listed) && index == state.workspace.active_tab) {
      tab_send_list(*state.services.options, now, std::move(*pending), false);
    }
  }
}

void command_finished(AppState& state, std::size_t index, const engine::CommandFinished& done) {
  ConnectionTab& tab = state.workspace.tabs[index];
  tab.pending_prompt.reset();
  using engine::CommandKind;
  if (done.kind == CommandKind::Connect && done.result != engine::CommandResult::Ok) {
    tab_connection_ended(state.workspace.queue, tab);
    tab.connect_pending = false;
    if (done.result == engine::CommandResult::Cancelled) {
      gui_tab_log_now(state.services, tab, core::LogKind::Error, "Connection cancelled");
    }
    if (tab.site && state.services.login) {
      storage::login_forget_session_entry(*state.services.login, tab.site->server,
                                          tab.site->credentials.user);
    }
  }
  if (tab.recursive_op) {
    gui_queue_pending_batch(state.services, state.workspace, index);
    return;
  }
  if (auto pending = std::exchange(tab.pending_remote_path, std::nullopt)) {
    if (tab.state == TabConnectionState::Connected && index == state.workspace.active_tab) {
      tab_send_list(*state.services.options, tab, std::move(*pending), false);
    }
    return;
  }
  switch (done.kind) {
    case CommandKind::Raw:
    case CommandKind::Mkdir:
    case CommandKind::Rmdir:
    case CommandKind::Chmod:
    case CommandKind::Delete:
    case CommandKind::Rename:
    case CommandKind::Transfer:
      if (index == state.workspace.active_tab)
        gui_reload_remote_folder(state.services, state.workspace, index);
      break;
    default:
      break;
  }
}

void handle_tab_event(AppState& state, std::size_t index, engine::EngineEvent& event) {
  ConnectionTab& tab = state.workspace.tabs[index];
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, engine::LogMessage>) {
          if (tab.recursive_op) recursive_op_note_log(*tab.recursive_op, value);
          if (auto entry = session_log_entry(*state.services.options, value))
            gui_tab_log(state.services, tab, std::move(*entry));
        } else if constexpr (std::is_same_v<T, engine::CommandFinished>) {
          command_finished(state, index, value);
        } else if constexpr (std::is_same_v<T, engine::Listing>) {
          for (const engine::DirEntry& entry : value.listing.entries) gui_note_glyphs(entry.name);
          take_listing(state, index, std::move(value));
        } else if constexpr (std::is_same_v<T, engine::ListingFailed>) {
          if (tab.recursive_op) recursive_op_listing_failed(*tab.recursive_op, value.path);
          remote_tree_listing_failed(tab, value.path);
          if (tab.connect_pending) {
            tab.connect_pending = false;
            tab_send_list(*state.services.options, tab, home_path(tab), false);
          } else if (tab.recursive_op) {
            gui_queue_pending_batch(state.services, state.workspace, index);
          }
        } else if constexpr (std::is_same_v<T, engine::TransferStatusEvent>) {
          tab.transfer_status = value.status;
        } else if constexpr (std::is_same_v<T, engine::PromptEvent>) {
          tab.pending_prompt = value;
          gui_show_engine_prompt(state.services, state.sessions, state.workspace, state.dialogs,
                                 PromptReplyRoute{tab.handle.id(), value.request_id}, value.prompt);
        } else if constexpr (std::is_same_v<T, engine::Connected>) {
          tab.state = TabConnectionState::Connected;
          if (tab.site) {
            tab.site->server = value.server;
            if (state.services.login) {
              storage::login_remember_session(*state.services.login, tab.site->server,
                                              tab.site->credentials);
            }
            recent_servers_add(
                state.documents.recent_servers,
                site_as_remembered(*tab.site, state.documents.sites, *state.services.options));
          }
          auto first = std::exchange(tab.pending_remote_path, std::nullopt);
          tab_send_list(*state.services.options, tab, first.value_or(home_path(tab)), false);
        } else if constexpr (std::is_same_v<T, engine::Disconnected>) {
          tab_connection_ended(state.workspace.queue, tab);
          tab_status_moved_on(tab, true);
          tab.tls.reset();
          tab.transfer_status.reset();
        } else if constexpr (std::is_same_v<T, engine::TlsSession>) {
          tab.tls = value.details;
        }
      },
      event);
}

void handle_queue_notices(AppState& state) {
  std::vector<queue::QueueNotice> notices = std::move(state.workspace.queue.notices);
  state.workspace.queue.notices.clear();
  for (queue::QueueNotice& notice : notices) {
    if (const auto* done = std::get_if<queue::QueueAllDone>(&notice)) {
      const queue::QueueAllDoneActions actions = queue::queue_all_done_actions(
          *state.services.options, done->failed, done->failed_folders);
      gui_log(state.services, state.workspace,
              actions.log_as_error ? core::LogKind::Error : core::LogKind::Status,
              actions.log_text);
      if (actions.request_attention) state.requests.attention_requested = true;
      for (int i = 0; i < actions.sounds; ++i)
        play_completion_sound_or_log(state.services, state.workspace);
      if (actions.quit) state.requests.quit_confirmed = true;
      if (actions.run_command) {
        const auto command =
            core::options_get_string(*state.services.options, OptionId::QueueCompletionCommand);
        if (auto run = queue::run_after_queue_command(gui_launcher(state.workspace), command);
            !run) {
          gui_message_box(state.dialogs, "After transfers", std::move(run.error()));
        }
      }
      if (actions.power) gui_open_queue_countdown(state.dialogs, *actions.power);
    } else if (const auto* edit = std::get_if<queue::QueueEditTransferFinished>(&notice)) {
      if (edit->download) {
        edit_download_finished(state.workspace, state.dialogs, edit->edit_id, edit->success);
      } else {
        edit_upload_finished(state.workspace, state.dialogs, edit->edit_id, edit->success);
      }
    } else {
      folder_job_create(state.services, state.sessions, state.documents, state.workspace,
                        std::get<queue::QueueListFolder>(notice));
    }
  }
}

// Whether the tab's status line is the queue's "All transfers finished" notice.
bool status_is_queue_finished(const ConnectionTab& tab) {
  const std::string finished = queue::queue_finished_text(0);
  for (std::size_t i = tab.message_log.size(); i > tab.status_from; --i) {
    const LogEntry& line = tab.message_log[i - 1];
    if (line.kind == core::LogKind::Status || line.kind == core::LogKind::Error) {
      return line.text.starts_with(finished);
    }
  }
  return false;
}

// The way down from the folder `shown` to `path` ("." for the folder itself); none when `path`
// lies elsewhere.
std::optional<std::filesystem::path> way_down(const std::filesystem::path& path,
                                              const std::string& shown) {
  if (shown.empty()) return std::nullopt;
  std::filesystem::path relative =
      path.lexically_normal().lexically_relative(std::filesystem::path(shown).lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// The entry of the tab's shown folder that a transfer writing `local_path` changes: the file
// itself, or the first folder of the way down to it; none when the file lies elsewhere.
std::optional<std::string> shown_entry_written(const ConnectionTab& tab,
                                               const std::string& local_path) {
  const auto relative = way_down(local_path, tab.local_dir);
  if (!relative || *relative->begin() == ".") return std::nullopt;
  return relative->begin()->string();
}

// The local panes are told of the entries downloads write into their folders, as the bytes come
// and once the file is complete (its final name, time and size), and the remote panes that show
// what a finished upload changed are marked for reading again.
void mark_changed_panes(AppState& state) {
  std::vector<queue::QueueTransferEnded> writing = std::move(state.workspace.queue.writing);
  state.workspace.queue.writing.clear();
  std::vector<queue::QueueTransferEnded> ended = std::move(state.workspace.queue.ended);
  state.workspace.queue.ended.clear();
  for (const auto* transfers : {&writing, &ended}) {
    for (const queue::QueueTransferEnded& transfer : *transfers) {
      if (!transfer.download) continue;
      for (ConnectionTab& tab : state.workspace.tabs) {
        if (!tab.panes) continue;
        if (auto name = shown_entry_written(tab, transfer.local_path)) {
          gui_note_local_change(*tab.panes, std::move(*name));
        }
      }
    }
  }
  for (const queue::QueueTransferEnded& transfer : ended) {
    if (transfer.download) continue;
    for (ConnectionTab& tab : state.workspace.tabs) {
      if (tab.site && tab.remote_path &&
          queue::queue_server_equal(tab.site->server, transfer.server) &&
          core::server_path_relative_text(transfer.remote_path, *tab.remote_path)) {
        tab.remote_changed = true;
      }
    }
  }
}

void reread_changed_panes(AppState& state) {
  const auto now = std::chrono::steady_clock::now();
  constexpr auto kGap = std::chrono::seconds(1);
  for (std::size_t i = 0; i < state.workspace.tabs.size(); ++i) {
    gui_follow_local_folder(state.services, state.workspace, i);
    ConnectionTab& same = state.workspace.tabs[i];
    if (same.state == TabConnectionState::NotConnected) same.remote_changed = false;
    const bool idle = same.state == TabConnectionState::Connected && !same.busy() &&
                      !same.recursive_op && !same.pending_remote_path && same.remote_path;
    if (same.remote_changed && idle && now - same.remote_reread_at >= kGap) {
      same.remote_changed = false;
      same.remote_reread_at = now;
      tab_send_list(*state.services.options, same, *same.remote_path, true);
    }
  }
}

void route_event(AppState& state, std::uint64_t session_id, engine::EngineEvent& event) {
  if (const auto* renewed = std::get_if<engine::SignInRenewed>(&event)) {
    handle_renewal(state, *renewed);
    return;
  }
  if (const auto* traffic = std::get_if<engine::Traffic>(&event)) {
    state.workspace.traffic_received += traffic->received;
    state.workspace.traffic_sent += traffic->sent;
    state.workspace.last_traffic = std::chrono::steady_clock::now();
  }
  // The registry says who holds the session; an event of a session no one holds any more is
  // dropped.
  const auto owner = state.sessions.owner_of(session_id);
  if (!owner) return;
  switch (*owner) {
    case SessionOwner::QueueSlot:
      (void)queue::queue_handle_transfer_result(state.workspace.queue, session_id, event);
      // What a queued transfer says (why it resumes, starts again or fails) is shown as a
      // folder job's lines are.
      if (auto* line = std::get_if<engine::LogMessage>(&event)) {
        gui_log_session_line(state.services, state.workspace, std::move(*line));
      }
      return;
    case SessionOwner::FolderJob:
      if (const auto* asked = std::get_if<engine::PromptEvent>(&event)) {
        // The job's session waits for the answer: the user is asked, and the window's answer
        // (or refusal, when it is closed) goes back to that session.
        gui_show_engine_prompt(state.services, state.sessions, state.workspace, state.dialogs,
                               PromptReplyRoute{session_id, asked->request_id}, asked->prompt);
        return;
      }
      (void)folder_job_route_event(state.services, state.workspace, session_id, event);
      return;
    case SessionOwner::Tab:
      if (const auto index = gui_tab_of_session(state.workspace, session_id)) {
        handle_tab_event(state, *index, event);
      }
      return;
  }
}

// Takes the buffers the channel holds as they stand (no event is moved, whatever their number)
// and handles the oldest events, up to the frame's cap and time budget; the rest waits for the
// next frames. No buffer in the backlog is ever empty: one goes back to the channel, for the
// senders to reuse, as its last event is taken.
void handle_event_backlog(AppState& state) {
  Workspace& work = state.workspace;
  auto& receiver = state.services.event_receiver;
  receiver.drain_buffers([&](std::vector<engine::EngineEventPair>&& buffer) {
    work.event_backlog.push_back(std::move(buffer));
  });
  const auto started = std::chrono::steady_clock::now();
  std::size_t handled = 0;
  while (!work.event_backlog.empty() && handled < kEventsPerFrame) {
    std::vector<engine::EngineEventPair>& chunk = work.event_backlog.front();
    engine::EngineEventPair pair = std::move(chunk[work.event_backlog_head++]);
    if (work.event_backlog_head == chunk.size()) {
      receiver.give_back(std::move(chunk));
      work.event_backlog.pop_front();
      work.event_backlog_head = 0;
    }
    route_event(state, pair.first, pair.second);
    if (++handled % 64 == 0 && std::chrono::steady_clock::now() - started >= kEventFrameBudget) {
      break;
    }
  }
}

void once_a_second(AppState& state) {
  // After a confirmed quit the exit save has written (or is about to write) the settings.
  if (state.requests.quit_confirmed) return;
  const auto now = std::chrono::system_clock::now();
  auto& last = state.workspace.last_second_step;
  if (last == std::chrono::system_clock::time_point{}) {
    last = now;  // the run's first second: the options were just read
    return;
  }
  if (now < last + std::chrono::seconds(1)) return;
  last = now;
  if (core::options_clear_dirty(*state.services.options)) {
    if (auto saved = storage::settings_save(*state.services.options, state.services.login.get());
        !saved) {
      diag_log()->warn("{}", saved.error());
    }
  }
}

}  // namespace

void update_saved_sign_in(std::vector<storage::SiteNode>& sites, bool keep_encrypted,
                          SignInRenewal& renewal) {
  for (storage::SiteNode& node : sites) {
    if (storage::SiteFolder* folder = node.folder()) {
      update_saved_sign_in(folder->children, keep_encrypted, renewal);
    } else if (core::Site* site = node.site()) {
      if (same_sign_in(site->server, renewal.server, site->credentials.user, renewal.user)) {
        take_renewal(site->credentials, renewal, keep_encrypted);
        renewal.changed = true;
      }
    }
  }
}

void recent_servers_add(std::vector<core::Site>& recent, const core::Site& site) {
  std::erase_if(recent, [&](const core::Site& entry) {
    return entry.server.protocol == site.server.protocol &&
           core::ascii_iequals(entry.server.host, site.server.host) &&
           entry.server.port == site.server.port && entry.credentials.user == site.credentials.user;
  });
  core::Site entry;
  entry.server = site.server;
  entry.credentials = site.credentials;
  recent.insert(recent.begin(), std::move(entry));
  if (recent.size() > storage::kMaxRecentServers) recent.resize(storage::kMaxRecentServers);
}

std::optional<std::filesystem::path> linked_local_folder(const std::filesystem::path& anchor,
                                                         std::string_view relative) {
  std::filesystem::path folder = anchor;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = relative.find_first_of("/\\", start);
    const std::string_view piece = relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      auto child = core::local_child_path(folder, piece);
      if (!child) return std::nullopt;
      folder = std::move(*child);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folder;
}

void gui_handle_engine_events(AppState& state) {
  folder_jobs_service(state.services, state.workspace);
  handle_event_backlog(state);
  write_renewed_sign_ins(state);
  // Before the tick, so that the files an upload walk queues start in this frame: nothing else
  // may wake the window before the next one is due.
  tab_upload_walks_drain(state.services, state.workspace);
  queue::queue_tick(state.workspace.queue);
  std::vector<queue::QueuePrompt> prompts = std::move(state.workspace.queue.prompts);
  state.workspace.queue.prompts.clear();
  for (const queue::QueuePrompt& prompt : prompts) {
    gui_show_engine_prompt(state.services, state.sessions, state.workspace, state.dialogs,
                           PromptReplyRoute{prompt.session_id, prompt.request_id}, prompt.prompt);
  }
  handle_queue_notices(state);
  mark_changed_panes(state);
  reread_changed_panes(state);
  // A queue that starts again makes "All transfers finished" and its like untrue, also when it
  // named files that failed.
  const bool running = state.workspace.queue.index.transferring > 0;
  if (running && !state.workspace.queue_running) {
    for (ConnectionTab& tab : state.workspace.tabs) {
      tab_status_moved_on(tab, !status_is_queue_finished(tab));
    }
  }
  state.workspace.queue_running = running;
  edit_watch_tick(state.workspace, *state.services.options, state.dialogs);
  once_a_second(state);
}

}  // namespace quillon::gui
