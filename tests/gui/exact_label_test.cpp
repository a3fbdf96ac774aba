// Server and user text holding "##" or "###" is drawn whole wherever the window shows it
// through a toolkit label (message log rows, tab titles, places, the Sites menu, recent
// connections, folder tree rows, recent folders, combo items), and such labels keep the ids
// they are given.
#include "gui/widgets/exact_label.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <map>
#include <string>
#include <string_view>

#include "app_fixture.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/file_list/pane_pieces.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/widgets/ui.hpp"
#include "scripted_tab.hpp"

namespace quillon::gui::testing {
namespace {

constexpr std::string_view kHidden = "220-## Welcome ##";
constexpr std::string_view kIdText = "a ### b";

std::string without_marks(std::string text) {
  for (auto at = text.find(kZeroWidthMark); at != std::string::npos;
       at = text.find(kZeroWidthMark, at)) {
    text.erase(at, kZeroWidthMark.size());
  }
  return text;
}

// The texts the last frame drew, read back from its draw lists: each glyph quad is known by
// its place in the font atlas. Runs of glyphs are joined; anything else drawn in between
// parts them with a line break. Spaces draw nothing, so they are left out of the texts looked
// for as well (see `shows`).
std::string drawn_text() {
  std::map<std::pair<float, float>, const ImFontGlyph*> glyphs;
  for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      if (glyph.Visible && (glyph.Codepoint < 0x80 || glyph.Codepoint == 0x200B)) {
        glyphs[{glyph.U0, glyph.V0}] = &glyph;
      }
    }
  }
  std::string out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
    for (int k = 0; k < vertices.Size; ++k) {
      const auto found = glyphs.find({vertices[k].uv.x, vertices[k].uv.y});
      if (found != glyphs.end() && k + 2 < vertices.Size &&
          vertices[k + 2].uv.x == found->second->U1 && vertices[k + 2].uv.y == found->second->V1) {
        // The zero-width mark is part of the run and shows nothing.
        if (found->second->Codepoint != 0x200B) out += static_cast<char>(found->second->Codepoint);
        k += 3;
      } else if (!out.empty() && out.back() != '\n') {
        out += '\n';
      }
    }
  }
  return out;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

TEST(ExactLabel, ShowsTheWholeTextAndKeepsTheGivenId) {
  HeadlessFrames window;
  int checked = 0;
  // Inside a frame: ids come from the current window, sizes from the current font.
  window.run(ui_scene([&](Ui&) {
    const std::string_view texts[] = {kHidden, kIdText, "##", "###", "#", "end#", "plain"};
    for (std::string_view text : texts) {
      const std::string label = gui_exact_label(text, "id");
      const char* shown_end = ImGui::FindRenderedTextEnd(label.c_str());
      EXPECT_EQ(without_marks(std::string(label.c_str(), shown_end)), text) << text;
      EXPECT_EQ(ImGui::GetID(label.c_str()), ImGui::GetID("###id")) << text;
      EXPECT_EQ(without_marks(gui_exact_text(text)), text);
      EXPECT_EQ(gui_exact_text(text).find("##"), std::string::npos) << text;
      ++checked;
    }
    // Without an id, the text is the id: different texts stay apart, even after "###".
    EXPECT_NE(ImGui::GetID(gui_exact_label("x ### a").c_str()),
              ImGui::GetID(gui_exact_label("y ### a").c_str()));
    // The mark takes no room.
    EXPECT_EQ(ImGui::CalcTextSize(gui_exact_text(kHidden).c_str()).x,
              ImGui::CalcTextSize(std::string(kHidden).c_str(), nullptr, false).x);
  }));
  EXPECT_EQ(checked, 7);
}

struct ExactLabelWindow : AppFixture {
  std::unique_ptr<AppState> app;
  HeadlessFrames window;
  FrameScene scene;

  void SetUp() override {
    write_complete({{OptionId::ShowTreeRemote, "1"},
                    {OptionId::ShowQuickconnectBar, "1"},
                    {OptionId::MessagelogPosition, "0"}});
    app = start();
    ASSERT_TRUE(app);
    app->dialogs.clear();
    scene = app_scene(*app);
  }
  static bool shows(std::string_view text) {
    return drawn_text().find(without_spaces(text)) != std::string::npos;
  }
};

TEST_F(ExactLabelWindow, ServerAndUserTextIsDrawnWhole) {
  // Titles show from two tabs on.
  gui_new_tab(app->services, app->sessions, app->workspace, home.path().string());
  app->workspace.active_tab = 0;
  ConnectionTab& tab = app->active();
  ScriptedTab session = script_tab(*app, tab, 90);  // what the panes send goes nowhere
  for (std::string_view line : {kHidden, kIdText}) {
    message_log_push(
        tab, LogEntry{std::string(line), std::chrono::system_clock::now(), core::LogKind::Reply});
  }
  core::Site site = closed_port_site("##Lab ###1", closed_port);
  tab.site = site;
  tab.site_path = "0/##Lab ###1";
  tab.state = TabConnectionState::Connected;
  tab.remote_path = core::server_path_parse("/x ## y/z ### w", core::ServerType::Unix);
  core::Bookmark place;
  place.name = "Docs ## old";
  place.local_dir = home.path().string();
  app->documents.bookmarks.push_back(place);
  app->documents.sites.own_sites.push_back(
      storage::SiteNode{closed_port_site("Web ## 1", closed_port)});
  core::Site recent = closed_port_site("", closed_port);
  recent.credentials.logon_type = core::LogonType::Password;
  recent.credentials.user = "ann##x";
  app->documents.recent_servers = {recent};

  window.run(scene, 3);
  for (std::string_view text : {kHidden, kIdText, std::string_view("##Lab ###1"),
                                std::string_view("x ## y"), std::string_view("z ### w")}) {
    EXPECT_TRUE(shows(text)) << text << "\n" << drawn_text();
  }
  const auto open_and_read = [&](std::string_view label, WidgetRole role, MouseButton button) {
    window.click_at({640, 790}, scene);  // closes what is open
    EXPECT_TRUE(window.click(label, scene, role, button)) << label;
    window.run(scene);
  };
  open_and_read("Places", WidgetRole::MenuItem, MouseButton::Primary);
  EXPECT_TRUE(shows("Docs ## old")) << drawn_text();
  open_and_read("Sites. Right-click to jump straight to one.", WidgetRole::Button,
                MouseButton::Secondary);
  EXPECT_TRUE(shows("Web ## 1")) << drawn_text();
  open_and_read("Recent connections", WidgetRole::Button, MouseButton::Primary);
  EXPECT_TRUE(shows(recent_server_label(recent))) << drawn_text();
}

TEST(ExactLabelPieces, RecentFoldersAndComboItemsAreDrawnWhole) {
  HeadlessFrames window;
  const std::vector<std::string> folders = {"/srv/## old", "/srv/a ### b"};
  std::size_t picked = 0;
  std::optional<std::string> chosen;
  const FrameScene scene = ui_scene([&](Ui& ui) {
    file_pane_recent_folders_list(ui, folders, chosen);
    gui_string_combo(ui, "##combo", picked, folders);
  });
  const auto times = [](std::string_view text) {
    const std::string drawn = drawn_text();
    const std::string wanted = without_spaces(text);
    std::size_t n = 0;
    for (auto at = drawn.find(wanted); at != std::string::npos; at = drawn.find(wanted, at + 1)) {
      ++n;
    }
    return n;
  };
  window.run(scene, 2);
  // The list's two rows and the combo's face.
  EXPECT_EQ(times("/srv/## old"), 2u) << drawn_text();
  EXPECT_EQ(times("/srv/a ### b"), 1u) << drawn_text();
  ASSERT_TRUE(window.click("/srv/## old", scene, WidgetRole::Other));
  window.run(scene);
  // Open: the combo's items too.
  EXPECT_EQ(times("/srv/a ### b"), 2u) << drawn_text();
  ASSERT_TRUE(window.click("/srv/a ### b", scene, WidgetRole::MenuItem));
  EXPECT_EQ(picked, 1u);
}

}  // namespace
}  // namespace quillon::gui::testing
