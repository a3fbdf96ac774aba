/*
 * Converts the date and time format options between stored text and a mode with its custom format,
 * checks custom formats and prints local times. One table of strftime codes serves both the check
 * and the help text, so what the help lists is what the check accepts.
 */
#include "gui/state/date_formats.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "core/unicode.hpp"

namespace quillon::gui {

namespace {

struct FormatCode {
  char code;
  std::string_view description;
};
// The size is part of the type: a new row needs a higher count, and a count set too high adds rows
// with a null code.
constexpr std::array<FormatCode, 21> kFormatCodes = {{
    {'Y', "year with century (2007)"},
    {'y', "year without century (07)"},
    {'m', "month (01-12)"},
    {'b', "abbreviated month name"},
    {'B', "full month name"},
    {'d', "day of month (01-31)"},
    {'e', "day of month, space padded"},
    {'j', "day of year (001-366)"},
    {'a', "abbreviated weekday name"},
    {'A', "full weekday name"},
    {'H', "hour (00-23)"},
    {'I', "hour (01-12)"},
    {'p', "AM/PM"},
    {'M', "minute (00-59)"},
    {'S', "second (00-60)"},
    {'F', "same as %Y-%m-%d"},
    {'T', "same as %H:%M:%S"},
    {'R', "same as %H:%M"},
    {'x', "locale date"},
    {'X', "locale time"},
    {'%', "a literal %"},
}};

}  // namespace

StoredFormat settings_format_from_stored(std::string_view text) {
  if (text.empty()) return {};
  if (text == "1") return {DateTimeFormatMode::Iso8601, {}};
  // Just one "2" goes, which undoes the one the writer adds: the custom format "2%d" is stored as
  // "22%d" and comes back whole. Text without the marker, such as "%H:%M", is taken as it stands.
  if (text.front() == '2') text.remove_prefix(1);
  return {DateTimeFormatMode::Custom, std::string(text)};
}

std::string settings_format_to_stored(DateTimeFormatMode mode, std::string_view custom) {
  switch (mode) {
    case DateTimeFormatMode::System:
      return {};
    case DateTimeFormatMode::Iso8601:
      return "1";
    case DateTimeFormatMode::Custom:
      break;
  }
  return "2" + std::string(custom);
}

bool settings_format_is_valid(std::string_view text) {
  // Trimming serves the check alone; the caller's text keeps its spaces.
  const std::string_view format = core::trim_unicode_whitespace(text);
  if (format.empty()) return false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == format.size()) return false;
    // Stepping past the code makes "%%" one unit, so its second "%" does not start another. "%H%"
    // fails above for want of a code, and "%-d" fails below because "-" is not in the table. Text
    // with no "%" passes.
    const char code = format[++i];
    if (std::none_of(kFormatCodes.begin(), kFormatCodes.end(),
                     [&](const FormatCode& known) { return known.code == code; })) {
      return false;
    }
  }
  return true;
}

std::string settings_format_codes_text() {
  std::string text = "Custom date and time formats use the following specifiers:";
  for (const FormatCode& code : kFormatCodes) {
    text += '\n';
    text += '%';
    text += code.code;
    text += "  ";
    text += code.description;
  }
  return text;
}

std::string format_local_datetime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // Fills the local `tm` instead of the static one localtime shares; a time it cannot convert
  // gives an empty string.
  if (localtime_r(&t, &local) == nullptr) return {};
  char buffer[32];
  // strftime returns the length without the terminator, or 0 if the text does not fit, which gives
  // an empty string.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local));
}

}  // namespace quillon::gui
