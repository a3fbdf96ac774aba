#include "engine/listing.hpp"

#include <chrono>
#include <limits>

namespace quillon::engine {

namespace {
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr std::uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;  // 1970-01-01 in file time
}  // namespace

DirListing dir_listing_new(const core::ServerPath& path) {
  DirListing listing;
  listing.path = path;
  listing.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return listing;
}

void dir_listing_keep_raw_line(DirListing& listing, std::string_view line) {
  if (listing.raw_lines.size() < kRawListingLinesKept) listing.raw_lines.emplace_back(line);
}

std::vector<DirEntry> entries_from_names(const std::vector<std::string>& names) {
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (const auto& name : names) {
    DirEntry entry;
    entry.name = name;
    entry.is_dir = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<core::FileTime> file_time_to_utc(std::uint64_t file_time) {
  if (file_time < kFileTimeUnixEpoch) return std::nullopt;
  const std::uint64_t seconds = file_time / kFileTimeUnitsPerSecond - 11'644'473'600ULL;
  const std::uint64_t nanos = (file_time % kFileTimeUnitsPerSecond) * 100;
  // A time past what a FileTime holds (early in 2262) has no time rather than a wrapped one.
  constexpr auto kMaxNanos =
      static_cast<std::uint64_t>(std::numeric_limits<core::FileTime::rep>::max());
  if (seconds > (kMaxNanos - nanos) / 1'000'000'000ULL) return std::nullopt;
  return core::FileTime{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

std::vector<DirEntry> entries_from_file_records(const std::vector<FileTimeRecord>& records) {
  std::vector<DirEntry> entries;
  entries.reserve(records.size());
  for (const auto& record : records) {
    DirEntry entry;
    entry.name = record.name;
    if (!record.is_dir) entry.size = record.size;
    entry.is_dir = record.is_dir;
    entry.mtime = file_time_to_utc(record.file_time);
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quillon::engine
