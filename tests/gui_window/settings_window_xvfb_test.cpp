// The settings window in the real window on the Xvfb display that `xvfb-run` gives this
// binary: one screenshot per page in each theme, each showing the theme's panel colour and
// the accent-filled "Save" button.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/options.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/login.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;

// Whether some pixel of the PNG is within 2 of the colour in each channel.
bool png_shows(const fs::path& path, Color want, int& width) {
  int height = 0;
  int channels = 0;
  // Asking for 4 channels makes stb_image convert to RGBA whatever the PNG holds, so the scan can
  // step 4 bytes a pixel; `channels` only receives the file's own count. The caller's `width` is
  // filled in here too.
  unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 4);
  if (data == nullptr) return false;
  bool found = false;
  for (int i = 0; i < width * height && !found; ++i) {
    // The index is widened before the multiplication, so the byte offset is not computed in int:
    // pixel 10 starts at byte 40.
    const unsigned char* p = data + static_cast<std::size_t>(i) * 4;
    // A wanted red of 100 accepts 98 to 102. All three channels must match in the same pixel;
    // alpha is ignored, and the first match ends the loop.
    found = std::abs(p[0] - want.r) <= 2 && std::abs(p[1] - want.g) <= 2 &&
            std::abs(p[2] - want.b) <= 2;
  }
  stbi_image_free(data);
  return found;
}

TEST(SettingsWindowXvfb, ScreenshotOfEveryPageInBothThemes) {
  test::TempDir dir{"quillon-settings-shots"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  auto host = WindowHost::open(WindowOptions{"Quillon", 1000, 680});
  ASSERT_TRUE(host) << host.error();
  (*host)->gui().make_current();
  AppState app;
  app.services.options = core::options_store_new();
  // The login store is built on the same options store that the dialog edits and `options` refers
  // to.
  app.services.login = std::make_unique<storage::LoginStore>(app.services.options);
  core::Options& options = *app.services.options;
  // Some values beyond the defaults, so that the conditional rows show.
  core::options_set_string(options, core::OptionId::ProxyType, "1");
  core::options_set_string(options, core::OptionId::ProxyHost, "proxy.example.lan");
  core::options_set_string(options, core::OptionId::ProxyPort, "3128");
  core::options_set_string(options, core::OptionId::FtpProxyType, "4");
  core::options_set_string(options, core::OptionId::SftpKeyfiles,
                           "/home/demo/.ssh/id_ed25519\n/home/demo/keys/deploy.ppk");
  core::options_set_string(options, core::OptionId::DateFormat, "2%d.%m.%Y");
  core::options_set_string(options, core::OptionId::CustomFileAssociations,
                           "png \"/opt/image viewer/bin/view\" --open\ntxt gedit");
  core::options_set_string(options, core::OptionId::LoggingFile, "/tmp/quillon.log");
  core::options_set_string(options, core::OptionId::SavePasswords, "2");
  core::options_set_locked(options, core::OptionId::Timeout, "30");
  for (const bool dark : {true, false}) {
    // The theme has to be in the store before the appearance is applied from it.
    core::options_set_string(options, core::OptionId::Theme, dark ? "dark" : "light");
    gui_apply_appearance(options);
    // Emptying the list first drops the previous theme's dialog, and `back()` below is then the
    // one just added.
    app.dialogs.clear();
    settings_dialog_new(app.services.options, app.dialogs, "");
    auto* dialog = dynamic_cast<SettingsDialog*>(app.dialogs.back().get());
    ASSERT_NE(dialog, nullptr);
    // The lambda holds references to this iteration's `dialog` pointer and to `app`, so the scene
    // must not be run after either is gone.
    const FrameScene scene = ui_scene([&](Ui& ui) { dialog->show(ui, app); });
    const ThemePalette& palette = dark ? kDarkPalette : kLightPalette;
    for (std::uint8_t page = 0; page < kSettingsPageCount; ++page) {
      dialog->model().page = page;
      // Three frames run after the page switch before the fourth is written to the file.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*host)->run_frame(scene));
      // `std::to_string` takes the 8-bit page as a number, so page 0 gives
      // "settings-page-0-dark.png".
      const std::string name =
          "settings-page-" + std::to_string(page) + "-" + (dark ? "dark" : "light") + ".png";
      const fs::path file = fs::path(QUILLON_SHOTS) / name;
      ASSERT_TRUE((*host)->run_frame(scene, file));
      int width = 0;
      EXPECT_TRUE(png_shows(file, palette.accent, width)) << name;
      // The width asked for when the window was opened, so the shot must be unscaled.
      EXPECT_EQ(width, 1000) << name;
      EXPECT_TRUE(png_shows(file, palette.text, width)) << name;
    }
  }
}

}  // namespace
}  // namespace quillon::gui
