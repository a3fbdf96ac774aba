// The diagnostic logger's level filter reaches every target's logger, also those made after the
// filter was read.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "gui/diag_log.hpp"
#include "storage/detail/log.hpp"

namespace quillon::gui {
namespace {

TEST(DiagnosticLogger, FilterLevelsReachLoggersMadeLater) {
  using spdlog::level::debug;
  using spdlog::level::warn;
  struct Case {
    std::optional<std::string> filter;
    bool app_debug;
    bool storage_debug;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"debug", true, true},
      {"warn,quillon::gui::app=debug", true, false},
      {"quillon::storage::paths=debug", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    spdlog::drop_all();
    setup_diagnostic_logger(c.filter, std::nullopt);
    auto app = diag_log();
    auto storage = storage::detail::diagnostic_logger(storage::detail::kLogPaths);
    EXPECT_EQ(app->should_log(debug), c.app_debug);
    EXPECT_EQ(storage->should_log(debug), c.storage_debug);
    EXPECT_TRUE(app->should_log(warn));
    EXPECT_TRUE(storage->should_log(warn));
    // Every target writes through the program's one sink.
    EXPECT_EQ(app->sinks(), spdlog::default_logger()->sinks());
  }
  spdlog::drop_all();
  setup_diagnostic_logger(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace quillon::gui
