#pragma once
// Helpers shared by the FTP listing tests: a readable one-line description of an entry, so
// that a table row states everything the parser produced, and UTC instants.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/ftp/listing_dates.hpp"
#include "engine/listing.hpp"
#include "support/utc.hpp"

namespace quillon::engine::ftp::testing {

using test::utc;

inline std::string time_text(core::FileTime time) {
  const auto t = listing_time_from_utc(time);
  const std::chrono::year_month_day date{t.day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  t.seconds / 3600, t.seconds / 60 % 60, t.seconds % 60);
  if (t.nanoseconds != 0) text += fmt::format(".{:09}", t.nanoseconds);
  return text;
}

// "name=a|size=7|time=2023-01-15 00:00:00/1|link|target=b|owner=u g|perm=lrwxrwxrwx";
// fields at their defaults are left out.
inline std::string describe(const DirEntry& e) {
  std::string text = "name=" + e.name;
  if (e.size) text += fmt::format("|size={}", *e.size);
  if (e.mtime) text += fmt::format("|time={}/{}", time_text(*e.mtime), e.mtime_precision);
  if (!e.mtime && e.mtime_precision != 0) text += fmt::format("|precision={}", e.mtime_precision);
  if (e.is_dir) text += "|dir";
  if (e.is_link) text += "|link";
  if (e.link_target) text += "|target=" + *e.link_target;
  if (!e.owner.empty()) text += "|owner=" + e.owner;
  if (!e.permissions.empty()) text += "|perm=" + e.permissions;
  if (e.format_guessed) text += "|guessed";
  return text;
}

inline std::vector<std::string> describe_all(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

}  // namespace quillon::engine::ftp::testing
