#include "engine/cloud/timestamps.hpp"

#include <array>
#include <chrono>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "engine/cloud/epoch_time.hpp"

namespace quillon::engine::cloud {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The instant of a calendar date and time of day at a UTC offset, through the one conversion
// every service time takes.
std::optional<core::FileTime> civil_time(int year, int month, int day, int hour, int minute,
                                         int second, nanoseconds fraction, int offset_minutes) {
  return cloud_time_from_civil({.year = year,
                                .month = static_cast<unsigned>(month),
                                .day = static_cast<unsigned>(day),
                                .hour = static_cast<unsigned>(hour),
                                .minute = static_cast<unsigned>(minute),
                                .second = static_cast<unsigned>(second),
                                .fraction = fraction,
                                .offset_minutes = offset_minutes});
}

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (core::ascii_iequals(name, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

bool is_weekday(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                            "fri", "sat", "sun"};
  for (auto d : kDays) {
    if (core::ascii_iequals(name, d)) return true;
  }
  return false;
}

// The zone's offset from UTC in minutes.
std::optional<int> zone_offset(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    std::size_t pos = 1;
    auto h = digits(zone, pos, 2);
    auto m = digits(zone, pos, 2);
    if (!h || !m || *m > 59) return std::nullopt;
    const int offset = *h * 60 + *m;
    return zone[0] == '-' ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int offset;
  };
  static constexpr std::array<Named, 12> kZones = {{{"UT", 0},
                                                    {"UTC", 0},
                                                    {"GMT", 0},
                                                    {"Z", 0},
                                                    {"EST", -300},
                                                    {"EDT", -240},
                                                    {"CST", -360},
                                                    {"CDT", -300},
                                                    {"MST", -420},
                                                    {"MDT", -360},
                                                    {"PST", -480},
                                                    {"PDT", -420}}};
  for (const auto& z : kZones) {
    if (core::ascii_iequals(zone, z.name)) return z.offset;
  }
  return std::nullopt;
}

std::optional<core::FileTime> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::size_t w = 0;
  if (w < words.size()) {
    std::string_view first = words[w];
    if (first.ends_with(',')) first.remove_suffix(1);
    if (is_weekday(first)) {
      ++w;
      if (!words[w - 1].ends_with(',')) {
        if (w < words.size() && words[w] == ",") ++w;
      }
    }
  }
  if (words.size() - w != 5) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.empty() || s.size() > 4) return std::nullopt;
    std::size_t pos = 0;
    return digits(s, pos, s.size());
  };
  auto day = number(words[w]);
  auto month = month_number(words[w + 1]);
  auto year = number(words[w + 2]);
  if (!day || !month || !year || words[w + 2].size() < 2) return std::nullopt;
  if (words[w + 2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (words[w + 2].size() == 3) *year += 1900;
  std::string_view clock = words[w + 3];
  std::size_t pos = 0;
  auto hour = digits(clock, pos, 2);
  if (!hour || !expect(clock, pos, ':')) return std::nullopt;
  auto minute = digits(clock, pos, 2);
  std::optional<int> second = 0;
  if (pos < clock.size()) {
    if (!expect(clock, pos, ':')) return std::nullopt;
    second = digits(clock, pos, 2);
  }
  if (!minute || !second || pos != clock.size()) return std::nullopt;
  auto offset = zone_offset(words[w + 4]);
  if (!offset) return std::nullopt;
  return civil_time(*year, *month, *day, *hour, *minute, *second, nanoseconds(0), *offset);
}

}  // namespace

std::optional<core::FileTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) {
        value = value * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 9; ++k) value *= 10;
    fraction = nanoseconds(value);
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return civil_time(*year, *month, *day, *hour, *minute, *second, fraction, offset_minutes);
}

std::optional<core::FileTime> parse_iso8601_time(std::string_view text) {
  if (auto time = parse_rfc3339(text)) return time;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const std::size_t length : {std::size_t{5}, std::size_t{3}}) {
    if (text.size() <= length) continue;
    const std::string_view zone = text.substr(text.size() - length);
    if ((zone[0] != '+' && zone[0] != '-') ||
        !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
      continue;
    }
    const std::string_view minutes = length == 5 ? zone.substr(3) : std::string_view("00");
    return parse_rfc3339(
        fmt::format("{}{}:{}", text.substr(0, text.size() - length), zone.substr(0, 3), minutes));
  }
  return std::nullopt;
}

std::optional<core::FileTime> parse_cloud_timestamp(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  if (auto time = parse_rfc3339(text)) return time;
  return parse_rfc2822(text);
}

}  // namespace quillon::engine::cloud
