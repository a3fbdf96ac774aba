// Typed passwords do not stay in the toolkit's own copies of the field being edited (edit
// buffers, the text at activation, undo characters) once the field is left or its window
// closes, while the field being edited keeps its own text.
#include "gui/widgets/text_edit_scrub.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

#include "app_fixture.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/headless_frames.hpp"

namespace quillon::gui::testing {
namespace {

constexpr std::string_view kSecret = "Zq7-hunter-Secret";

template <typename T>
bool holds(const T* data, std::size_t size, std::string_view text) {
  if (data == nullptr || size < text.size()) return false;
  for (std::size_t at = 0; at + text.size() <= size; ++at) {
    std::size_t i = 0;
    while (i < text.size() && data[at + i] == static_cast<T>(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i == text.size()) return true;
  }
  return false;
}

// Whether any of the toolkit's text-edit copies still holds the text (whole or any piece of
// 6 characters: undo keeps the text as typed, in pieces).
bool toolkit_holds(std::string_view text) {
  const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
  for (std::size_t at = 0; at + 6 <= text.size(); ++at) {
    const std::string_view piece = text.substr(at, 6);
    if (holds(state.TextW.Data, static_cast<std::size_t>(state.TextW.Capacity), piece) ||
        holds(state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity), piece) ||
        holds(state.InitialTextA.Data, static_cast<std::size_t>(state.InitialTextA.Capacity),
              piece) ||
        holds(state.Stb.undostate.undo_char, STB_TEXTEDIT_UNDOCHARCOUNT, piece)) {
      return true;
    }
  }
  return false;
}

struct TextEditScrub : AppFixture {
  std::unique_ptr<AppState> app;
  HeadlessFrames window;
  FrameScene scene;

  void SetUp() override {
    write_complete();
    app = start();
    ASSERT_TRUE(app);
    app->dialogs.clear();
    scene = app_scene(*app);
  }
  // Types the secret into the field and checks the toolkit has it while it is edited.
  void type_secret(std::string_view field) {
    ASSERT_TRUE(window.click(field, scene, WidgetRole::TextField)) << field;
    window.type(kSecret);
    window.run(scene);
    window.press({Key::Backspace});  // something to undo as well
    window.run(scene);
    ASSERT_TRUE(toolkit_holds(kSecret.substr(0, kSecret.size() - 1)));
  }
};

TEST_F(TextEditScrub, APasswordLeavesNoCopyOnceItsFieldLosesTheFocus) {
  gui_push_dialog(app->dialogs, std::make_unique<LockSetupWindow>(2));
  window.run(scene, 2);
  type_secret("Lock with");
  auto* offer = dynamic_cast<LockSetupWindow*>(app->dialogs.back().get());
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->model().first, kSecret.substr(0, kSecret.size() - 1));
  // The next field takes the focus (and the toolkit's buffers).
  ASSERT_TRUE(window.click("Once more", scene, WidgetRole::TextField));
  window.type("abcdefgh");
  window.run(scene, 2);
  EXPECT_FALSE(toolkit_holds(kSecret));
  // The field being edited keeps working on its own text.
  EXPECT_EQ(offer->model().second, "abcdefgh");
  EXPECT_TRUE(toolkit_holds("abcdefgh"));
  // Clicking outside any field.
  ASSERT_TRUE(window.click("Keep them", scene));
  window.run(scene, 2);
  EXPECT_FALSE(toolkit_holds(kSecret));
}

TEST_F(TextEditScrub, APasswordLeavesNoCopyOnceItsWindowCloses) {
  ASSERT_TRUE(storage::login_set_master_password(*app->services.login, "old password"));
  gui_open_password_unlock_with_action(app->dialogs, [](AppState&, std::string_view) {});
  window.run(scene, 2);
  type_secret("Password");
  // Closed while the field is still being edited.
  app->dialogs.clear();
  window.run(scene, 3);
  EXPECT_FALSE(toolkit_holds(kSecret));
}

}  // namespace
}  // namespace quillon::gui::testing
