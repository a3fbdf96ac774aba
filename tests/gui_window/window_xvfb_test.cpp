// The real window on the Xvfb display that `xvfb-run` gives this binary: pixels of both
// themes in screenshots, the program's window, its close request, Ctrl+Q and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/options.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/top_dialog.hpp"
#include "gui/editing/edited_files_window.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/file_list/column_setup.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/filters/filter_rules.hpp"
#include "gui/filters/rule_toggles.hpp"
#include "gui/import_export/import_export.hpp"
#include "gui/network_wizard/netconf_steps.hpp"
#include "gui/network_wizard/netconf_wizard.hpp"
#include "gui/panes/remote/access_rights.hpp"
#include "gui/panes/remote/custom_command.hpp"
#include "gui/panes/remote/raw_listing.hpp"
#include "gui/panes/trees/folder_tree.hpp"
#include "gui/places/pin_place.hpp"
#include "gui/places/places_window.hpp"
#include "gui/privacy/clear_private_data.hpp"
#include "gui/search/search_window.hpp"
#include "gui/security/certificate_window.hpp"
#include "gui/security/insecure_prompt.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/startup.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/sites/site_editor_model.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/local_folder.hpp"
#include "gui/tabs/tab_reuse_prompt.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/transfers/copy_by_path.hpp"
#include "gui/transfers/file_exists_body.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/transfers/queue_events.hpp"
#include "gui/transfers/speed_limits.hpp"
#include "gui/widgets/gui_context.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/login.hpp"
#include "storage/queue_file.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "storage/trust_store.hpp"
#include "support/env_guard.hpp"
#include "support/ftp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One pixel's red, green and blue as ints from 0 to 255, so the tests can subtract and sum
// channels freely. The alpha byte stored beside them in the image is left out.
struct Pixel {
  int r, g, b;
};

// A decoded screenshot that owns its pixels: four bytes for each, row after row from the top, with
// no padding between rows. A default image has no pixels at all.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  // The caller keeps x within 0 to width - 1 and y within 0 to height - 1, since no range is
  // checked here. The tests that read fixed places therefore assert the size of the image first.
  Pixel at(int x, int y) const {
    // Casting y first makes the whole sum run in size_t. In a 1280 wide image the pixel (4, 300)
    // starts at byte (300 * 1280 + 4) * 4 = 1536016, and the next two bytes are its green and
    // blue.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return Pixel{rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// When the file can't be read or decoded, the result holds no pixel bytes and nothing is thrown. A
// test learns of it through its own check of the size or of a colour.
Image load_png(const fs::path& path) {
  Image image;
  int channels = 0;
  // The last argument makes stb_image deliver four channels whatever the file itself has.
  // `channels` receives the file's own count, so it plays no part in the size of the buffer below.
  unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
  if (data != nullptr) {
    // The bytes are copied into the vector so that stb_image's buffer can be released at once and
    // an Image can be returned and copied like a plain value.
    image.rgba.assign(data, data + static_cast<std::size_t>(image.width) * image.height * 4);
    stbi_image_free(data);
  }
  return image;
}

::testing::AssertionResult has_colour(const Image& image, int x, int y, Color want) {
  const Pixel p = image.at(x, y);
  // Each channel may be off by up to 2, which leaves room for rounding in blending: for a wanted
  // 100, 98 to 102 pass and 103 fails. The result carries a message for EXPECT_TRUE and also
  // converts to bool, which is how the pixel searches in this document use it.
  if (std::abs(p.r - want.r) <= 2 && std::abs(p.g - want.g) <= 2 && std::abs(p.b - want.b) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "pixel (" << x << ", " << y << ") is " << p.r << "," << p.g << "," << p.b
         << " instead of " << int(want.r) << "," << int(want.g) << "," << int(want.b);
}

// A settings folder and a home folder of one test's own, made known through the environment. A
// window opened in this process and a spawned program both see them, as the child is given this
// environment. Declare it before the window and the program that use it, so that it outlives them.
struct Settings {
  test::TempDir dir{"quillon-window"};
  test::TempDir home{"quillon-home"};
  // The guards read the paths of the two folders above. Members are initialised in the order of
  // declaration, so the folders must stay in front of the guards; on destruction the guards then
  // go first.
  test::EnvGuard config{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  test::EnvGuard home_env{"HOME", home.path().c_str()};

  // Each call starts from a new options store and saves that, so a second call doesn't add to the
  // first. The SIGTERM test relies on this: its second call names just ConfirmExit, and the speed
  // limits set before are gone from the store it saves.
  void write(const std::vector<std::pair<core::OptionId, std::string>>& values) {
    auto options = core::options_store_new();
    for (const auto& [id, value] : values) core::options_set_string(*options, id, value);
    ASSERT_TRUE(storage::settings_save(*options, nullptr));
  }
};

// The real window at that size with the program's state started in it, as a run starts them.
void open_window(int width, int height, std::unique_ptr<WindowHost>& host,
                 std::unique_ptr<AppState>& state) {
  // A failed ASSERT in a helper returns from the helper alone. The tests therefore call this
  // inside ASSERT_NO_FATAL_FAILURE, which keeps them from going on with a null host or state.
  auto opened = WindowHost::open(WindowOptions{"Quillon", width, height});
  ASSERT_TRUE(opened) << opened.error();
  host = std::move(*opened);
  // The window's GUI context is made current before the state starts. Tests that open one window
  // after another in a loop come through here each time, and the shadow test later reads ImGui's
  // current context directly.
  host->gui().make_current();
  // The state is handed the host's waker, so the tests declare the host before the state: locals
  // are destroyed in reverse, and the state goes while the host still exists.
  auto started = gui_app_new(CommandLine{}, host->waker());
  ASSERT_TRUE(started) << started.error();
  state = std::move(*started);
}

// The active tab shows `local` and stands connected to an SFTP site "Web server" at
// files.example.org, whose listings the test puts in.
ConnectionTab& show_local_and_sftp(AppState& app, const fs::path& local) {
  ConnectionTab& tab = app.active();
  tab.local_dir = local.string();
  // Index 0 is the same tab as app.active() as long as the first tab is the active one, which
  // holds for the callers: they come here straight after open_window. The rows arrive later, so a
  // caller has to run frames until they show.
  gui_reload_local_folder(app.services, app.workspace, 0);
  // No session is opened. The tab is merely marked as connected, and everything the remote pane
  // shows afterwards comes from the listings a test puts into it.
  tab.state = TabConnectionState::Connected;
  core::Site site;
  site.name = "Web server";
  site.server.host = "files.example.org";
  site.server.port = 22;
  site.server.protocol = core::kProtocolSftp;
  site.credentials = core::credentials_default();
  tab.site = site;
  return tab;
}

// The main window at 1280 x 820 in each theme: the screenshot's pixels at places that show
// only a panel's fill have the palette's colours.
TEST(RealWindow, ScreenshotsShowThePaletteOfEachTheme) {
  for (const bool dark : {true, false}) {
    Settings settings;
    settings.write({{core::OptionId::Theme, dark ? "dark" : "light"}});
    std::unique_ptr<WindowHost> host;
    std::unique_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
    const FrameScene frame = [&](FrameContext& f) { gui_app_update(*state, f); };
    // ImGui lays out some windows from the sizes measured in the frame before, so a few frames run
    // before the picture is taken. The first one alone could show a layout that hasn't settled.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(host->run_frame(frame));
    const fs::path shot =
        fs::path(QUILLON_SHOTS) / (dark ? "main-window-dark.png" : "main-window-light.png");
    // Given a path, run_frame also writes the picture of the frame it draws, so the file shows
    // this fifth frame and not one of the four before it.
    ASSERT_TRUE(host->run_frame(frame, shot));
    const Image image = load_png(shot);
    ASSERT_EQ(image.width, 1280);
    ASSERT_EQ(image.height, 820);
    const ThemePalette& p = dark ? kDarkPalette : kLightPalette;
    EXPECT_TRUE(has_colour(image, 1200, 12, p.window_bg));   // the menu bar
    EXPECT_TRUE(has_colour(image, 1200, 810, p.window_bg));  // the status bar
    EXPECT_TRUE(has_colour(image, 4, 300, p.panel_bg));      // the central area's margin
    EXPECT_TRUE(has_colour(image, 300, 300, p.window_bg));   // inside the local pane's card
    EXPECT_TRUE(has_colour(image, 12, 13, p.accent));        // the brand mark
  }
}

// A dialog in each theme: the main window's pane just below the dialog's lower edge is darker
// than the same pane further down, where the shadow has faded out.
TEST(RealWindow, ADialogsShadowDarkensThePaneBelowIt) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Settings settings;
    settings.write({{core::OptionId::Theme, dark ? "dark" : "light"}});
    std::unique_ptr<WindowHost> host;
    std::unique_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
    // The message box is queued before the first frame, so the four frames below settle the main
    // window and the dialog together.
    gui_message_box(state->dialogs, "Shadow", "A dialog over the local pane.");
    const FrameScene frame = [&](FrameContext& f) { gui_app_update(*state, f); };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(host->run_frame(frame));
    const fs::path shot =
        fs::path(QUILLON_SHOTS) / (dark ? "dialog-shadow-dark.png" : "dialog-shadow-light.png");
    ASSERT_TRUE(host->run_frame(frame, shot));
    const ImGuiWindow* dialog = nullptr;
    // The dialog's real place comes from ImGui's internal window list, so the test needs no fixed
    // coordinates for it. `Active` leaves out windows that are known to ImGui but weren't part of
    // the current frame, and the name is matched by its start, as more text may follow the title.
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->Active && std::string_view(w->Name).starts_with("Shadow##dialog")) dialog = w;
    }
    ASSERT_NE(dialog, nullptr);
    const Image image = load_png(shot);
    // The samples are taken in one column, 40 in from the dialog's left edge. With a lower edge at
    // 480, the shadow is read at row 488 and the plain pane at row 520.
    const int x = static_cast<int>(dialog->Pos.x) + 40;
    const int bottom = static_cast<int>(dialog->Pos.y + dialog->Size.y);
    ASSERT_LT(bottom + 40, 560);  // still inside the local pane
    const ThemePalette& p = dark ? kDarkPalette : kLightPalette;
    EXPECT_TRUE(has_colour(image, x, bottom + 40, p.window_bg));
    const Pixel near = image.at(x, bottom + 8);
    const Color bg = p.window_bg;
    // The three channels are summed, and the sum near the dialog must be at least 10 lower than
    // the fill's. Being darker by 3 in each channel gives 9 and fails; 4, 3 and 3 gives 10 and
    // passes. That is well beyond a rounding difference of one step per channel.
    EXPECT_GE((bg.r + bg.g + bg.b) - (near.r + near.g + near.b), 10)
        << near.r << " " << near.g << " " << near.b;
  }
}

// Idle frames that would draw the same pixels again are not drawn; a change is.
TEST(RealWindow, UnchangedFramesAreNotDrawnAgain) {
  Settings settings;
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  // The scene below captures this flag by reference, so setting it later changes what the same
  // scene draws without building a new one.
  bool extra = false;
  const FrameScene frame = [&](FrameContext& f) {
    gui_app_update(*state, f);
    if (extra) {
      ImGui::SetNextWindowPos(ImVec2(200, 200));
      // NoSavedSettings keeps this test window out of ImGui's saved layout, so it leaves no trace
      // there.
      ImGui::Begin("extra", nullptr, ImGuiWindowFlags_NoSavedSettings);
      ImGui::TextUnformatted("something new");
      ImGui::End();
    }
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(host->run_frame(frame));
  // The count is taken after six frames, because the first ones may still change as the layout
  // settles. Everything below is measured against this number and not against a fixed count.
  const auto settled = host->presented_frames();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host->run_frame(frame));
  // run_frame still returned true for the five idle frames: a frame that isn't drawn is no
  // failure. The presented count is therefore the thing that tells whether drawing was skipped.
  EXPECT_EQ(host->presented_frames(), settled);
  extra = true;
  // Two frames are allowed for the new window, since ImGui may spend the first one measuring its
  // content before showing it. For that reason the check below asks for more presented frames, not
  // for exactly two.
  ASSERT_TRUE(host->run_frame(frame));
  ASSERT_TRUE(host->run_frame(frame));
  EXPECT_GT(host->presented_frames(), settled);
  // A screenshot always draws.
  const auto before_shot = host->presented_frames();
  ASSERT_TRUE(host->run_frame(frame, fs::path(QUILLON_SHOTS) / "unchanged-frame.png"));
  EXPECT_EQ(host->presented_frames(), before_shot + 1);
}

// The first screen as a user sees it at work: an address typed into the quick-connect bar,
// three window tabs, and a queue of a few hundred items with one running.
TEST(RealWindow, ScreenshotWithTabsAnAddressAndAQueue) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
  AppState& app = *state;
  app.views.get<QuickconnectFields>() = {"sftp://deploy@files.example.org:2222/srv/www", "", "",
                                         ""};
  gui_new_tab(app.services, app.sessions, app.workspace, app.active().local_dir);
  gui_new_tab(app.services, app.sessions, app.workspace, app.active().local_dir);
  // Two tabs were added to the one the program starts with, and the index counts from zero, so 1
  // makes the middle one of the three active.
  app.workspace.active_tab = 1;
  core::Server server;
  server.host = "files.example.org";
  server.port = 2222;
  server.protocol = core::kProtocolSftp;
  core::Credentials sign_in = core::credentials_default();
  sign_in.logon_type = core::LogonType::Password;
  sign_in.user = "deploy";
  std::vector<queue::QueueItem> items;
  // The items get distinct names and sizes so that the rows of the queue differ: photo-1000.jpg
  // has 1,500,000 bytes and photo-1299.jpg has 1,500,000 + 7,919 * 299 = 3,867,781.
  for (int i = 0; i < 300; ++i) {
    queue::QueueItem item;
    item.remote_name = "photo-" + std::to_string(1000 + i) + ".jpg";
    item.local_path = "/home/demo/Pictures/" + item.remote_name;
    item.remote_path = *core::server_path_parse("/srv/www/photos", core::ServerType::Unix);
    item.size = 1'500'000 + 7'919 * static_cast<std::uint64_t>(i);
    items.push_back(std::move(item));
  }
  const auto ids =
      queue::queue_add_items(app.workspace.queue, "", server, sign_in, std::move(items));
  // The lookup returns a pointer to const. The cast is allowed because the item itself lives in
  // this test's own, non-const workspace. The first item is then dressed up as a running transfer,
  // with no engine session behind it.
  auto& running =
      const_cast<queue::QueueItem&>(*queue::queue_find_item(app.workspace.queue, ids[0]));
  running.state = queue::QueueItemState::Transferring;
  engine::TransferStatus status;
  status.total_size = *running.size;
  // The multiplication comes before the division so that integer arithmetic keeps the fraction:
  // for the first item 1,500,000 * 2 / 5 = 600,000 bytes, a bar that is 40 % full.
  status.transferred = *running.size * 2 / 5;
  running.status = status;
  const FrameScene frame = [&](FrameContext& f) { gui_app_update(app, f); };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host->run_frame(frame));
  const fs::path shot = fs::path(QUILLON_SHOTS) / "main-window-bars.png";
  ASSERT_TRUE(host->run_frame(frame, shot));
  const Image image = load_png(shot);
  ASSERT_EQ(image.width, 1280);
  // The running item's progress bar is filled with the accent colour somewhere in its row.
  bool accent = false;
  // The search is limited to the lower right part, columns 900 to 1269 and rows 600 to 799, so the
  // brand mark at the top left, which has the same accent colour, can't satisfy it. Both loops
  // stop at the first hit.
  for (int y = 600; y < 800 && !accent; ++y) {
    for (int x = 900; x < 1270 && !accent; ++x) {
      accent = has_colour(image, x, y, kDarkPalette.accent);
    }
  }
  EXPECT_TRUE(accent);
}

// Runs the program with its standard error in a file.
struct Program {
  // -1 means there is no child to look after: either none was started yet, or wait_exit has
  // already collected it. The destructor goes by this value.
  pid_t pid = -1;
  fs::path err;

  Program(const fs::path& folder, std::vector<std::string> args = {}) : err(folder / "err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 2 is opened on the file with O_TRUNC. Two programs started one after
    // the other in the same folder therefore don't mix their messages: errors() shows the later
    // run's alone.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), QUILLON_BINARY);
    std::vector<char*> argv;
    // argv holds bare pointers into the strings of `args`, so the program's name has to be
    // inserted before this loop. Inserting afterwards could move the strings and leave the
    // pointers dangling.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Passing environ hands on the variables as they are at this moment. The guards for the
    // settings folder, HOME and QUILLON_LOG must therefore be in place before a Program is made.
    posix_spawn(&pid, QUILLON_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // A test that leaves early through a failed ASSERT doesn't leave its program running: it is
    // killed, and waitpid collects it so that no zombie stays. SIGKILL can't be handled, so a
    // program ended this way does none of its work on quitting.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status once it ended within the time; -1 otherwise.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG returns at once while the child still runs, and the loop looks again every 20 ms
      // until the time is up. Once the child is collected its pid may be given to another process,
      // so the field is reset and the destructor won't signal it.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A program ended by a signal has no exit status and also gives -1. A test that expects 0
        // thus fails after a crash as well as after a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string errors() const { return test::read_file(err); }
};

// The X11 side of the test: finds the program's window and sends it what a desktop would.
class X11 {
 public:
  // The display can refuse a connection for a moment while it drops a killed program's.
  X11() : display_(XOpenDisplay(nullptr)) {
    // Up to 50 further attempts, 100 ms apart, give the display about five seconds. After that the
    // pointer stays null, and the tests assert display() before they call the other methods, which
    // all use the connection.
    for (int i = 0; i < 50 && display_ == nullptr; ++i) {
      std::this_thread::sleep_for(100ms);
      display_ = XOpenDisplay(nullptr);
    }
  }
  ~X11() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

  // Walks the window tree again every 50 ms until a window has exactly this title, because a
  // program just started needs a moment to create and name its window. 0 is no valid window id, so
  // it stands for "not found in time".
  Window find(const char* name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Window w = search(DefaultRootWindow(display_), name)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Asks the server for the size at the moment of the call. A resize takes effect a little later
  // than it is asked for, so tests that expect one repeat this through wait_for.
  std::pair<int, int> size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  std::pair<int, int> position(Window window) {
    int x = 0;
    int y = 0;
    Window child = 0;
    // A window's own attributes give its place relative to its parent, which a window manager may
    // have put around it. Translating the corner (0, 0) to the root window gives the place on the
    // screen in either case.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // Width and height of the first image of the window's _NET_WM_ICON; none without an icon.
  std::optional<std::pair<long, long>> icon_size(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
    // The icon property is a list of 32-bit numbers: width, height, then the pixels. Asking for
    // two units from offset 0 fetches just the header. A window without the property still yields
    // Success, with no items, so the count and the pointer are tested too.
    if (XGetWindowProperty(display_, window, icon, 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr || count < 2) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    // Xlib hands out properties of format 32 as an array of C longs, also where a long has 64
    // bits. Reading them as 32-bit integers there would take the upper half of the width for the
    // height.
    const auto* values = reinterpret_cast<const long*>(data);
    std::pair<long, long> size{values[0], values[1]};
    XFree(data);
    return size;
  }

  std::pair<long, long> min_size(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display_, window, &hints, &supplied);
    // The minimum fields mean something only when the PMinSize flag is set. Without it the answer
    // is {0, 0}, which a caller can tell from a real limit and simply ask again.
    return (hints.flags & PMinSize) != 0 ? std::pair<long, long>{hints.min_width, hints.min_height}
                                         : std::pair<long, long>{0, 0};
  }

  // What a window manager sends for the close button.
  void close(Window window) {
    // This is a request, not an order: the message names the protocol the window is asked to
    // follow, and the program decides what to do. That is why the close button can lead to a
    // question instead of an end.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client has selected.
    XSendEvent(display_, window, False, NoEventMask, &event);
    // Xlib keeps requests in a buffer until something sends it. The tests next watch the program's
    // process or its log and make no further X call, so without the flush the event could stay
    // here.
    XFlush(display_);
  }

  void key(Window window, KeySym symbol, unsigned int modifiers) {
    // A key press is followed by its release, so no key stays down between two calls. Both events
    // go straight to the window and carry the modifier in `state`; keyboard focus isn't needed,
    // and no event for the Control key itself is sent.
    for (const int type : {KeyPress, KeyRelease}) {
      XEvent event{};
      event.xkey.type = type;
      event.xkey.display = display_;
      event.xkey.window = window;
      event.xkey.root = DefaultRootWindow(display_);
      event.xkey.time = CurrentTime;
      event.xkey.state = modifiers;
      // The events carry key codes, not symbols. The code comes from the display's own keyboard
      // map, so it fits whatever layout the X server uses.
      event.xkey.keycode = XKeysymToKeycode(display_, symbol);
      event.xkey.same_screen = True;
      XSendEvent(display_, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XFlush(display_);
  }

 private:
  // Searches depth first: the window itself, then its children in the order the server lists them,
  // ending at the first match. Since it descends, a window is still found when a window manager
  // has wrapped it in a frame.
  Window search(Window at, const char* name) {
    char* title = nullptr;
    if (XFetchName(display_, at, &title) != 0 && title != nullptr) {
      // The comparison has to come before XFree, as the title's memory belongs to Xlib and is
      // released there whether it matched or not.
      const bool match = std::string_view(title) == name;
      XFree(title);
      if (match) return at;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display_, at, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && found == 0; ++i) found = search(children[i], name);
      // The list is freed after the recursion, which reads the ids from it, and on the way out of
      // a successful search too.
      if (children != nullptr) XFree(children);
    }
    return found;
  }

  Display* display_;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the time is up: a change during the final 50 ms sleep still counts, and
  // the condition is evaluated at least once even with a limit of zero.
  return condition();
}

// Two runs of the program. The first uses the default settings, gets a close request, must show
// the question and keep running, and is killed at the end of its block. The second runs with the
// confirmation switched off, so Ctrl+Q must end it with status 0 and leave its files behind.
TEST(RealWindow, TheCloseButtonAsksAndCtrlQQuits) {
  X11 x11;
  ASSERT_NE(x11.display(), nullptr) << "no X display: run this test under xvfb-run";
  Settings settings;
  // With this level the program's standard error has a line for each dialog it opens. That text is
  // how the test sees the question, as X11 shows it nothing of what is drawn inside the window.
  test::EnvGuard log("QUILLON_LOG", "debug");
  {
    // "Confirm exit" is on by default: the close button asks first and the window stays.
    Program program(settings.dir.path());
    const Window window = x11.find("Quillon", 20s);
    ASSERT_NE(window, 0u) << program.errors();
    // The window is named first; its size limits follow.
    EXPECT_TRUE(wait_for(
        [&] {
          return x11.min_size(window) == std::pair<long, long>{640, 400};
        },
        10s));
    EXPECT_EQ(x11.size(window), (std::pair<int, int>{1100, 760}));
    x11.close(window);
    EXPECT_TRUE(wait_for(
        [&] { return program.errors().find("Dialog opened: Quit Quillon") != std::string::npos; },
        10s))
        << program.errors();
    // Here -1 is the wanted answer: half a second after the question appeared, the program still
    // hasn't exited.
    EXPECT_EQ(program.wait_exit(500ms), -1);
    // Ctrl+Q with the question open does nothing; Escape answers it and the window stays.
    x11.key(window, XK_Escape, 0);
    x11.key(window, XK_q, ControlMask);
    EXPECT_EQ(program.wait_exit(1s), -1);
  }
  std::this_thread::sleep_for(500ms);  // the killed program's window is gone
  // The settings are changed between the two runs, because the second program is to start with
  // them. If the first window were still there, find() could return it in place of the new one,
  // hence the pause above.
  settings.write({{core::OptionId::ConfirmExit, "0"}});
  Program program(settings.dir.path());
  const Window window = x11.find("Quillon", 20s);
  ASSERT_NE(window, 0u) << program.errors();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_for([&] { return x11.icon_size(window) == std::pair<long, long>{64, 64}; }, 5s));
  x11.key(window, XK_q, ControlMask);
  // Status 0 also shows that the program left by itself and had ended before the files are looked
  // at below, so they are read in their final state.
  EXPECT_EQ(program.wait_exit(10s), 0) << program.errors();
  EXPECT_TRUE(fs::exists(settings.dir / "layout.xml"));
  // The window's place is kept for the next run...
  const std::string kept = test::read_file(settings.dir / "window-geometry");
  // Just the end of the line is compared. The numbers in front are the window's place on the
  // screen, which this test doesn't choose; the size has to be the one the window was opened with.
  EXPECT_TRUE(kept.ends_with(" 1100 760 0\n")) << kept;
}

// An idle window quits on Ctrl+Q at once, and the queue it holds is kept. Once the settings
// folder holds what the window would write (each file and its backup, after two quits),
// quitting writes nothing again: each file written costs its flushes to the disk, which under a
// busy disk held a quit up for seconds.
TEST(RealWindow, AnIdleWindowQuitsAtOnceAndKeepsItsQueue) {
  X11 x11;
  ASSERT_NE(x11.display(), nullptr) << "no X display: run this test under xvfb-run";
  Settings settings;
  settings.write({{core::OptionId::ConfirmExit, "0"}});
  {
    auto options = core::options_store_new();
    // The guards of `settings` already point to the temporary folder, so this loads the file
    // written just above. The queue is then saved with the same options that the program will
    // find.
    ASSERT_TRUE(storage::settings_load(*options));
    storage::SavedQueueGroup group;
    group.site.server.protocol = core::kProtocolInsecureFtp;
    group.site.server.host = "127.0.0.1";
    group.site.server.port = 21;
    group.site.credentials.logon_type = core::LogonType::Anonymous;
    storage::SavedQueueEntry entry;
    entry.local_file = (settings.home.path() / "kept.txt").string();
    entry.remote_file = "kept.txt";
    entry.remote_path = *core::server_path_parse("/", core::ServerType::Unix);
    group.entries.push_back(entry);
    storage::LoginStore lock(options);
    ASSERT_TRUE(storage::queue_save(std::vector{group}, lock, *options));
  }
  // Each file of the settings folder with the time it was last written.
  const auto written = [&] {
    std::map<std::string, fs::file_time_type> files;
    for (const auto& entry : fs::directory_iterator(settings.dir.path())) {
      // The program's standard error also lands in this folder and is written anew in each run, so
      // it is left out. Otherwise no two runs could ever compare equal.
      if (entry.is_regular_file() && entry.path().filename() != "err") {
        files[entry.path().filename().string()] = entry.last_write_time();
      }
    }
    return files;
  };
  std::map<std::string, fs::file_time_type> before;
  // Runs 0 and 1 may write files and their backups. Run 2 is compared with the folder as run 1
  // left it, and run 3 with the folder after run 2.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Program program(settings.dir.path());
    const Window window = x11.find("Quillon", 20s);
    ASSERT_NE(window, 0u) << program.errors();
    std::this_thread::sleep_for(1500ms);  // settled into the pace of an idle window
    const auto pressed = std::chrono::steady_clock::now();
    x11.key(window, XK_q, ControlMask);
    ASSERT_EQ(program.wait_exit(10s), 0) << program.errors();
    // wait_exit looks every 20 ms, so the measured time can exceed the real one by about that
    // much, which is little against the limit of half a second.
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    std::printf("quit %d took %.3f s\n", run, took);
    if (run > 1) {
      EXPECT_LT(took, 0.5);
      EXPECT_EQ(written(), before) << "an idle quit wrote the settings folder again";
    }
    // Taken after the comparison. If this came first, the folder would be compared with itself and
    // the check could never fail.
    before = written();
    // The queue is read back from the disk after each quit. Exactly one group with one entry shows
    // that the item was neither lost nor added a second time, over four rounds of loading and
    // quitting.
    const auto groups = storage::queue_load().groups;
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].entries.size(), 1u);
    EXPECT_EQ(groups[0].entries[0].remote_file, "kept.txt");
    std::this_thread::sleep_for(300ms);  // the window is gone
  }
}

// Starts the program with three contents of the remembered geometry: a usable place, a place off
// the screen with too small a size, and text that isn't a place. The window must come up as
// expected, and after Ctrl+Q the file must hold the size the window really had.
TEST(RealWindow, TheNextRunOpensWhereTheLastOneClosed) {
  X11 x11;
  ASSERT_NE(x11.display(), nullptr) << "no X display: run this test under xvfb-run";
  Settings settings;
  settings.write({{core::OptionId::ConfirmExit, "0"}});
  struct Case {
    std::string saved;
    std::pair<int, int> size;
    // Empty where the program chooses the place itself; the test then checks just the size.
    std::optional<std::pair<int, int>> position;
  };
  const Case cases[] = {
      {"40 30 900 640 0\n", {900, 640}, std::pair<int, int>{40, 30}},
      // Smaller than the minimum, and off every screen: the minimum, placed anew.
      {"5000 4000 300 200 0\n", {640, 400}, std::nullopt},
      // Not a place at all: the default size.
      {"40 30 wide 640 0\n", {1100, 760}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    test::write_file(settings.dir / "window-geometry", c.saved);
    Program program(settings.dir.path());
    const Window window = x11.find("Quillon", 20s);
    ASSERT_NE(window, 0u) << program.errors();
    // The size is waited for and not read once, since the window can be found by its name before
    // its final size is in effect.
    EXPECT_TRUE(wait_for([&] { return x11.size(window) == c.size; }, 5s)) << x11.size(window).first;
    if (c.position) {
      EXPECT_TRUE(wait_for([&] { return x11.position(window) == *c.position; }, 5s))
          << x11.position(window).first << "," << x11.position(window).second;
    }
    x11.key(window, XK_q, ControlMask);
    EXPECT_EQ(program.wait_exit(10s), 0) << program.errors();
    const std::string kept = test::read_file(settings.dir / "window-geometry");
    // The size written is the one in use, not the one read. "5000 4000 300 200 0" therefore
    // becomes a line that ends in "640 400 0", and the default size takes the place of the
    // unreadable "wide".
    EXPECT_TRUE(
        kept.ends_with(std::to_string(c.size.first) + " " + std::to_string(c.size.second) + " 0\n"))
        << kept;
    std::this_thread::sleep_for(300ms);
  }
}

// A SIGTERM in the middle of a download ends the program as a confirmed quit does, within a
// few seconds: queue.xml then holds the interrupted download and not the one that finished in
// this run. The next run resumes it: "Name clash" preselects going on with the shorter local
// copy, so Enter keeps what came (the bytes changed here stay) and fetches only the rest.
TEST(RealWindow, ASigtermMidDownloadSavesTheQueueAndTheNextRunResumesIt) {
  X11 x11;
  ASSERT_NE(x11.display(), nullptr) << "no X display: run this test under xvfb-run";
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  // 8 << 20 is 8,388,608 bytes. At 1 MiB per second that leaves several seconds in which the
  // signal can arrive with the download neither just begun nor finished.
  const std::uint64_t size = std::uint64_t{8} << 20;
  // Random content has no repeating pattern, so a resumed part that landed at a wrong offset would
  // show when the two files are compared at the end.
  test::write_random_file(peer.root / "big.bin", size, 29);
  test::write_file(peer.root / "small.txt", "small\n");
  Settings settings;
  test::EnvGuard log("QUILLON_LOG", "debug");
  // 1 MiB/s: the big file takes eight seconds.
  settings.write({{core::OptionId::ConfirmExit, "0"},
                  {core::OptionId::EnableSpeedLimits, "1"},
                  {core::OptionId::SpeedlimitInbound, "1024"}});
  const fs::path local = settings.home.path();
  {
    auto options = core::options_store_new();
    ASSERT_TRUE(storage::settings_load(*options));
    // The plain server was accepted before: no "No encryption" question.
    auto trust = storage::trust_store_new(options);
    trust->add_insecure_host("127.0.0.1", peer.port(), true);
    ASSERT_TRUE(storage::trusted_certs_save(*trust));
    storage::SavedQueueGroup group;
    group.site.server.protocol = core::kProtocolInsecureFtp;
    group.site.server.host = "127.0.0.1";
    group.site.server.port = peer.port();
    group.site.credentials.logon_type = core::LogonType::Anonymous;
    const auto root = core::server_path_parse("/", core::ServerType::Unix);
    // The small file comes first and has a size of 6, the bytes of "small\n". One item can then
    // finish in the same run in which the big one is interrupted.
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::uint64_t>{"small.txt", 6}, {"big.bin", size}}) {
      storage::SavedQueueEntry entry;
      entry.local_file = (local / name).string();
      entry.remote_file = name;
      entry.remote_path = root;
      entry.size = bytes;
      group.entries.push_back(entry);
    }
    storage::LoginStore lock(options);
    ASSERT_TRUE(storage::queue_save(std::vector{group}, lock, *options));
  }
  // Reads the saved queue anew at each call and joins its groups into one list in file order. The
  // test can thus check what is on the disk between the runs and also while the program is
  // working.
  const auto queued_names = [] {
    std::vector<std::string> names;
    for (const auto& group : storage::queue_load().groups) {
      for (const auto& entry : group.entries) names.push_back(entry.remote_file);
    }
    return names;
  };
  ASSERT_EQ(queued_names(), (std::vector<std::string>{"small.txt", "big.bin"}));

  {
    Program program(settings.dir.path());
    const Window window = x11.find("Quillon", 20s);
    ASSERT_NE(window, 0u) << program.errors();
    std::this_thread::sleep_for(300ms);
    x11.key(window, XK_p, ControlMask);  // process the queue
    ASSERT_TRUE(wait_for(
        [&] {
          // The file doesn't exist until the download starts. The overload with an error code
          // reports that instead of throwing, and the condition just stays false until the next
          // look.
          std::error_code error;
          const auto part = fs::file_size(local / "big.bin", error);
          // The signal waits until the small file exists and at least 1 MiB of the big one has
          // come. That gives a finished item, a real partial file, and about seven MiB still to
          // fetch.
          return fs::exists(local / "small.txt") && !error && part >= (std::uint64_t{1} << 20);
        },
        30s))
        << program.errors();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(5s), 0) << program.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  }
  // The names on the disk show both halves of the result: the interrupted item was saved, and the
  // finished one was taken out.
  EXPECT_EQ(queued_names(), (std::vector<std::string>{"big.bin"}));
  const std::uint64_t kept = fs::file_size(local / "big.bin");
  ASSERT_GT(kept, 0u);
  // A file of full size would mean that the download had finished before the signal. Resuming
  // would then not be tested at all, so the test stops here.
  ASSERT_LT(kept, size);
  // Marks what came: a resumed download keeps it, a replaced one would not. The file's time is
  // put back, as the download left it: a partial file written over since is another file.
  {
    const auto left = fs::last_write_time(local / "big.bin");
    {
      // Opening for reading and writing keeps the content, where writing alone would empty the
      // file. The first four bytes are replaced and the length stays the same. The inner block
      // closes the stream before the old time is put back, as a later flush would set the time
      // anew.
      std::fstream part(local / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
      part.write("KEPT", 4);
    }
    fs::last_write_time(local / "big.bin", left);
  }

  // This save starts from a new store, so the speed limits of the first run are no longer switched
  // on in the file and the second run isn't held to them.
  settings.write({{core::OptionId::ConfirmExit, "0"}});
  Program program(settings.dir.path());
  const Window window = x11.find("Quillon", 20s);
  ASSERT_NE(window, 0u) << program.errors();
  std::this_thread::sleep_for(300ms);
  x11.key(window, XK_p, ControlMask);
  // The second program has emptied the error file on starting, so this text can't be left over
  // from the first run.
  ASSERT_TRUE(wait_for(
      [&] { return program.errors().find("Dialog opened: Name clash") != std::string::npos; }, 30s))
      << program.errors();
  // The log line can come before the dialog has been drawn and takes keys. The pause gives it a
  // few frames before Enter is sent.
  std::this_thread::sleep_for(300ms);
  x11.key(window, XK_Return, 0);  // the preselected answer
  ASSERT_TRUE(wait_for([&] { return fs::file_size(local / "big.bin") == size; }, 60s))
      << fs::file_size(local / "big.bin") << "\n"
      << program.errors();
  // The full size on the disk comes before the end of the item's bookkeeping. The test waits for
  // the saved queue to be empty too, so that the quit below doesn't interrupt a transfer.
  ASSERT_TRUE(wait_for([&] { return queued_names().empty(); }, 10s));
  std::string expected = test::read_file(peer.root / "big.bin");
  // The expected file is the server's with the four marked bytes in front. If the download had
  // started over, the server's own first bytes would be there instead.
  expected.replace(0, 4, "KEPT");
  // Compared with == inside EXPECT_TRUE so that a failure prints the short message and not two
  // strings of eight MiB each.
  EXPECT_TRUE(test::read_file(local / "big.bin") == expected) << "the download started over";
  x11.key(window, XK_q, ControlMask);
  EXPECT_EQ(program.wait_exit(10s), 0) << program.errors();
}

// Whether any pixel of the image has the colour.
bool shows_colour(const Image& image, Color want) {
  // Goes through the image row by row and ends at the first pixel within has_colour's tolerance.
  // An image without pixels runs through no row and gives false, so a screenshot that couldn't be
  // read fails the check.
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (has_colour(image, x, y, want)) return true;
    }
  }
  return false;
}

// A screenshot opened by `open`, named `name`.png in the build folder.
struct Shot {
  std::string name;
  std::function<void()> open;
};

// Opens each shot's window alone over the main window, draws a few frames and writes the
// screenshot; every one shows the accent colour of its default button.
void take_dialog_shots(WindowHost& host, AppState& app, const std::vector<Shot>& shots) {
  const FrameScene frame = [&](FrameContext& f) { gui_app_update(app, f); };
  for (const Shot& shot : shots) {
    // The dialogs form a list, and a window left over from the shot before would be drawn along
    // with the new one. The list is emptied before each shot and once more at the end, so what the
    // caller draws next isn't covered.
    app.dialogs.clear();
    shot.open();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(host.run_frame(frame));
    const fs::path file = fs::path(QUILLON_SHOTS) / (shot.name + ".png");
    ASSERT_TRUE(host.run_frame(frame, file));
    const Image image = load_png(file);
    // The width ties this helper to hosts opened 1100 wide, as its callers do; a test with another
    // size needs its own loop.
    ASSERT_EQ(image.width, 1100) << shot.name;
    EXPECT_TRUE(shows_colour(image, kDarkPalette.accent)) << shot.name;
  }
  app.dialogs.clear();
}

// One screenshot per dialog of the dialog kit, each over the main window in the dark theme:
// every one shows its accent-filled default button.
TEST(RealWindow, ScreenshotOfEachDialog) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  test::write_file(settings.home / "bundle.xml",
                   "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Servers/><Settings/>"
                   "<Filters/></Quillon>\n");
  fs::create_directories(settings.home / "projects");
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  // These values live outside the scene because the rows edit them by reference and the scene runs
  // again for each frame. Inside the lambda they would start afresh every time.
  std::string password = "hunter2";
  std::string user = "deploy";
  bool remember = true;
  std::string key_file = "~/.ssh/id_ed25519";
  std::int64_t low = 50000;
  std::int64_t high = 50100;
  // Draws the building blocks of the dialogs one below the other in a single scene. States that
  // real dialogs show one at a time, such as a row that is chosen, open or not available, can so
  // be seen in one picture.
  const auto kit = [&](Ui& ui) {
    ImGui::Dummy(ImVec2(0, 40));
    gui_prompt_heading(ui, "Quillon needs the password for this server.");
    gui_server_card(ui, "", "files.example.org:2222", "deploy");
    gui_text_row(ui, "User", user);
    gui_password_row(ui, "Password", password);
    gui_check_row(ui, "Remember until Quillon quits", remember);
    gui_hint_row(ui, "");
    gui_status_line(ui, "Connected and listed /srv/www", false, true);
    gui_labeled_row(ui, "Key file", key_file, {});
    netconf_port_range_fields(ui, low, high);
    const auto now = std::chrono::system_clock::now();
    // The two cards describe a real clash: the server's copy is larger, 15877 against 14321 bytes,
    // and 30 hours newer. The cards therefore have differences to show.
    gui_file_card_pair(ui, *app.services.options,
                       FileCard{"On this computer", false, "/home/demo/site/index.html", 14321,
                                now - std::chrono::hours(30), 300},
                       FileCard{"On the server", true, "/srv/www/index.html", 15877, now, 300});
    ui.space(8);
    const ThemePalette& p = ui.palette();
    gui_action_row(
        ui, ActionRow{true, true, true, "Replace", "Always", p.accent, p.text_muted, p.text});
    gui_action_row(ui, ActionRow{false, true, true, "Resume", "Carry on where it stopped", p.accent,
                                 p.text_muted, p.text});
    gui_action_row(ui, ActionRow{false, false, false, "Rename", "Not for this server", p.accent,
                                 p.text_muted, p.text});
    std::string name = "index (1).html";
    gui_new_name_field(ui, p.text_muted, name);
    std::int64_t action = 4;
    gui_file_exists_action_combo(ui, "fea", action);
    constexpr std::array<std::string_view, 2> kRow = {"Continue", "Cancel"};
    gui_dialog_buttons(ui, kRow, true);
  };
  // The lambdas capture the test's locals by reference and run later, inside take_dialog_shots.
  // That is sound because `app` and `settings` live until the end of the test.
  const std::vector<Shot> shots = {
      {"dialog-speed-limits", [&] { gui_open_speed_limits(*app.services.options, app.dialogs); }},
      {"dialog-export", [&] { gui_open_export_dialog(app.dialogs); }},
      {"dialog-network-assistant",
       [&] { gui_open_network_wizard(*app.services.options, app.dialogs); }},
      {"dialog-import", [&] { gui_import_file(app.dialogs, settings.home / "bundle.xml"); }},
      {"dialog-file-picker",
       [&] {
         gui_open_file_picker(app.dialogs,
                              FilePickerRequest{"Export to",
                                                FilePickerMode::Save,
                                                {{"XML files", {"xml"}}},
                                                std::nullopt,
                                                "quillon.xml"},
                              [](AppState&, std::optional<fs::path>) {});
       }},
      {"dialog-raw-listing",
       [&] {
         gui_push_dialog(app.dialogs, std::make_unique<RawListingDialog>(std::vector<std::string>{
                                          "drwxr-xr-x 2 www www 4096 Dec 17 10:02 assets",
                                          "-rw-r--r-- 1 www www 15877 Dec 17 10:05 index.html"}));
       }},
  };
  take_dialog_shots(*host, app, shots);
  // This scene takes the place of gui_app_update for the same window, so the last picture shows
  // the widgets alone, without the main window behind them.
  const FrameScene widgets = ui_scene(kit);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host->run_frame(widgets));
  const fs::path file = fs::path(QUILLON_SHOTS) / "dialog-widgets.png";
  ASSERT_TRUE(host->run_frame(widgets, file));
  EXPECT_TRUE(shows_colour(load_png(file), kDarkPalette.accent));
}

// The site manager over the main window with an FTP, an SFTP, an S3 and a browser sign-in
// site selected in turn: each shows its protocol's colour tile and the accent of "Connect".
TEST(RealWindow, ScreenshotsOfTheSiteManager) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
  AppState& app = *state;
  // Hides the outer Shot inside this test: here an entry describes a site to create, not a window
  // to open.
  struct Shot {
    std::string name;
    core::Protocol protocol;
    std::string host;
  };
  const std::vector<Shot> shots = {{"ftp", core::kProtocolFtp, "ftp.example.org"},
                                   {"sftp", core::kProtocolSftp, "files.example.org"},
                                   {"s3", core::kProtocolS3, "s3.amazonaws.com"},
                                   {"oauth", core::kProtocolDropbox, "api.dropboxapi.com"}};
  storage::SiteFolder work{"Work", true, {}};
  for (const Shot& shot : shots) {
    core::Site site = site_new_record("Company " + shot.name);
    site.server.protocol = shot.protocol;
    site.server.port = protocol_usual_port(shot.protocol);
    site.server.host = shot.host;
    site.credentials.logon_type = core::LogonType::Ask;
    site.credentials.password.clear();
    site.credentials.user = "deploy";
    site.colour = 3;
    work.children.push_back(storage::SiteNode{std::move(site)});
  }
  // The folder becomes the first top-level node of the own sites, as the settings folder of this
  // test starts without saved ones. The paths used below depend on that.
  app.documents.sites.own_sites.push_back(storage::SiteNode{std::move(work)});
  const FrameScene frame = [&](FrameContext& f) { gui_app_update(app, f); };
  for (std::size_t i = 0; i < shots.size(); ++i) {
    app.dialogs.clear();
    gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
    // The newest dialog is the last in the list. The cast gives null when that isn't the site
    // manager, and the assertion then stops the test before the pointer is used.
    auto* manager = dynamic_cast<SiteManagerDialog*>(app.dialogs.back().get());
    ASSERT_NE(manager, nullptr);
    // The path leads through the tree by index: 0 is the folder "Work" and i the site in it, so
    // {0, 2} selects "Company s3". It is set before the first frame, so the window never shows
    // another selection.
    manager->model().selection = SiteSelection::entry(SiteTreeId::Own, {0, i});
    for (int f = 0; f < 4; ++f) ASSERT_TRUE(host->run_frame(frame));
    const fs::path file = fs::path(QUILLON_SHOTS) / ("site-manager-" + shots[i].name + ".png");
    ASSERT_TRUE(host->run_frame(frame, file));
    const Image image = load_png(file);
    ASSERT_EQ(image.width, 1280) << shots[i].name;
    EXPECT_TRUE(shows_colour(image, kDarkPalette.accent)) << shots[i].name;
    // The header's tile: the protocol colour at 20 % of its channels.
    const Color c = site_protocol_colour(shots[i].protocol, true);
    // Rounds a fifth of a channel to the nearest whole number: 200 becomes 40 and 128 becomes 26.
    // A difference of one step in the program's own blending still falls within has_colour's
    // tolerance.
    const auto fifth = [](std::uint8_t v) {
      return static_cast<std::uint8_t>(std::lround(v * 0.2));
    };
    EXPECT_TRUE(shows_colour(image, Color{fifth(c.r), fifth(c.g), fifth(c.b), 255}))
        << shots[i].name;
  }
}

// The site manager on small screens, with an SFTP site that signs in with a key file: the whole
// "Browse…" button beside the key file's field lies inside the window.
TEST(RealWindow, TheSiteManagerOnSmallScreens) {
  for (const auto& [width, height] : {std::pair{1024, 640}, std::pair{800, 600}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    Settings settings;
    settings.write({{core::OptionId::Theme, "dark"}});
    std::unique_ptr<WindowHost> host;
    std::unique_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(open_window(width, height, host, state));
    AppState& app = *state;
    core::Site site = site_new_record("Deploy box");
    site.server.protocol = core::kProtocolSftp;
    site.server.port = 22;
    site.server.host = "files.example.org";
    site.credentials.user = "deploy";
    site.credentials.logon_type = core::LogonType::KeyFile;
    site.credentials.key_file = "/home/deploy/.ssh/id_ed25519";
    // Here the site itself is the first top-level node, so its path is {0}, with no folder index
    // in front as in the test above.
    app.documents.sites.own_sites.push_back(storage::SiteNode{std::move(site)});
    gui_open_site_manager(app.documents, *app.services.options, app.dialogs, std::nullopt);
    auto* manager = dynamic_cast<SiteManagerDialog*>(app.dialogs.back().get());
    ASSERT_NE(manager, nullptr);
    manager->model().selection = SiteSelection::entry(SiteTreeId::Own, {0});
    WidgetProbe probe;
    const FrameScene frame = [&](FrameContext& f) {
      // The records are cleared at the start of each frame, so after the last one they describe
      // exactly the frame in the screenshot. Pointers from find() refer into the probe and are
      // good only until the next frame.
      probe.clear();
      f.probe = &probe;
      gui_app_update(app, f);
    };
    for (int f = 0; f < 4; ++f) ASSERT_TRUE(host->run_frame(frame));
    const fs::path file = fs::path(QUILLON_SHOTS) / ("site-manager-key-file-" + size + ".png");
    ASSERT_TRUE(host->run_frame(frame, file));
    const WidgetRecord* window = probe.find("Sites", WidgetRole::Window);
    const WidgetRecord* browse = probe.find("Browse\xE2\x80\xA6", WidgetRole::Button);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(browse, nullptr);
    // The button must end at least 4 units before the window's right edge. If it merely touched
    // the edge, its border could already be cut.
    EXPECT_LE(browse->rect.max.x, window->rect.max.x - 4) << "\"Browse\" is cut at the edge";
    EXPECT_GE(browse->rect.max.x - browse->rect.min.x, ImGui::CalcTextSize("Browse\xE2\x80\xA6").x)
        << "\"Browse\" is narrower than its text";
    // Its top and bottom bands show the same fill: nothing clips its lower half.
    const Image image = load_png(file);
    // Takes the button's middle column, 3 rows below its upper edge and 4 above its lower one. A
    // button from row 60 to row 88 is read at rows 63 and 84, above and below the text, where an
    // unclipped button has one fill.
    const int x = static_cast<int>((browse->rect.min.x + browse->rect.max.x) / 2);
    const Pixel top = image.at(x, static_cast<int>(browse->rect.min.y) + 3);
    const Pixel bottom = image.at(x, static_cast<int>(browse->rect.max.y) - 4);
    EXPECT_TRUE(std::abs(top.r - bottom.r) <= 2 && std::abs(top.g - bottom.g) <= 2 &&
                std::abs(top.b - bottom.b) <= 2)
        << "\"Browse\" is cut: its top is " << top.r << "," << top.g << "," << top.b
        << " and its bottom " << bottom.r << "," << bottom.g << "," << bottom.b;
  }
}

// One screenshot per prompt window over the main window in the dark theme, each with sample
// questions: every one shows its accent-filled default button.
TEST(RealWindow, ScreenshotOfEachPromptWindow) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  const PromptReplyRoute nobody{0, 1};  // no session: answers go nowhere

  engine::HostKeyPrompt key;
  key.host = "files.example.org";
  key.port = 22;
  key.key_type = "ssh-ed25519 256";
  key.sha256_fingerprint = "SHA256:q5Zb0N1c3u1k0kq8yPaTf3mXr5U1y7xQ2oN0o9bZ1hA";
  key.md5_fingerprint = "MD5:3f:a2:19:7c:55:08:e1:4d:90:b6:2a:cc:71:e3:0f:5b";
  // The copy keeps host and fingerprints and differs in one flag. The two screenshots thus show
  // the same key, once as unknown and once as changed.
  engine::HostKeyPrompt changed = key;
  changed.changed = true;

  engine::TlsDetails tls;
  tls.host = "ftp.example.net";
  tls.port = 21;
  tls.protocol = "TLS 1.3";
  tls.key_exchange = "X25519";
  tls.cipher = "TLS13_AES_256_GCM_SHA384";
  tls.mac = "AEAD";
  tls.name_mismatch = true;
  // Builds a chain of two. The first certificate belongs to the server and was issued by "Example
  // Root CA"; the second is that root, whose subject equals its issuer, and is therefore marked as
  // self-signed.
  for (int i = 0; i < 2; ++i) {
    engine::CertificateInfo cert;
    cert.subject = {{"CN", i == 0 ? "www.example.net" : "Example Root CA"}, {"O", "Example"}};
    cert.issuer = {{"CN", "Example Root CA"}, {"O", "Example"}};
    if (i == 0) cert.other_names = {"www.example.net", "example.net"};
    cert.serial = "3a:91:0f:22";
    cert.signature_algorithm = "sha256WithRSAEncryption";
    cert.key_algorithm = "rsaEncryption";
    cert.key_bits = 2048;
    cert.sha1 = "8F:43:28:8A:D2:72:F3:10:3B:6F:B1:42:84:85:EA:30:14:C0:BC:FE";
    cert.sha256 =
        "A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:"
        "4B:5C:6D:7E:8F:90";
    // The dates are counted from the time of the run: valid since 30 days ago and for 365 days in
    // all, so 335 remain. With fixed dates the sample would some day turn into an expired
    // certificate and the picture would change.
    cert.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::hours(24 * 30);
    cert.not_after = *cert.not_before + std::chrono::hours(24 * 365);
    cert.self_signed = i == 1;
    tls.certificates.push_back(cert);
  }

  engine::FileExistsPrompt clash;
  clash.download = true;
  clash.can_resume = true;
  clash.local_path = "/home/demo/site/index.html";
  clash.local_size = 14321;
  clash.local_time = std::chrono::system_clock::now() - std::chrono::hours(30);
  clash.remote_dir = *core::server_path_parse("/srv/www", core::ServerType::Unix);
  clash.remote_name = "index.html";
  clash.remote_size = 15877;
  clash.remote_time = std::chrono::system_clock::now();

  engine::PasswordPrompt sign_in;
  sign_in.host = "dav.example.org";
  sign_in.user = "deploy";
  sign_in.message = "The server asks for the password of this account.";

  core::Site site;
  site.name = "Build server";
  site.server.host = "build.example.org";
  site.credentials.user = "deploy";

  // Most entries hand over an engine prompt, so the program's own dispatch picks the window by the
  // prompt's type. The others open their window directly, as those don't start from a question of
  // the engine.
  const std::vector<Shot> shots = {
      {"prompt-host-key-unknown",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                key);
       }},
      {"prompt-host-key-changed",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                changed);
       }},
      {"prompt-certificate",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                engine::CertificatePrompt{tls});
       }},
      {"prompt-connection-security",
       [&] { gui_open_certificate_prompt(app.dialogs, std::nullopt, tls); }},
      {"prompt-tls-ciphers", [&] { gui_open_tls_ciphers_dialog(app.dialogs); }},
      {"prompt-no-encryption",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                engine::InsecureConnectionPrompt{21, "ftp.example.net", 0});
       }},
      {"prompt-data-channel-unprotected",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                engine::SessionResumptionPrompt{21, "ftp.example.net"});
       }},
      {"prompt-tab-reuse",
       [&] { gui_open_tab_reuse_prompt(app.workspace, app.dialogs, site, std::nullopt); }},
      {"prompt-name-clash",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                clash);
       }},
      {"prompt-conflict-rules",
       [&] { gui_open_file_exists_dialog(app.workspace.queue, app.dialogs, {}); }},
      {"prompt-keep-passwords",
       [&] { gui_push_dialog(app.dialogs, std::make_unique<LockSetupWindow>(2)); }},
      {"prompt-unlock-passwords",
       [&] {
         gui_open_password_unlock_for_connect(app.dialogs, 0, site, std::nullopt,
                                              gui_connect_later());
       }},
      {"prompt-sign-in",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, nobody,
                                sign_in);
       }},
  };
  take_dialog_shots(*host, app, shots);
}

}  // namespace
}  // namespace quillon::gui

namespace quillon::gui {
namespace {

// A window's screenshot: opened by `open`, named `name`.png in the build folder; `accent` when
// it shows an accent-filled button.
struct WindowShot {
  std::string name;
  std::function<void()> open;
  // True by default, so an entry can leave it out. Windows with no accent-filled button set it to
  // false, and take_window_shots then checks the text colour alone.
  bool accent = true;
};

// Opens each shot's window alone over the main window (1100 points wide), draws a few frames
// and writes the screenshot, which shows the theme's text colour and, where asked, its accent.
void take_window_shots(WindowHost& host, AppState& app, const std::vector<WindowShot>& shots) {
  const FrameScene frame = [&](FrameContext& f) { gui_app_update(app, f); };
  for (const auto& shot : shots) {
    app.dialogs.clear();
    shot.open();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(host.run_frame(frame));
    // A window that closed itself during the four frames would leave a picture of the bare main
    // window, whose text colour would still pass. This makes sure that a dialog is really in the
    // shot.
    ASSERT_FALSE(app.dialogs.empty()) << shot.name;
    const fs::path file = fs::path(QUILLON_SHOTS) / (shot.name + ".png");
    ASSERT_TRUE(host.run_frame(frame, file));
    const Image image = load_png(file);
    ASSERT_EQ(image.width, 1100) << shot.name;
    EXPECT_TRUE(shows_colour(image, kDarkPalette.text)) << shot.name;
    if (shot.accent) {
      EXPECT_TRUE(shows_colour(image, kDarkPalette.accent)) << shot.name;
    }
  }
  app.dialogs.clear();
}

// One screenshot per secondary window over the main window in the dark theme, with sample
// content: each shows the window's text and, where it has one, its accent-filled button.
TEST(RealWindow, ScreenshotOfEachSecondaryWindow) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}, {core::OptionId::DefaultEditor, "gedit"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  // Unlike the route to nobody in the test above, this one carries the id of the active tab's real
  // handle, so the question belongs to a tab that exists.
  const PromptReplyRoute tab_route{app.active().handle.id(), 1};
  // Opens the wizard and sets its page and answers directly, so a late page can be shown without
  // going through the ones before it or running the connection test. The same sample values are
  // set for every page, and a page shows those it needs.
  const auto wizard_at = [&](std::size_t page, bool passive, NetconfTestStatus status) {
    gui_open_network_wizard(*app.services.options, app.dialogs);
    auto* wizard = top_dialog_as<NetworkWizardDialog>(app.dialogs);
    wizard->state().page = page;
    wizard->state().passive = passive;
    wizard->state().status = status;
    wizard->state().limit_ports = true;
    wizard->state().ports_low = 50000;
    wizard->state().ports_high = 50100;
    wizard->state().external_ip_mode = 1;
    wizard->state().external_ip = "203.0.113.7";
  };
  const auto edits = [&] {
    queue::EditEntry remote;
    remote.id = 1;
    remote.local_path = "/tmp/quillon-edit-3f9c/index.html";
    remote.remote = queue::EditRemote{"", core::Server{},
                                      *core::server_path_parse("/srv/www", core::ServerType::Unix),
                                      "index.html"};
    queue::EditEntry local;
    local.id = 2;
    local.local_path = "/home/demo/notes/todo.md";
    local.state = queue::kEditStateSending;
    // Replaces the list of edited files with two made-up entries, one that belongs to a file on
    // the server and one that is just local and being sent. The two kinds of row can then be
    // compared in one picture.
    app.workspace.edits.entries = {remote, local};
    app.dialogs.push_back(std::make_unique<EditedFilesDialog>());
    dynamic_cast<EditedFilesDialog*>(app.dialogs.back().get())->selected() = 1;
  };
  engine::QuestionsPrompt questions;
  questions.instruction = "Two-step sign-in for deploy@files.example.org";
  questions.questions = {{"Password: ", false}, {"Verification code: ", true}};
  const std::vector<WindowShot> shots = {
      {"secondary-network-assistant-channel", [&] { wizard_at(1, false, {}); }, true},
      {"secondary-network-assistant-ports", [&] { wizard_at(3, false, {}); }, true},
      {"secondary-network-assistant-address", [&] { wizard_at(4, false, {}); }, true},
      {"secondary-network-assistant-test",
       [&] { wizard_at(5, true, NetconfTestStatus::NoListing); }, true},
      {"secondary-network-assistant-done", [&] { wizard_at(6, true, NetconfTestStatus::Passed); },
       true},
      {"secondary-server-command",
       [&] {
         app.dialogs.push_back(std::make_unique<CustomCommandDialog>());
         dynamic_cast<CustomCommandDialog*>(app.dialogs.back().get())->command() = "SITE HELP";
       },
       true},
      {"secondary-edited-files", edits, false},
      {"secondary-edited-files-empty",
       [&] {
         // The shots run in the order of the list, and the one before has filled these entries.
         // They are emptied here so that this picture shows the window with nothing to list.
         app.workspace.edits.entries.clear();
         app.dialogs.push_back(std::make_unique<EditedFilesDialog>());
       },
       false},
      {"secondary-open-with",
       [&] {
         gui_open_open_with(app.dialogs, *app.services.options, {"report.PDF", "summary.pdf"}, {});
       },
       true},
      {"secondary-countdown",
       [&] {
         gui_open_queue_countdown(app.dialogs, platform::PowerAction::ShutDown, steady_now, {});
       },
       true},
      {"secondary-interactive-sign-in",
       [&] {
         gui_show_engine_prompt(app.services, app.sessions, app.workspace, app.dialogs, tab_route,
                                questions);
       },
       true},
      {"secondary-erase-history",
       [&] {
         gui_open_clear_private_data(app.dialogs);
         top_dialog_as<ClearPrivateDataDialog>(app.dialogs)->ticked()[0] = true;
       },
       true},
  };
  // The entries stay correct only while the locals captured by the lambdas exist, so the shots are
  // taken here and not kept for later. A fatal failure in the helper ends this test too.
  ASSERT_NO_FATAL_FAILURE(take_window_shots(*host, app, shots));
  app.workspace.edits.entries.clear();
}

// One screenshot per window of the rule, place, column, rights and raw-listing set, over the
// main window in the dark theme with sample content.
TEST(RealWindow, ScreenshotOfRulesPlacesColumnsRightsAndRawListing) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  storage::FilterData& filters = app.documents.filters;
  storage::Filter big;
  big.name = "Big archives";
  big.match_type = storage::MatchType::All;
  storage::FilterCondition ends;
  ends.kind = storage::FilterKind::Filename;
  ends.condition = 3;
  ends.value = ".zip";
  storage::FilterCondition size;
  size.kind = storage::FilterKind::Filesize;
  // Kept as text, the way a user types it: 1048576 bytes is 1024 * 1024, one MiB.
  size.value = "1048576";
  storage::FilterCondition perm;
  perm.kind = storage::FilterKind::Permission;
  perm.value = "2";
  big.conditions = {ends, size, perm};
  filters.filters.push_back(big);
  // The new rule is appended first and the data normalised after it. The next line switches on the
  // last entry of the current set, which belongs to the new rule only if the sets have been
  // brought to the length of the rule list.
  storage::filter_data_normalize(filters);
  filters.sets[filters.current_set].local.back() = true;
  const auto folder = *core::server_path_parse("/srv/www", core::ServerType::Unix);
  const std::vector<WindowShot> shots = {
      {"dialog-access-rights",
       [&] {
         // The modes are octal: 0644, 0600 and 0755. Since they differ between the three items,
         // the window has to show rights that aren't the same for the whole selection.
         auto model = access_rights_model_new(
             folder, {{"index.html", false, 0644}, {"app.js", false, 0600}, {"img", true, 0755}});
         model.recursive = true;
         app.dialogs.push_back(std::make_unique<AccessRightsDialog>(std::move(model)));
       }},
      {"dialog-columns",
       [&] {
         gui_open_column_setup(*app.services.options, app.dialogs, FileSide::Remote);
         top_dialog_as<ColumnSetupDialog>(app.dialogs)->model().selected = 2;
       }},
      {"dialog-places",
       [&] {
         PlacesModel model;
         core::Bookmark docs;
         docs.name = "Docs";
         docs.local_dir = "/home/demo/docs";
         docs.remote_dir = *core::server_path_parse("/srv/docs", core::ServerType::Unix);
         docs.sync_browsing = true;
         core::Bookmark media;
         media.name = "Media";
         media.local_dir = "/home/demo/media";
         model.global = {docs, media};
         model.site = PlacesSitePart{"0/My Sites/Build", core::ServerType::Unix, {}};
         model.selection = {PlaceListKind::Global, 0};
         app.dialogs.push_back(std::make_unique<PlacesDialog>(std::move(model)));
       }},
      {"dialog-rules",
       [&] {
         app.dialogs.push_back(std::make_unique<FilterRulesDialog>(filters));
         // The rule added above is the last one, so size() - 1 selects it; the list can't be empty
         // here, as that rule is in it.
         top_dialog_as<FilterRulesDialog>(app.dialogs)->select(filters.filters.size() - 1);
       }},
      {"dialog-filter-sets", [&] { gui_open_filters_dialog(app.documents.filters, app.dialogs); },
       false},
      {"dialog-raw-listing",
       [&] {
         app.dialogs.push_back(std::make_unique<RawListingDialog>(std::vector<std::string>{
             "drwxr-xr-x    2 1000     1000         4096 Dec 17 09:12 img",
             "-rw-r--r--    1 1000     1000        10240 Dec 17 09:10 index.html",
             "-rw-------    1 1000     1000          512 Dec 16 18:44 app.js"}));
       },
       false},
  };
  ASSERT_NO_FATAL_FAILURE(take_window_shots(*host, app, shots));
}

// The small windows of the main window, each opened by its window command over the main
// window in the dark theme.
TEST(RealWindow, ScreenshotOfEachSmallWindow) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  // The windows are opened through the same command execution that the main window uses, which
  // also covers the way from a command to its window. Afterwards the shots reach into the opened
  // dialog to fill in sample values.
  const auto run = [&](AppCommandKind kind) { gui_execute_command(app, AppCommand::plain(kind)); };
  storage::Filter logs;
  logs.name = "Log files";
  app.documents.filters.filters.push_back(logs);
  storage::filter_data_normalize(app.documents.filters);
  take_dialog_shots(*host, app,
                    {{"small-copy-by-path",
                      [&] {
                        run(AppCommandKind::ManualTransfer);
                        auto& model = top_dialog_as<CopyByPathDialog>(app.dialogs)->model();
                        model.form.remote_dir = "/var/www";
                        model.form.remote_name = "index.html";
                        model.form.local_path = "/home/demo/site/index.html";
                        // An error text set by hand makes the picture include the error line,
                        // without any copy being tried.
                        model.error = "Choose a server.";
                      }},
                     {"small-about", [&] { run(AppCommandKind::About); }},
                     {"small-rule-toggles", [&] { run(AppCommandKind::Filters); }},
                     {"small-pin-a-place", [&] {
                        run(AppCommandKind::AddBookmark);
                        top_dialog_as<PinPlaceDialog>(app.dialogs)->model().place.name =
                            "Website assets";
                      }}});
}

// Both folder trees beside filled lists, the tree to the left of each list: the local tree
// with the current folder revealed under the home folder, the remote tree with the way down
// to the server's current folder and its listed subfolders.
TEST(RealWindow, ScreenshotOfBothFolderTrees) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"},
                  {core::OptionId::ShowTreeLocal, "1"},
                  {core::OptionId::ShowTreeRemote, "1"},
                  {core::OptionId::FilePaneLayout, "1"}});
  const fs::path work = settings.home.path() / "Projects" / "website";
  for (const char* name : {"assets/images", "drafts", "src/components", "src/pages"}) {
    fs::create_directories(work / name);
  }
  fs::create_directories(settings.home.path() / "Documents");
  fs::create_directories(settings.home.path() / "Music");
  for (const char* name : {"README.md", "index.html", "package.json", "style.css"}) {
    test::write_file(work / name, std::string(1200, 'x'));
  }
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
  AppState& app = *state;
  ConnectionTab& tab = show_local_and_sftp(app, work);
  const auto at = [](const char* text) {
    return *core::server_path_parse(text, core::ServerType::Unix);
  };
  // Builds a listing, files it in the tab's cache under its own path and returns it. The remote
  // tree can then show subfolders without a server. A file's size depends on its name, for example
  // 4096 + 10 * 977 = 13866 for index.html, so the rows differ.
  const auto listed = [&](const char* folder, std::vector<std::pair<std::string, bool>> names) {
    engine::DirListing listing;
    listing.path = at(folder);
    for (auto& [name, is_dir] : names) {
      engine::DirEntry e;
      e.name = name;
      e.is_dir = is_dir;
      if (!is_dir) e.size = 4096 + name.size() * 977;
      listing.entries.push_back(std::move(e));
    }
    tab.listing_cache.insert_or_assign(listing.path, listing);
    return listing;
  };
  // Here just the entry in the cache matters: it lets the tree show "backups", "www" and "logs"
  // below /srv. The listing of the current folder, further down, is also given to the pane itself.
  listed("/srv", {{"backups", true}, {"www", true}, {"logs", true}});
  tab.remote_path = at("/srv/www/site");
  tab.remote_listing = listed("/srv/www/site", {{"css", true},
                                                {"img", true},
                                                {"js", true},
                                                {"index.html", false},
                                                {"about.html", false},
                                                {"robots.txt", false}});
  // The listing was put in behind the program's back. The raised number marks it as new, so
  // anything that remembers the number it last worked from can notice the change.
  ++tab.remote_generation;
  WidgetProbe probe;
  const FrameScene frame = [&](FrameContext& f) {
    f.probe = &probe;
    gui_app_update(app, f);
  };
  // The local folders are read off the window thread: frames until the revealed rows show.
  const auto shows = [&](std::string_view label) {
    return probe.find(label, WidgetRole::NavItem) != nullptr;
  };
  // Up to 200 frames with 10 ms pauses give the reading at least two seconds. The loop ends as
  // soon as the rows appear, and the assertion below turns a wait in vain into a clear failure.
  for (int i = 0; i < 200 && !(shows("website") && shows("Documents") && shows("Projects")); ++i) {
    ASSERT_TRUE(host->run_frame(frame));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shows("website"));
  // Expanding the current folders comes after the first wait, when the way down to them has been
  // revealed. The local subfolders then have to be read as well, so a second wait for "src"
  // follows; the remote ones are already in the cache.
  tab_trees(pane_parts(window_parts(app)), tab).local.expanded.insert(work);
  tab_trees(pane_parts(window_parts(app)), tab).remote.expanded.insert(at("/srv/www/site"));
  for (int i = 0; i < 200 && !shows("src"); ++i) {
    ASSERT_TRUE(host->run_frame(frame));
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->run_frame(frame));
  const fs::path file = fs::path(QUILLON_SHOTS) / "folder-trees.png";
  ASSERT_TRUE(host->run_frame(frame, file));
  for (const char* label : {"website", "assets", "drafts", "src", "Documents", "srv", "www", "site",
                            "backups", "css", "img"}) {
    EXPECT_TRUE(shows(label)) << label;
  }
  EXPECT_TRUE(probe.find("website", WidgetRole::NavItem)->selected);
  EXPECT_TRUE(probe.find("site", WidgetRole::NavItem)->selected);
  // Each tree lies left of its list.
  for (const char* side : {"local", "remote"}) {
    const WidgetRecord* tree = probe.find(std::string(side) + "_tree", WidgetRole::Panel);
    const WidgetRecord* list = probe.find(std::string(side) + "_list", WidgetRole::Panel);
    ASSERT_NE(tree, nullptr) << side;
    ASSERT_NE(list, nullptr) << side;
    EXPECT_LT(tree->rect.max.x, list->rect.min.x) << side;
    // Being left of the list isn't enough, as a tree in the row above could be that too. The tree
    // must also begin above the list's lower edge.
    EXPECT_LT(tree->rect.min.y, list->rect.max.y) << side;
  }
  EXPECT_TRUE(shows_colour(load_png(file), kDarkPalette.accent));
}

// Names in Chinese, Japanese, Korean, Greek and Cyrillic in the local pane: every character is
// drawn from a face that has it, none as the replacement mark.
TEST(RealWindow, ScreenshotOfNamesInOtherScripts) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  const fs::path work = settings.home.path() / "Documents";
  const std::vector<std::string> names = {
      "\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A.pdf",  // 年度报告
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\xA1\xE3\x83\xA2.txt",  // 日本語のメモ
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x84\x9C.docx",    // 한국어 문서
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",  // Ελληνικά
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9.txt",          // Русский
  };
  for (const std::string& name : names) test::write_file(work / name, std::string(2048, 'x'));
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1280, 820, host, state));
  AppState& app = *state;
  app.active().local_dir = work.string();
  gui_reload_local_folder(app.services, app.workspace, 0);
  WidgetProbe probe;
  const FrameScene frame = [&](FrameContext& f) {
    f.probe = &probe;
    gui_app_update(app, f);
  };
  // The folder is read off the window thread; the fonts follow a frame later.
  for (int i = 0; i < 200 && probe.find(names[0]) == nullptr; ++i) {
    ASSERT_TRUE(host->run_frame(frame));
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->run_frame(frame));
  const fs::path file = fs::path(QUILLON_SHOTS) / "names-in-other-scripts.png";
  ASSERT_TRUE(host->run_frame(frame, file));
  for (const std::string& name : names) {
    EXPECT_NE(probe.find(name), nullptr) << name;
    // Every character of the name has a glyph of its own.
    for (std::size_t i = 0; i < name.size();) {
      // Decodes one UTF-8 character by its first byte: from 0xE0 three bytes, from 0xC0 two,
      // otherwise one. E5 B9 B4 gives 0x5000 | 0xE40 | 0x34 = U+5E74, and CE 95 gives 0x380 | 0x15
      // = U+0395. The names above have no four-byte characters, so that form isn't handled.
      unsigned c = static_cast<unsigned char>(name[i]);
      std::size_t length = 1;
      if (c >= 0xE0) {
        c = ((c & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
        length = 3;
      } else if (c >= 0xC0) {
        c = ((c & 0x1F) << 6) | (name[i + 1] & 0x3F);
        length = 2;
      }
      // The lookup without fallback returns null for a missing character. The usual lookup would
      // return the replacement glyph instead, and the check could then never fail.
      EXPECT_NE(detail::font(TextStyle::Body)->FindGlyphNoFallback(static_cast<ImWchar>(c)),
                nullptr)
          << name << " U+" << std::hex << c;
      i += length;
    }
  }
}

// The panes at 1024 and at 1920 pixels: the Name column takes the room the other columns leave,
// so a wide window has no empty band beside the columns and a narrow one keeps Size, Type and
// Modified in view.
TEST(RealWindow, ScreenshotsOfThePanesAt1024And1920) {
  for (const auto& [width, height] : {std::pair{1024, 768}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(width);
    Settings settings;
    settings.write({{core::OptionId::Theme, "dark"}});
    const fs::path work = settings.home.path() / "Projects";
    for (const char* name : {"a-rather-long-report-name-for-the-quarter.pdf", "notes.txt"}) {
      test::write_file(work / name, std::string(5000, 'x'));
    }
    std::unique_ptr<WindowHost> host;
    std::unique_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(open_window(width, height, host, state));
    AppState& app = *state;
    ConnectionTab& tab = show_local_and_sftp(app, work);
    engine::DirListing listing;
    listing.path = *core::server_path_parse("/srv", core::ServerType::Unix);
    // One name far longer than its column can show, with letters of other scripts in it.
    const std::string too_long =
        "quarterly-figures-\u5831\u544a\u66f8-with-a-name-far-too-long-for-any-column-to-show-"
        "r\u00e9sum\u00e9-2026-final.xlsx";
    for (const char* name :
         {"backups", "releases-2026-with-a-long-name.tar.gz", "www", too_long.c_str()}) {
      engine::DirEntry e;
      e.name = name;
      // In this sample a name without a dot is a folder, so "backups" and "www" become folders and
      // the two archive and sheet names become files.
      e.is_dir = std::string_view(name).find('.') == std::string_view::npos;
      e.size = 4096;
      e.permissions = "rwxr-xr-x";
      e.owner = "www-data www-data";
      listing.entries.push_back(std::move(e));
    }
    tab.remote_path = listing.path;
    tab.listing_cache.insert_or_assign(listing.path, listing);
    tab.remote_listing = listing;
    // As with the trees, the listing is set directly on the tab, and the raised number tells that
    // it is a new one.
    ++tab.remote_generation;
    WidgetProbe probe;
    const FrameScene frame = [&](FrameContext& f) {
      f.probe = &probe;
      gui_app_update(app, f);
    };
    for (int i = 0; i < 200 && probe.find("notes.txt") == nullptr; ++i) {
      ASSERT_TRUE(host->run_frame(frame));
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->run_frame(frame));
    const fs::path file = fs::path(QUILLON_SHOTS) / ("panes-" + std::to_string(width) + ".png");
    ASSERT_TRUE(host->run_frame(frame, file));
    for (const char* side : {"local", "remote"}) {
      SCOPED_TRACE(side);
      const WidgetRecord* list = probe.find(std::string(side) + "_list", WidgetRole::Panel);
      ASSERT_NE(list, nullptr);
      // The headers of the list, left to right.
      std::vector<const WidgetRecord*> headers;
      for (const WidgetRecord& r : probe.records()) {
        // A header is recognised by its place: a button whose upper left corner lies in the list
        // and less than 30 below its top. Buttons further down are left out. The records are taken
        // in the order the headers were drawn, which the checks of the first and last one rely on.
        if (r.role == WidgetRole::Button && list->rect.contains(r.rect.min) &&
            r.rect.min.y < list->rect.min.y + 30) {
          headers.push_back(&r);
        }
      }
      ASSERT_GE(headers.size(), 4u);
      EXPECT_EQ(headers.front()->label, "Name");
      for (const WidgetRecord* h : headers) {
        if (h->label == "Size" || h->label == "Type" || h->label == "Modified") {
          // One unit of tolerance allows for column edges that aren't on whole pixels.
          EXPECT_LE(h->rect.max.x, list->rect.max.x + 1) << h->label << " is cut off";
        }
      }
      if (width == 1920) {
        // No empty band: the last column ends within a scroll bar of the list's edge.
        EXPECT_GE(headers.back()->rect.max.x, list->rect.max.x - 24) << headers.back()->label;
      }
    }
    // The long name is cut at a whole letter with an ellipsis, inside the remote list.
    const WidgetRecord* remote_list = probe.find("remote_list", WidgetRole::Panel);
    ASSERT_NE(remote_list, nullptr);
    bool cut_shown = false;
    for (const WidgetRecord& r : probe.records()) {
      if (r.role != WidgetRole::Label || !remote_list->rect.contains(r.rect.min) ||
          !r.label.ends_with("\u2026")) {
        continue;
      }
      // The ellipsis takes three bytes in UTF-8, so these are removed and the rest must be the
      // beginning of the full name. "quarterly-fig" followed by the ellipsis passes, while another
      // cut name in the list doesn't count as the long one.
      if (too_long.starts_with(r.label.substr(0, r.label.size() - 3))) cut_shown = true;
      EXPECT_LE(r.rect.max.x, remote_list->rect.max.x + 1) << r.label;
    }
    EXPECT_TRUE(cut_shown) << "the long name is not cut with an ellipsis";
  }
}

// The search window with sample matches: the table of the server's side with a selected row,
// the table of this computer's side, and the comparison of both with its coloured lines.
TEST(RealWindow, ScreenshotOfTheSearchWindow) {
  Settings settings;
  settings.write({{core::OptionId::Theme, "dark"}});
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<AppState> state;
  ASSERT_NO_FATAL_FAILURE(open_window(1100, 760, host, state));
  AppState& app = *state;
  const auto open = [&](SearchMode mode) {
    // All three pictures start from the same command; the mode is set on the model afterwards.
    // Folders, rows and selection are filled in by hand, so no search runs.
    gui_execute_command(app, AppCommand::plain(AppCommandKind::SearchRemote));
    SearchModel& model = top_dialog_as<SearchDialog>(app.dialogs)->model();
    model.mode = mode;
    model.server_folder_text = "/srv/www";
    model.local_folder_text = "/home/demo/site";
    model.filter.conditions[0].value = "index";
    // The condition's value was set as text, so it is parsed again to keep what is derived from
    // the text in step with it.
    storage::filter_condition_parse_value(model.filter.conditions[0]);
    model.server_base = *core::server_path_parse("/srv/www", core::ServerType::Unix);
    model.local_base = "/home/demo/site";
    // A fixed time, 3 November 2026 at 9:00, keeps the dates in the pictures the same from one run
    // to the next.
    const core::FileTime when = core::FileTime(
        std::chrono::sys_days(std::chrono::year{2026} / 11 / 3) + std::chrono::hours(9));
    const auto row = [&](std::string folder, std::string name, std::uint64_t size, bool server,
                         int minutes) {
      SearchRow r;
      r.name = std::move(name);
      r.size = size;
      r.modified = when + std::chrono::minutes(minutes);
      r.permissions = "-rw-r--r--";
      // A row belongs to one side: the flag decides which of the two folder fields is filled, and
      // the other keeps its default.
      if (server) {
        r.server_folder = *core::server_path_parse(folder, core::ServerType::Unix);
      } else {
        r.local_folder = folder;
      }
      return r;
    };
    // Together with the local rows below, this covers the cases of the comparison: index.html is
    // the same on both sides, blog/index.html differs in size with 18230 against 18400 bytes,
    // docs/index.md is just on the server and shop/index.php just on this computer.
    model.server_rows = {row("/srv/www", "index.html", 5120, true, 0),
                         row("/srv/www/blog", "index.html", 18230, true, 0),
                         row("/srv/www/docs", "index.md", 2048, true, 0)};
    model.local_rows = {row("/home/demo/site", "index.html", 5120, false, 0),
                        row("/home/demo/site/blog", "index.html", 18400, false, 0),
                        row("/home/demo/site/shop", "index.php", 960, false, 0)};
    model.server_selection = {1};
    // The rows were replaced directly in the model, so both numbers are raised to mark the tables'
    // content as changed.
    ++model.server_generation;
    ++model.local_generation;
  };
  take_window_shots(*host, app,
                    {{"search-server", [&] { open(SearchMode::Server); }},
                     {"search-this-computer", [&] { open(SearchMode::Local); }},
                     {"search-both", [&] { open(SearchMode::Both); }}});
}

}  // namespace
}  // namespace quillon::gui
