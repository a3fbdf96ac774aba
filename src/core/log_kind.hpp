#pragma once
// The kind of one log line, shared by the engine, the message log and the session log file.
#include <cstdint>
#include <string_view>

namespace quillon::core {

enum class LogKind : std::uint8_t {
  Status = 0,
  Error = 1,
  Command = 2,   // command sent to the server
  Reply = 3,     // reply from the server
  Info = 4,
  Listing = 5,   // listing line
  Trace1 = 6,    // trace, detail 1
  Trace3 = 7,    // trace, detail 3
  Trace4 = 8,    // trace, detail 4
};

// The label the message log shows: "Note", "Error", "Sent", "Reply", "Debug", "List".
std::string_view log_kind_window_label(LogKind kind);
// The label the session log file writes: "Status", "Error", "Command", "Response", "Info",
// "Listing", "Trace".
std::string_view log_kind_file_label(LogKind kind);
// The lowest value of option "Logging Debug Level" at which the message log shows the kind.
int log_kind_min_debug_level(LogKind kind);

}  // namespace quillon::core
