// The settings window with every option set to a text of its own: opening it (the working copy
// of all 140 options and the first headless frame of its first page) and saving it (checks,
// applying the working copy with every option changed, writing settings.xml). Target: under
// 20 ms each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gui/settings/settings_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using core::OptionId;

// A private settings folder and an options store where every option holds a valid,
// non-default text, as after years of use.
core::OptionsPtr all_options() {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-settings-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  auto options = core::options_store_new();
  for (std::size_t i = 0; i < core::kOptionCount; ++i) {
    const auto id = static_cast<OptionId>(i);
    const core::OptionDef def = core::options_definition(id);
    std::string value;
    switch (def.kind) {
      case core::OptionKind::Bool:
        value = def.default_value == "1" ? "0" : "1";
        break;
      case core::OptionKind::Number:
        value = std::to_string(def.max > def.min ? def.max : 1);
        break;
      case core::OptionKind::Text:
        value = std::string(def.name) + " value";
        break;
    }
    core::options_set_string(*options, id, value);
  }
  // Values the checks accept.
  const std::pair<OptionId, std::string> valid[] = {
      {OptionId::Timeout, "60"},
      {OptionId::LimitPortsLow, "6000"},
      {OptionId::LimitPortsHigh, "7000"},
      {OptionId::ExternalIpMode, "1"},
      {OptionId::ExternalIp, "192.0.2.7"},
      {OptionId::ProxyPort, "3128"},
      {OptionId::DateFormat, "2%d.%m.%Y"},
      {OptionId::TimeFormat, "2%H:%M"},
      {OptionId::LoggingFile, (dir / "quillon.log").string()},
      {OptionId::CustomFileAssociations, "txt editor --new\npng \"/opt/image viewer/bin\" -f"},
      {OptionId::SavePasswords, "1"},
      {OptionId::KioskMode, "0"},
      {OptionId::MasterPasswordEncryptor, ""}};
  for (const auto& [id, value] : valid) core::options_set_string(*options, id, value);
  return options;
}

void BM_OpenSettingsWindow(benchmark::State& state) {
  gui::AppState app;
  app.services.options = all_options();
  gui::HeadlessFrames frames{{1100, 760}};
  for (auto _ : state) {
    gui::settings_dialog_new(app.services.options, app.dialogs, "");
    auto* dialog = static_cast<gui::SettingsDialog*>(app.dialogs.back().get());
    frames.run(gui::ui_scene([&](gui::Ui& ui) { dialog->show(ui, app); }));
    app.dialogs.clear();
  }
}
BENCHMARK(BM_OpenSettingsWindow)->Unit(benchmark::kMillisecond);

void BM_SaveSettingsWindow(benchmark::State& state) {
  gui::AppState app;
  app.services.options = all_options();
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gui::SettingsModel model = gui::settings_model_new(app.services.options, "");
    // Every unlocked option gets a new text, so that each one is written back.
    for (std::size_t i = 0; i < core::kOptionCount; ++i) {
      const auto id = static_cast<OptionId>(i);
      if (core::options_definition(id).kind == core::OptionKind::Text &&
          id != OptionId::LoggingFile && id != OptionId::CustomFileAssociations &&
          id != OptionId::DateFormat && id != OptionId::TimeFormat &&
          id != OptionId::MasterPasswordEncryptor && id != OptionId::ExternalIp) {
        core::options_set_string(
            *model.working, id,
            std::string(core::options_definition(id).name) + std::to_string(round));
      }
    }
    ++round;
    state.ResumeTiming();
    if (!gui::settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model))
      state.SkipWithError("the checks refused");
  }
}
BENCHMARK(BM_SaveSettingsWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
