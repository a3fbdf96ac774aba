#pragma once
// The date and time formats of the file lists as options "Date Format" and "Time Format" store
// them: the system's, ISO 8601, or a custom format of strftime codes. The settings window
// writes them; the file lists read them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::gui {

enum class DateTimeFormatMode : std::uint8_t { System = 0, Iso8601 = 1, Custom = 2 };

// The stored text of "Date Format" or "Time Format" read as a mode and a custom format: "" is
// System, "1" ISO 8601, anything else Custom without one leading "2".
struct StoredFormat {
  DateTimeFormatMode mode = DateTimeFormatMode::System;
  std::string custom;
};
StoredFormat settings_format_from_stored(std::string_view text);
std::string settings_format_to_stored(DateTimeFormatMode mode, std::string_view custom);
// A custom format is valid when, trimmed, it is not empty and every "%" starts one of the
// format codes the "Format codes…" window lists (a lone "%" is not one).
bool settings_format_is_valid(std::string_view text);
// The text of the "Date and time codes" window.
std::string settings_format_codes_text();

// A time as local date and time ("2026-12-17 16:05").
std::string format_local_datetime(std::chrono::system_clock::time_point time);

}  // namespace quillon::gui
