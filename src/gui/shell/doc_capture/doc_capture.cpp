#include "gui/shell/doc_capture/doc_capture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/unicode.hpp"
#include "gui/app_command.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/sites/site_editor_view.hpp"
#include "gui/state/app_state.hpp"  // the state holds the mode, which is deleted here
#include "gui/state/dialog.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

using K = AppCommandKind;

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A scene's action that only runs a window command.
DocCaptureAction run_command(AppCommandKind kind) {
  return [kind](const WindowParts&) { return std::optional(AppCommand::plain(kind)); };
}

DocCaptureAction open_site(std::string name) {
  return doc_capture_reads<AppServices, UserDocuments, DialogStack>(
      [name = std::move(name)](AppServices& services, UserDocuments& documents,
                               DialogStack& dialogs) {
        doc_capture_open_site_by_name(documents, *services.options, dialogs, name);
      });
}

DocCaptureAction open_type_picker(std::string search) {
  return doc_capture_reads<AppServices, UserDocuments, DialogStack, ViewStateStore>(
      [search = std::move(search)](AppServices& services, UserDocuments& documents,
                                   DialogStack& dialogs, ViewStateStore& views) {
        doc_capture_open_site_by_name(documents, *services.options, dialogs, "Company FTP");
        site_manager_set_selection_hint(views.get<ProtocolPickerState>(), search);
      });
}

DocCaptureAction close_type_picker() {
  return doc_capture_reads<ViewStateStore>([](ViewStateStore& views) {
    site_manager_set_selection_hint(views.get<ProtocolPickerState>(), std::nullopt);
  });
}

DocCaptureAction show_prompt(engine::EnginePrompt prompt) {
  return doc_capture_reads<AppServices, SessionRegistry, Workspace, DialogStack>(
      [prompt = std::move(prompt)](AppServices& services, SessionRegistry& sessions,
                                   Workspace& workspace, DialogStack& dialogs) {
        // No session waits for these answers: the route names none.
        gui_show_engine_prompt(services, sessions, workspace, dialogs, PromptReplyRoute{}, prompt);
      });
}

constexpr std::pair<std::string_view, std::string_view> kSiteScenes[] = {
    {"site-manager-ftp", "Company FTP"},           {"site-manager-sftp", "Web server (SFTP)"},
    {"site-manager-webdav", "Nextcloud (WebDAV)"}, {"site-manager-s3", "Amazon S3"},
    {"site-manager-s3-r2", "Cloudflare R2"},       {"site-manager-b2", "Backblaze B2"},
    {"site-manager-azure-blob", "Azure Blob"},     {"site-manager-azure-files", "Azure Files"},
    {"site-manager-swift", "OpenStack Swift"},     {"site-manager-gcs", "Google Cloud Storage"},
    {"site-manager-google-drive", "Google Drive"}, {"site-manager-dropbox", "Dropbox"},
    {"site-manager-onedrive", "OneDrive"},         {"site-manager-box", "Box"},
};

constexpr std::string_view kSettingsPages[] = {
    "Appearance",
    "Startup and windows",
    "File lists",
    "Dates and sizes",
    "Timeouts and retries",
    "FTP",
    "FTP data channel",
    "Proxies",
    "SSH keys",
    "Throughput",
    "Text and binary",
    "Conflicts",
    "Editor",
    "Open-with rules",
    "Passwords",
    "Diagnostics",
};

constexpr std::pair<std::string_view, AppCommandKind> kWindowScenes[] = {
    {"filters", K::Filters},
    {"search", K::SearchRemote},
    {"network-wizard", K::NetworkWizard},
    {"speed-limits", K::ConfigureSpeedLimits},
    {"default-file-exists", K::DefaultFileExistsAction},
    {"manual-transfer", K::ManualTransfer},
    {"add-bookmark", K::AddBookmark},
    {"bookmarks", K::ManageBookmarks},
    {"export", K::Export},
    {"clear-private-data", K::ClearPrivateData},
    {"edited-files", K::ShowEditedFiles},
    {"custom-command", K::CustomCommand},
    {"about", K::About},
};

}  // namespace

std::string doc_capture_settings_scene_name(std::string_view title) {
  std::string name = "settings";
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    name += '-';
    name += piece;
    piece.clear();
  };
  for (const char c : title) {
    if (c == ' ' || c == '/') {
      flush();
    } else {
      piece += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  flush();
  return name;
}

std::vector<DocCaptureScene> doc_capture_scenes(const std::string& host) {
  std::vector<DocCaptureScene> scenes;
  scenes.push_back({"main-window-empty", {}, {}, {}});
  const DocCaptureAction quick_connect =
      doc_capture_reads<ViewStateStore>([host](ViewStateStore& views) {
        return doc_capture_quick_connect(views.get<QuickconnectFields>(), host);
      });
  scenes.push_back(
      {"prompt-insecure-ftp", quick_connect,
       doc_capture_reads<DialogStack>([](DialogStack& dialogs) { return !dialogs.empty(); }),
       doc_capture_reads<AppServices, DialogStack>(
           [host](AppServices& services, DialogStack& dialogs) {
             return doc_capture_after_insecure_ftp(services, dialogs, host);
           })});
  scenes.push_back({"main-window-connected", quick_connect,
                    doc_capture_reads<Workspace>(doc_capture_tab_idle),
                    [](const WindowParts& parts) {
                      doc_capture_queue_sample_downloads(pane_parts(parts));
                      return std::optional<AppCommand>();
                    }});
  scenes.push_back({"main-window-queue", {}, {}, {}});
  const DocCaptureAction toggle = run_command(K::ToggleComparison);
  scenes.push_back({"directory-comparison", toggle, {}, toggle});
  for (const auto& [name, site] : kSiteScenes) {
    scenes.push_back({std::string(name), open_site(std::string(site)), {}, {}});
  }
  scenes.push_back({"site-manager-picker", open_type_picker(""), {}, close_type_picker()});
  scenes.push_back(
      {"site-manager-picker-search", open_type_picker("drive"), {}, close_type_picker()});
  for (const std::string_view title : kSettingsPages) {
    scenes.push_back(
        {doc_capture_settings_scene_name(title),
         doc_capture_reads<AppServices, DialogStack>(
             [title = std::string(title)](AppServices& services, DialogStack& dialogs) {
               settings_dialog_new(services.options, dialogs, title);
             }),
         {},
         {}});
  }
  for (const auto& [name, kind] : kWindowScenes) {
    scenes.push_back({std::string(name), run_command(kind), {}, {}});
  }
  scenes.push_back({"prompt-file-exists", show_prompt(doc_capture_file_exists_sample()), {}, {}});
  scenes.push_back({"prompt-certificate", show_prompt(doc_capture_certificate_sample()), {}, {}});
  scenes.push_back({"prompt-host-key", show_prompt(doc_capture_host_key_sample()), {}, {}});
  return scenes;
}

void doc_capture_filter(std::vector<DocCaptureScene>& scenes,
                        const std::optional<std::string>& only) {
  if (!only || !core::is_valid_utf8(*only)) return;
  std::vector<std::string_view> names;
  std::string_view rest = *only;
  for (;;) {
    const auto comma = rest.find(',');
    names.push_back(trim_blanks(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::erase_if(scenes, [&](const DocCaptureScene& scene) {
    return std::find(names.begin(), names.end(), scene.name) == names.end();
  });
}

void DocCaptureModeDeleter::operator()(DocCaptureMode* mode) const { delete mode; }

std::unique_ptr<DocCaptureMode> doc_capture_mode_from_env(std::function<void()> wake) {
  const auto output = env_text("QUILLON_DOC_CAPTURE");
  if (!output) return nullptr;
  auto mode = std::make_unique<DocCaptureMode>();
  mode->output = *output;
  std::error_code ignored;
  std::filesystem::create_directories(mode->output, ignored);
  auto host = env_text("QUILLON_DOC_CAPTURE_HOST");
  if (!host || !core::is_valid_utf8(*host)) host = std::string(kDocCaptureDefaultHost);
  mode->scenes = doc_capture_scenes(*host);
  doc_capture_filter(mode->scenes, env_text("QUILLON_DOC_CAPTURE_ONLY"));
  mode->wake = std::move(wake);
  return mode;
}

std::optional<AppCommand> doc_capture_step(DocCaptureMode& mode, const WindowParts& parts,
                                           FrameContext& frame) {
  frame.requests.repaint_within = std::chrono::milliseconds(0);
  if (mode.index == 0 && mode.frames == 0) {
    // The sample sites stand in for the user's own; the predefined ones stay as loaded.
    storage::SiteTrees& sites = std::get<UserDocuments&>(parts).sites;
    sites.own_sites = doc_capture_sample_tree();
    storage::sites_assign_paths(sites);
  }
  if (mode.index >= mode.scenes.size()) {
    std::get<WindowRequests&>(parts).quit_confirmed = true;
    return std::nullopt;
  }
  const DocCaptureScene& scene = mode.scenes[mode.index];
  std::optional<AppCommand> left;
  if (mode.frames == 0) {
    std::get<DialogStack&>(parts).clear();
    if (scene.setup) left = scene.setup(parts);
    mode.started = mode.now();
  }
  ++mode.frames;
  const auto elapsed = mode.now() - mode.started;
  const bool ready = !scene.ready || scene.ready(parts);
  if (mode.requested) {
    if (mode.saved->exchange(false)) {
      if (scene.after) left = scene.after(parts);
      ++mode.index;
      mode.frames = 0;
      mode.requested = false;
    }
    return left;
  }
  if (mode.frames < kDocCaptureMinFrames || elapsed <= kDocCaptureSettle) return left;
  if (!ready && elapsed <= kDocCaptureGiveUp) return left;
  frame.requests.screenshot = [path = mode.output / (scene.name + ".png"), saved = mode.saved,
                               wake = mode.wake](CapturedImage image) {
    doc_capture_save_screenshot(path, *saved, wake, std::move(image));
  };
  mode.requested = true;
  return left;
}

void doc_capture_unpremultiply(std::vector<unsigned char>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      const double value = static_cast<double>(rgba[i + c]) * 255.0 / a + 0.5;
      rgba[i + c] = static_cast<unsigned char>(std::min(value, 255.0));
    }
  }
}

void doc_capture_save_screenshot(const std::filesystem::path& path, std::atomic<bool>& saved,
                                 const std::function<void()>& wake, CapturedImage image) {
  doc_capture_unpremultiply(image.rgba);
  const auto written = image.width > 0 && image.height > 0 &&
                               image.rgba.size() == static_cast<std::size_t>(image.width) *
                                                        static_cast<std::size_t>(image.height) * 4
                           ? write_png(path, image.width, image.height, image.rgba.data())
                           : std::expected<void, std::string>(
                                 std::unexpect, std::string("The window gave no picture."));
  if (written) {
    std::fprintf(stdout, "captured %s\n", path.c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "capture %s: %s\n", path.c_str(), written.error().c_str());
    std::fflush(stderr);
  }
  saved.store(true);
  if (wake) wake();
}

std::expected<DocCaptureSettingsFolder, std::string> DocCaptureSettingsFolder::create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillon-capture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("the capture's settings folder could not be made in " + base.string() +
                           " (" + std::generic_category().message(errno) + ")");
  }
  ::setenv("QUILLON_CONFIG_DIR", pattern.c_str(), 1);
  return DocCaptureSettingsFolder(pattern);
}

DocCaptureSettingsFolder::DocCaptureSettingsFolder(DocCaptureSettingsFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

DocCaptureSettingsFolder::~DocCaptureSettingsFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quillon::gui
