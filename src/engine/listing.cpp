/*
 * Builds directory listings and their entries, and converts the times and permission texts found
 * in them. Backend data comes in as bare names or as records with Windows file times and leaves as
 * DirEntry values; the record path runs each time through file_time_to_utc. In the other
 * direction, permission text is tried against three notations in turn until one yields a mode. The
 * functions share no state of their own, so they need no call order, but the heap trim acts on the
 * whole process.
 */
#include "engine/listing.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/unicode.hpp"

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

bool dir_listing_has_name_like(const DirListing& listing, std::string_view name) {
  // Lower-cases first and composes afterwards, on both sides alike, so a precomposed "É" matches
  // an "e" followed by a combining acute.
  const auto folded = [](std::string_view text) {
    return core::utf8_nfc(core::utf8_to_lower(text));
  };
  const std::string wanted = folded(name);
  return std::any_of(listing.entries.begin(), listing.entries.end(),
                     [&](const DirEntry& entry) { return folded(entry.name) == wanted; });
}

std::size_t give_back_free_heap(std::size_t at_least) {
  // The free bytes of every arena (the walk of mallinfo2 is cheap beside the trim, which
  // touches every free chunk).
  const std::size_t unused = ::mallinfo2().fordblks;
  // The count was taken before the trim and is returned either way, so the result alone does not
  // say that memory was handed back; compare it with `at_least` for that.
  if (unused >= at_least) ::malloc_trim(0);
  return unused;
}

// Copies the view into its own string, so the caller may reuse its buffer. Lines past the limit
// are dropped silently.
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
  // The epoch is a whole number of seconds, so dividing first loses nothing, and the check above
  // keeps the subtraction from wrapping. For example, 116'444'736'015'000'000 gives 1 second and
  // 500'000'000 nanoseconds.
  const std::uint64_t seconds = file_time / kFileTimeUnitsPerSecond - 11'644'473'600ULL;
  const std::uint64_t nanos = (file_time % kFileTimeUnitsPerSecond) * 100;
  // A time past what a FileTime holds (early in 2262) has no time rather than a wrapped one.
  constexpr auto kMaxNanos =
      static_cast<std::uint64_t>(std::numeric_limits<core::FileTime::rep>::max());
  // Compares by division because multiplying `seconds` out could itself overflow; `nanos` is below
  // one second, so the subtraction cannot wrap.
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
    // Follows the converted time, not the record: a file_time of 0 leaves both the time and its
    // precision unset.
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Three or four octal digits, optionally after one "0": the number they write.
std::optional<std::uint32_t> octal_mode(std::string_view digits) {
  // "00644" becomes "0644", while "10644" keeps five digits and is refused below.
  if (digits.size() == 5 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() < 3 || digits.size() > 4) return std::nullopt;
  std::uint32_t mode = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::nullopt;
    // "755" runs 7, 61, 493, which is 0755; four digits reach at most 07777.
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return mode;
}

// The first "(digits)" in the text whose digits read as an octal mode.
std::optional<std::uint32_t> parenthesised_mode(std::string_view text) {
  for (std::size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    const std::size_t close = text.find(')', open + 1);
    // With no ")" after this "(", a later "(" has none either.
    if (close == std::string_view::npos) return std::nullopt;
    if (const auto mode = octal_mode(text.substr(open + 1, close - open - 1))) return mode;
  }
  return std::nullopt;
}

// The nine "rwx" letters (a tenth, the type, in front is passed over), with the special bits
// "s", "t" (executable) and "S", "T", "L", "l" (not executable).
std::optional<std::uint32_t> letters_mode(std::string_view text) {
  // Marks go before the length test: "drwxr-sr-x+" has eleven characters and must come down to
  // ten.
  while (!text.empty() && (text.back() == '+' || text.back() == '.' || text.back() == '@')) {
    text.remove_suffix(1);
  }
  // The type character is dropped unread, so a non-ASCII byte there would otherwise pass.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (text.size() == 10) {
    text.remove_prefix(1);
  } else if (text.size() != 9) {
    return std::nullopt;
  }
  constexpr std::array<std::uint32_t, 3> kShift{6, 3, 0};
  constexpr std::array<std::uint32_t, 3> kSpecial{04000, 02000, 01000};
  std::uint32_t mode = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const char r = text[3 * k], w = text[3 * k + 1], x = text[3 * k + 2];
    if (r == 'r') {
      mode |= 4u << kShift[k];
    } else if (r != '-') {
      return std::nullopt;
    }
    if (w == 'w') {
      mode |= 2u << kShift[k];
    } else if (w != '-') {
      return std::nullopt;
    }
    switch (x) {
      case '-':
        break;
      case 'x':
        mode |= 1u << kShift[k];
        break;
      case 's':
      case 't':
        // The position picks the special bit, not the letter: in "rwxr-sr-x" the group's "s" adds
        // 02010, giving 02755.
        mode |= (1u << kShift[k]) | kSpecial[k];
        break;
      case 'S':
      case 'T':
      case 'L':
      case 'l':
        mode |= kSpecial[k];
        break;
      default:
        return std::nullopt;
    }
  }
  return mode;
}

}  // namespace

std::optional<std::uint32_t> permission_mode_from_text(std::string_view text) {
  // The later length tests count characters exactly, so surrounding whitespace would make them
  // fail.
  text = core::trim_unicode_whitespace(text);
  if (const auto mode = parenthesised_mode(text)) return mode;
  if (const auto mode = octal_mode(text)) return mode;
  return letters_mode(text);
}

}  // namespace quillon::engine
