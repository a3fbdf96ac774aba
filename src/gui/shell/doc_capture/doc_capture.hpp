#pragma once
// Documentation capture: with QUILLON_DOC_CAPTURE set, the window walks through a fixed list of
// scenes (the main window connected and queued, each site-manager service, each settings page,
// every secondary window and the session prompts), waits in each until it has settled, and
// writes a PNG of the window named after the scene into the folder the variable names. After
// the last scene the program quits through the normal quit path. The run works in a settings
// folder of its own, so that the user's sites and trust choices are never touched.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/server.hpp"
#include "engine/events.hpp"
#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/widgets/theme.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

struct CapturedImage;
struct FrameContext;
struct PaneParts;
struct QuickconnectFields;
class Ui;

// What a scene does to the window: it reads the parts it needs, and what it leaves for the
// command executor (none for nothing) runs right after the capture's step in the same frame.
using DocCaptureAction = std::function<std::optional<AppCommand>(const WindowParts&)>;
// Whether the window has reached what a scene shows.
using DocCaptureReady = std::function<bool(const WindowParts&)>;

// An action or ready test that reads only the parts named: `f` is called with them. An `f`
// that gives nothing leaves no command.
template <class... Parts, class F>
auto doc_capture_reads(F f) {
  return [f = std::move(f)](const WindowParts& parts) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Parts&...>>) {
      f(std::get<Parts&>(parts)...);
      return std::optional<AppCommand>();
    } else {
      return f(std::get<Parts&>(parts)...);
    }
  };
}

// One scene: its name (also the file name without ".png"), the action that brings the window
// into it, whether it may be captured yet, and what runs once its screenshot was handled.
// An empty setup or after does nothing; an empty ready test always passes. Its heading shows
// the title (the name when there is none) and, for a scene marked as new, the "NEWER" badge in
// the scene's colour (the theme's accent when it gives none).
struct DocCaptureScene {
  std::string name;
  DocCaptureAction setup;
  DocCaptureReady ready;
  DocCaptureAction after;
  std::string title{};
  bool marked_new = false;
  std::optional<Color> badge{};
};

using DocCaptureClock = std::function<std::chrono::steady_clock::time_point()>;

// The run's state, held by the application state for the whole run.
struct DocCaptureMode {
  std::filesystem::path output;
  std::vector<DocCaptureScene> scenes;
  std::size_t index = 0;
  std::uint32_t frames = 0;  // frames of the current scene; 0: not started yet
  bool requested = false;    // the current scene's screenshot has been asked for
  // Set by the screenshot callback once the file has been handled (written or not).
  std::shared_ptr<std::atomic<bool>> saved = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point started{};
  DocCaptureClock now = [] { return std::chrono::steady_clock::now(); };
  std::function<void()> wake;  // asks the window for a frame; may be empty
};

// A scene is captured no earlier than its 26th frame and only once more than 0.6 s have
// passed; one whose ready test never passes is captured after 60 s.
inline constexpr std::uint32_t kDocCaptureMinFrames = 26;
inline constexpr std::chrono::milliseconds kDocCaptureSettle{600};
inline constexpr std::chrono::milliseconds kDocCaptureGiveUp{60000};

// The host the two connection scenes use when QUILLON_DOC_CAPTURE_HOST is not usable.
inline constexpr std::string_view kDocCaptureDefaultHost = "ftp.gnu.org";

// The mode as the environment asks for it (QUILLON_DOC_CAPTURE, QUILLON_DOC_CAPTURE_HOST,
// QUILLON_DOC_CAPTURE_ONLY); none when QUILLON_DOC_CAPTURE is not set. Creates the output folder
// (a failure is left to each screenshot to report).
std::unique_ptr<DocCaptureMode> doc_capture_mode_from_env(std::function<void()> wake);

// The built-in scene list with the given capture host, in capture order.
std::vector<DocCaptureScene> doc_capture_scenes(const std::string& host);
// Keeps the scenes a comma-separated list names (names trimmed, unknown ones ignored), in
// their own order; none or text that is not valid UTF-8 keeps every scene.
void doc_capture_filter(std::vector<DocCaptureScene>& scenes,
                        const std::optional<std::string>& only);
// "settings-" and the page title in lower case, its pieces between spaces and slashes joined
// by "-".
std::string doc_capture_settings_scene_name(std::string_view title);

// The per-frame driver, called after the frame's dialogs are drawn: keeps the window
// repainting, starts, waits for and finishes scenes, and asks the window for a screenshot
// through `frame.requests`. Past the last scene it confirms the quit. What it gives is the
// command a scene's action left, for the executor.
std::optional<AppCommand> doc_capture_step(DocCaptureMode& mode, const WindowParts& parts,
                                           FrameContext& frame);

// The scene's title as a heading, followed on its line by the "NEWER" badge when the scene is
// marked as new.
void doc_capture_scene_heading(Ui& ui, const DocCaptureScene& scene);
// The current scene's heading in a box at the top middle of the window, in front of every
// dialog, so that each picture says which scene it shows. Nothing after the last scene.
void doc_capture_draw_heading(const DocCaptureMode& mode, FrameContext& frame);

// The screenshot callback: straight alpha, PNG at `path`, "captured <path>" on standard output
// (or "capture <path>: <error>" on standard error); then the saved flag is set and a frame is
// asked for, whether the file was written or not.
void doc_capture_save_screenshot(const std::filesystem::path& path, std::atomic<bool>& saved,
                                 const std::function<void()>& wake, CapturedImage image);

// Premultiplied to straight alpha, in place (RGBA bytes): pixels with alpha 1..254 get each
// colour channel c * 255 / a + 0.5, clamped to 255; alpha 0 and 255 stay as they are.
void doc_capture_unpremultiply(std::vector<unsigned char>& rgba);

// A private settings folder for the run (0700, under the system's temporary folder), made the
// settings folder in use through QUILLON_CONFIG_DIR; removed when the value goes.
class DocCaptureSettingsFolder {
 public:
  static std::expected<DocCaptureSettingsFolder, std::string> create();
  DocCaptureSettingsFolder(DocCaptureSettingsFolder&& other) noexcept;
  DocCaptureSettingsFolder& operator=(DocCaptureSettingsFolder&&) = delete;
  ~DocCaptureSettingsFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DocCaptureSettingsFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// --- Scene actions and sample data ----------------------------------------------------------

// Host text into the quick-connect bar (user text emptied, password and port kept); the
// Quickconnect command follows.
AppCommand doc_capture_quick_connect(QuickconnectFields& fields, const std::string& host);
// Closes the dialogs and records the host (with the port its text gives, 21 without one) as
// allowed without TLS in the trust store, which saves it; the Disconnect command follows.
AppCommand doc_capture_after_insecure_ftp(AppServices& services, DialogStack& dialogs,
                                          const std::string& host);
// The active tab has a server, its session is not busy and it is not connecting.
bool doc_capture_tab_idle(const Workspace& workspace);
// Stops the queue, then queues downloads of the first four non-folder entries of the active
// tab's remote listing into its local folder.
void doc_capture_queue_sample_downloads(const PaneParts& pane);
// Selects the first site of that exact name (own sites, then predefined ones) as the site
// manager's last selection and opens the site manager; an unknown name changes no option.
void doc_capture_open_site_by_name(const UserDocuments& documents, core::Options& options,
                                   DialogStack& dialogs, std::string_view name);

// One sample site named `name`. The host is the given one, else the protocol's fixed host; the
// port is the one that encryption mode or service uses (22 for SFTP, 80 for plain HTTP, 990 for
// implicit FTPS, 21 for explicit and never-encrypted FTP, else the protocol's default, else
// 443). Each extra setting is stored as given. The sign-in is Normal for the five OAuth
// services, else the first kind the protocol lists (other than Anonymous when a user is given).
core::Site doc_capture_sample_site(std::string_view name, core::Protocol protocol,
                                   std::optional<std::string> host, std::optional<std::string> user,
                                   const std::vector<std::pair<std::string, std::string>>& extra);
// The sample tree: folders "Servers" and "Cloud storage".
std::vector<storage::SiteNode> doc_capture_sample_tree();
// The sample questions, as an engine session would ask them.
engine::FileExistsPrompt doc_capture_file_exists_sample();
engine::CertificatePrompt doc_capture_certificate_sample();
engine::HostKeyPrompt doc_capture_host_key_sample();

}  // namespace quillon::gui
