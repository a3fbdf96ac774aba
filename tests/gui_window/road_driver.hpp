#pragma once
// The real window under Xvfb as a user drives it, through the X server's own input (the XTEST
// extension): the program's window and state in this process (Driver), the quick-connect road
// to a server with its first visit's security window answered (connect_through_the_bar), and a
// fresh settings folder and home for one road (RoadHome). Include it last but for the tests'
// own headers: Xlib's macros (None, Bool, Status) break headers included after it.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/startup.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/gui_context.hpp"
#include "storage/settings_file.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// The XTEST calls used here (libXtst; its development header is not needed for three calls).
extern "C" {
int XTestFakeKeyEvent(Display*, unsigned int keycode, int is_press, unsigned long delay);
int XTestFakeButtonEvent(Display*, unsigned int button, int is_press, unsigned long delay);
int XTestFakeMotionEvent(Display*, int screen, int x, int y, unsigned long delay);
}

namespace quillon::gui::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the widget starts inside the area (rows of a list scrolled sideways run past it).
inline bool inside(const Rect& outer, const Rect& r) {
  return r.min.x >= outer.min.x - 1 && r.min.x < outer.max.x && r.min.y >= outer.min.y - 1 &&
         r.max.y <= outer.max.y + 1;
}
// Whether the label is a row of the file list shown whole, below the list's header.
inline bool in_list_body(const Rect& list, const Rect& r) {
  return inside(list, r) && r.min.y > list.min.y + 18;
}

// The program's window, its state and the X server's input.
class Driver {
 public:
  Driver() : display_(XOpenDisplay(nullptr)) {}
  ~Driver() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void open() {
    ASSERT_NE(display_, nullptr);
    auto opened = WindowHost::open(WindowOptions{"Quillon", 1560, 960});
    ASSERT_TRUE(opened) << opened.error();
    host_ = std::move(*opened);
    host_->gui().make_current();
    auto started = gui_app_new(CommandLine{}, host_->waker());
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
    pump(5);
    window_ = find_window(DefaultRootWindow(display_), "Quillon");
    ASSERT_NE(window_, 0u);
    // No window manager here: the keyboard goes to the window once it is given the focus.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    pump(2);
  }

  AppState& app() { return *app_; }
  const WidgetProbe& probe() const { return probe_; }

  void pump(int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      XSync(display_, False);
      std::this_thread::sleep_for(5ms);
      glfwPollEvents();  // what the window's own loop does before each frame
      const FrameScene frame = [this](FrameContext& f) {
        f.probe = &probe_;
        gui_app_update(*app_, f);
      };
      ASSERT_TRUE(host_->run_frame(frame));
    }
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (done()) return true;
    }
    return false;
  }
  void screenshot(const fs::path& path) {
    const FrameScene frame = [this](FrameContext& f) {
      f.probe = &probe_;
      gui_app_update(*app_, f);
    };
    ASSERT_TRUE(host_->run_frame(frame, path));
  }

  // The last widget with the label (and the role when given), inside `within` when given.
  const WidgetRecord* find(std::string_view label, std::optional<WidgetRole> role,
                           std::optional<Rect> within = std::nullopt) const {
    const auto& records = probe_.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->label == label && (!role || it->role == *role) &&
          (!within || inside(*within, it->rect))) {
        return &*it;
      }
    }
    return nullptr;
  }
  std::optional<Rect> panel(std::string_view id) const {
    const WidgetRecord* r = find(id, WidgetRole::Panel);
    return r != nullptr ? std::optional<Rect>(r->rect) : std::nullopt;
  }
  // Rows of the remote list, top to bottom.
  std::vector<std::string> remote_rows() const { return rows_of("remote_list"); }
  std::vector<std::string> local_rows() const { return rows_of("local_list"); }
  std::vector<std::string> rows_of(std::string_view list_id) const {
    std::vector<std::pair<float, std::string>> rows;
    const auto list = panel(list_id);
    if (!list) return {};
    for (const WidgetRecord& r : probe_.records()) {
      if (r.role == WidgetRole::Label && in_list_body(*list, r.rect)) {
        rows.emplace_back(r.rect.min.y, r.label);
      }
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [y, name] : rows) out.push_back(name);
    return out;
  }

  // A row of the file list, brought into view as a user looks for it: only the rows in the
  // list's visible part are drawn, so the mouse wheel turns over the list, down until the row
  // shows or the list stops moving, then up. Nothing when the list does not hold the row.
  const WidgetRecord* scroll_to_row(std::string_view list_id, std::string_view name) {
    for (const unsigned wheel : {5u, 4u}) {  // X's buttons for the wheel down and up
      std::vector<std::string> before;
      for (;;) {
        const auto list = panel(list_id);
        if (!list) return nullptr;
        const WidgetRecord* row = find(name, WidgetRole::Label, list);
        if (row != nullptr && in_list_body(*list, row->rect)) return row;
        std::vector<std::string> shown = rows_of(list_id);
        if (shown == before) break;
        before = std::move(shown);
        move_to(list->center());
        XTestFakeButtonEvent(display_, wheel, True, 0);
        XTestFakeButtonEvent(display_, wheel, False, 0);
        pump(3);
      }
    }
    return nullptr;
  }

  void move_to(const WidgetRecord& w) { move_to(w.rect.center()); }
  void move_to(Vec2 at) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), static_cast<int>(at.x),
                          static_cast<int>(at.y), &x, &y, &child);
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    pump(3);
  }
  void click(const WidgetRecord* w, unsigned button = 1) {
    ASSERT_NE(w, nullptr);
    const WidgetRecord target = *w;
    move_to(target);
    button_event(target, button, true);
    pump(2);
    button_event(target, button, false);
    pump(3);
  }
  // A button of the pointer, pressed or released where the pointer is.
  void button_event(const WidgetRecord&, unsigned button, bool press) {
    XTestFakeButtonEvent(display_, button, press ? True : False, 0);
  }
  void double_click(const WidgetRecord& target) {
    move_to(target);
    for (int i = 0; i < 2; ++i) {
      button_event(target, 1, true);
      pump(1);
      button_event(target, 1, false);
      pump(1);
    }
    pump(2);
  }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), press ? True : False, 0);
  }
  // Presses and releases the keys of characters that need no Shift, without a frame between.
  void type_keys(std::string_view text) {
    for (char c : text) {
      const std::string name = c == '/' ? "slash" : c == '-' ? "minus" : std::string(1, c);
      const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name.c_str()));
      XTestFakeKeyEvent(display_, code, True, 0);
      XTestFakeKeyEvent(display_, code, False, 0);
    }
  }
  void type(std::string_view text) {
    for (char c : text) {
      const std::string name = c == ':'   ? "colon"
                               : c == '/' ? "slash"
                               : c == '.' ? "period"
                               : c == '@' ? "at"
                               : c == '-' ? "minus"
                               : c == ' ' ? "space"
                                          : std::string(1, c);
      const KeySym sym = XStringToKeysym(name.c_str());
      const KeyCode code = XKeysymToKeycode(display_, sym);
      const bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
      if (shift) key(XK_Shift_L, true);
      XTestFakeKeyEvent(display_, code, True, 0);
      XTestFakeKeyEvent(display_, code, False, 0);
      if (shift) key(XK_Shift_L, false);
      pump(1);
    }
  }

 private:
  Window find_window(Window root, const char* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (Window w = search(root, name)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  Window search(Window at, const char* name) {
    char* title = nullptr;
    if (XFetchName(display_, at, &title) != 0 && title != nullptr) {
      const bool match = std::string(title) == name;
      XFree(title);
      if (match) return at;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, at, &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) found = search(children[i], name);
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* display_;
  Window window_ = 0;
  std::unique_ptr<WindowHost> host_;
  std::unique_ptr<AppState> app_;
  WidgetProbe probe_;
};

struct Connection {
  std::string address;
  std::string port;
  std::string user;
  std::string password;
  std::optional<std::string> enter;  // a folder to open first
  fs::path served;                   // where the server keeps the files
  std::string shot;
  // The security window a first visit asks ("No encryption", "Unknown host key"), whose
  // accepting button the user clicks; empty: none need be asked.
  std::string security_window;
  // A row the folder opened first shows.
  std::string entered_row = "big.bin";
  // Where the connection goes when the tab is connected already ("Replace this one", "Open a
  // new tab").
  std::string tab_in_use_choice = "Replace this one";
  // Text files to download after the two binary ones, compared byte for byte.
  std::vector<std::string> texts = {"notes.txt"};
};

// Quick-connect to the server as a new user would, answer the first visit's security window
// and open the folder to work in; the remote listing is showing at the end.
inline void connect_through_the_bar(Driver& d, const Connection& c) {
  // Each field's text is replaced (Ctrl+A, then the new text): the bar keeps the last one.
  // The keys stay down over frames: the window reads which keys are down once a frame.
  const auto type_into = [&d](std::string_view field, std::string_view text) {
    d.click(d.find(field, WidgetRole::TextField));
    d.key(XK_Control_L, true);
    d.pump(1);
    d.key(XK_a, true);
    d.pump(2);
    d.key(XK_a, false);
    d.pump(1);
    d.key(XK_Control_L, false);
    d.pump(1);
    d.type(text);
  };
  type_into("sftp://host, ftp://host or a cloud URL", c.address);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the address field did not take the keyboard";
  ASSERT_EQ(d.app().views.get<QuickconnectFields>().host, c.address) << "typing";
  if (!c.user.empty()) {
    type_into("user", c.user);
    type_into("password", c.password);
  }
  type_into("port", c.port);
  d.click(d.find("Open", WidgetRole::PrimaryButton));

  // Security questions a first visit asks are answered as a user who trusts this server: by
  // clicking the accepting button of the window.
  std::vector<std::string> asked;
  const auto connected = [&] {
    if (!d.app().dialogs.empty() && d.app().dialogs.back()->title() == "This tab is in use") {
      d.click(d.find(c.tab_in_use_choice, std::nullopt));
      d.click(d.find("Connect", WidgetRole::PrimaryButton));
      return false;
    }
    for (const char* accept : {"Trust and connect", "Connect anyway"}) {
      for (const WidgetRole role : {WidgetRole::Button, WidgetRole::PrimaryButton}) {
        if (const WidgetRecord* b = d.find(accept, role)) {
          if (!d.app().dialogs.empty()) asked.push_back(d.app().dialogs.back()->title());
          d.click(b);
          return false;
        }
      }
    }
    const auto rows = d.remote_rows();
    const ConnectionTab& tab = d.app().active();
    // The listing of this server, not of one the tab was connected to before.
    return tab.remote_listing.has_value() && !rows.empty() && tab.site &&
           std::to_string(tab.site->server.port) == c.port;
  };
  if (!d.wait_for(connected)) {
    d.screenshot(fs::path(QUILLON_SHOTS) / ("failed-" + c.shot));
    const QuickconnectFields& typed = d.app().views.get<QuickconnectFields>();
    FAIL() << "no listing; the quick-connect bar holds [" << typed.host << "] [" << typed.user
           << "] [" << typed.port << "]; tab state " << static_cast<int>(d.app().active().state);
  }
  if (!c.security_window.empty()) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), c.security_window), asked.end())
        << "the \"" << c.security_window << "\" window was never answered";
  }
  if (c.enter) {
    // A double-click on the folder opens it; in a crowded home it is scrolled to first.
    const WidgetRecord* folder = d.scroll_to_row("remote_list", *c.enter);
    ASSERT_NE(folder, nullptr) << "the listing never showed the folder " << *c.enter;
    const WidgetRecord target = *folder;
    d.double_click(target);
    ASSERT_TRUE(d.wait_for([&] {
      const auto rows = d.remote_rows();
      return std::find(rows.begin(), rows.end(), c.entered_row) != rows.end();
    }));
  }
}

// A fresh settings folder and home for one road, with the dark theme.
struct RoadHome {
  test::TempDir settings{"quillon-road"};
  test::TempDir home{"quillon-road-home"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", settings.path().c_str()};
  test::EnvGuard home_env{"HOME", home.path().c_str()};
  RoadHome() {
    auto options = core::options_store_new();
    core::options_set_string(*options, core::OptionId::Theme, "dark");
    EXPECT_TRUE(storage::settings_save(*options, nullptr));
  }
};

}  // namespace quillon::gui::road
