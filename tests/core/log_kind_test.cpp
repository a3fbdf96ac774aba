/*
 * Checks, for nine log kinds, the label shown in the window, the label written to the file and the
 * lowest debug level.
 */
#include "core/log_kind.hpp"

#include <gtest/gtest.h>

namespace quillon::core {
namespace {

TEST(LogKind, LabelsAndLevelsOfEveryKind) {
  struct Row {
    LogKind kind;
    const char* window;
    const char* file;
    int level;
  };
  // The two labels are separate: Info and the traces share Debug in the window but are Info and
  // Trace in the file.
  const Row rows[] = {
      {LogKind::Status, "Note", "Status", 0},   {LogKind::Error, "Error", "Error", 0},
      {LogKind::Command, "Sent", "Command", 0}, {LogKind::Reply, "Reply", "Response", 0},
      {LogKind::Info, "Debug", "Info", 2},      {LogKind::Listing, "List", "Listing", 3},
      {LogKind::Trace1, "Debug", "Trace", 1},   {LogKind::Trace3, "Debug", "Trace", 3},
      {LogKind::Trace4, "Debug", "Trace", 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(log_kind_window_label(r.kind), r.window) << static_cast<int>(r.kind);
    EXPECT_EQ(log_kind_file_label(r.kind), r.file) << static_cast<int>(r.kind);
    EXPECT_EQ(log_kind_min_debug_level(r.kind), r.level) << static_cast<int>(r.kind);
  }
}

}  // namespace
}  // namespace quillon::core
