#include "gui/shell/startup.hpp"

#include <system_error>

#include "core/local_path.hpp"
#include "engine/cloud/services.hpp"
#include "engine/speed_limiter.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/doc_capture/doc_capture.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "queue/persist.hpp"
#include "storage/paths.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;

bool is_existing_folder(const std::string& text) {
  if (text.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(text, ec);
}

void record_failure(AppState& state, SettingsFile file, std::string text) {
  state.documents.load_errors.push_back(std::move(text));
  state.documents.load_failed.insert(file);
}

// The settings files and the objects built from them.
void load_settings_files(AppState& state) {
  state.services.options = core::options_store_new();
  if (auto loaded = storage::settings_load(*state.services.options); !loaded) {
    record_failure(state, SettingsFile::Settings, std::move(loaded.error()));
  }

  state.services.trust_store = storage::trust_store_new(state.services.options);
  if (auto loaded = storage::trusted_certs_load(*state.services.trust_store); !loaded) {
    record_failure(state, SettingsFile::TrustStore, std::move(loaded.error()));
  }

  storage::SitesLoadResult sites = storage::sites_load();
  state.documents.sites = std::move(sites.trees);
  if (sites.error) record_failure(state, SettingsFile::Sites, std::move(*sites.error));
  if (sites.notice) state.documents.load_errors.push_back(std::move(*sites.notice));

  storage::BookmarksLoadResult bookmarks = storage::bookmarks_load();
  state.documents.bookmarks = std::move(bookmarks.bookmarks);
  if (bookmarks.error) record_failure(state, SettingsFile::Bookmarks, std::move(*bookmarks.error));

  if (auto filters = storage::filters_load()) {
    state.documents.filters = std::move(*filters);
  } else {
    record_failure(state, SettingsFile::Filters, std::move(filters.error()));
    state.documents.filters = storage::filter_builtin_sets();
  }

  storage::RecentServersLoadResult recent = storage::recent_servers_load();
  state.documents.recent_servers = std::move(recent.sites);
  if (recent.error) record_failure(state, SettingsFile::RecentServers, std::move(*recent.error));

  if (auto layout = storage::layout_load()) {
    state.documents.layout_store = std::move(*layout);
  } else {
    // An empty store without a path: the defaults apply and the unreadable file stays as it is.
    record_failure(state, SettingsFile::Layout, std::move(layout.error()));
    state.documents.layout_store = storage::LayoutStore{};
  }

  state.services.login = std::make_unique<storage::LoginStore>(state.services.options);
  gui_apply_appearance(*state.services.options);
}

// The runtime, the channels and the bridge, the shared objects and the queue.
std::expected<void, std::string> start_engine_side(AppState& state, std::function<void()> wake) {
  engine::cloud::register_cloud_services();
  try {
    state.services.runtime =
        std::make_unique<engine::EngineRuntime>(4, engine::blocking_threads_for_machine());
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("the engine's threads could not be started (") +
                           error.what() + ")");
  }
  auto [event_sender, event_receiver] = engine::make_engine_event_channel();
  auto [window_sender, window_receiver] = engine::make_window_event_channel();
  state.services.wake = wake;
  engine::spawn_gui_bridge_task(state.services.runtime->handle(), std::move(event_receiver),
                                std::move(window_sender), std::move(wake));
  state.services.event_sender = std::move(event_sender);
  state.services.event_receiver = std::move(window_receiver);

  state.services.speed_limiter = std::make_shared<engine::SpeedLimiter>(state.services.options);
  state.services.session_ids = std::make_shared<std::atomic<std::uint64_t>>(1);

  // The queue's slots take their sessions from the window, which adopts each for its registry.
  state.workspace.queue =
      queue::queue_manager_new(state.services.options, [&state]() -> queue::EngineHandlePtr {
        return std::make_unique<SessionHandle>(
            gui_spawn_session(state.services, state.sessions, SessionOwner::QueueSlot));
      });
  state.workspace.edits = queue::edited_files_new(state.services.options);
  state.services.session_log = std::make_unique<storage::SessionLogFile>(state.services.options);
  return {};
}

// queue.xml: the part that could be read is restored even when the file failed.
void restore_queue(AppState& state) {
  storage::QueueLoadResult loaded = storage::queue_load();
  queue::queue_restore_saved(state.workspace.queue, std::move(loaded.groups),
                             &state.documents.sites);
  if (loaded.message) {
    state.documents.load_failed.insert(SettingsFile::Queue);
    // Keep the file as it is unless the queue changes, and set it aside before a rewrite.
    storage::note_unloadable_file(storage::resolve_config_dir() / "queue.xml");
    state.documents.restored_queue = queue::queue_saved_groups(state.workspace.queue);
    gui_message_box(state.dialogs, kQueueNoticeTitle, std::move(*loaded.message));
  }
}

void run_startup_action(AppState& state) {
  if (state.pending_url) {
    state.views.get<QuickconnectFields>().host = std::move(*state.pending_url);
    state.pending_url.reset();
    gui_execute_command(state, AppCommand::plain(AppCommandKind::Quickconnect));
    return;
  }
  if (state.pending_site) {
    std::string path = std::move(*state.pending_site);
    state.pending_site.reset();
    gui_execute_command(state, AppCommand::connect_site(std::move(path)));
    return;
  }
  const auto action = core::options_get_int(*state.services.options, OptionId::StartupAction);
  if (action == 1) {
    gui_execute_command(state, AppCommand::plain(AppCommandKind::SiteManager));
  } else if (action == 2) {
    gui_restore_tabs(state.services, state.sessions, state.documents, state.workspace,
                     state.dialogs);
  }
  if (core::options_get_int(*state.services.options, OptionId::ShowSiteManagerOnStartup) != 0) {
    gui_execute_command(state, AppCommand::plain(AppCommandKind::SiteManager));
  }
}

}  // namespace

std::filesystem::path startup_local_folder(const std::optional<std::string>& local,
                                           const std::string& last_local_directory) {
  if (local)
    return is_existing_folder(*local) ? std::filesystem::path(*local) : core::local_home_dir();
  if (is_existing_folder(last_local_directory)) return last_local_directory;
  return core::local_home_dir();
}

void gui_restore_tabs(AppServices& services, SessionRegistry& sessions,
                      const UserDocuments& documents, Workspace& workspace, DialogStack& dialogs) {
  const std::string tab_data = core::options_get_string(*services.options, OptionId::TabData);
  bool first = true;
  std::size_t start = 0;
  while (start <= tab_data.size()) {
    auto end = tab_data.find('\n', start);
    if (end == std::string::npos) end = tab_data.size();
    const std::string_view line = std::string_view(tab_data).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto site = storage::site_lookup_by_path(documents.sites, line);
    if (!site) continue;
    if (!first) gui_new_tab(services, sessions, workspace, gui_active_tab(workspace).local_dir);
    first = false;
    gui_connect(services, workspace, dialogs, *site, std::nullopt);
  }
}

std::expected<std::unique_ptr<AppState>, std::string> gui_app_new(CommandLine command_line,
                                                                  std::function<void()> wake) {
  auto state = std::make_unique<AppState>();
  state->doc_capture = doc_capture_mode_from_env(wake);
  load_settings_files(*state);
  if (auto started = start_engine_side(*state, std::move(wake)); !started) {
    return std::unexpected(std::move(started.error()));
  }

  const std::filesystem::path start_folder = startup_local_folder(
      command_line.local,
      command_line.local
          ? std::string()
          : core::options_get_string(*state->services.options, OptionId::LastLocalDirectory));

  state->workspace.edit_check_time = std::chrono::system_clock::now();
  state->pending_url = std::move(command_line.url);
  state->pending_site = std::move(command_line.site);

  state->documents.layout = layout_from_store(state->documents.layout_store);
  gui_new_tab(state->services, state->sessions, state->workspace, start_folder.string());
  restore_queue(*state);

  std::vector<std::string> errors = std::move(state->documents.load_errors);
  state->documents.load_errors.clear();
  for (std::string& text : errors)
    gui_message_box(state->dialogs, kSettingsNoticeTitle, std::move(text));

  run_startup_action(*state);
  return state;
}

}  // namespace quillon::gui
