/*
 * Looks up the labels and lowest debug level of a log kind in one constant table indexed by the
 * enum's value.
 */
#include "core/log_kind.hpp"

#include <array>

namespace quillon::core {
namespace {

struct KindRow {
  std::string_view window;
  std::string_view file;
  int min_level;
};

// Rows must follow the order of LogKind's values, because the position is the only link between
// them.
constexpr std::array<KindRow, 9> kKinds{{
    {"Note", "Status", 0},
    {"Error", "Error", 0},
    {"Sent", "Command", 0},
    {"Reply", "Response", 0},
    {"Debug", "Info", 2},
    {"List", "Listing", 3},
    {"Debug", "Trace", 1},
    {"Debug", "Trace", 3},
    {"Debug", "Trace", 4},
}};

const KindRow& row(LogKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value past the table falls back to the Status row.
  return kKinds[i < kKinds.size() ? i : 0];
}

}  // namespace

std::string_view log_kind_window_label(LogKind kind) { return row(kind).window; }
std::string_view log_kind_file_label(LogKind kind) { return row(kind).file; }
int log_kind_min_debug_level(LogKind kind) { return row(kind).min_level; }

}  // namespace quillon::core
