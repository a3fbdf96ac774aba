/*
 * Turns one MLSD fact line into a DirEntry and renders numeric Unix modes as text. The parser cuts
 * the line at its first space, takes the facts left to right, and holds back mode, perm, owner and
 * group until the last one is read, so their order in the line does not matter. The mode then goes
 * through the two formatting functions, with the entry type deciding the first letter.
 */
#include "engine/ftp/mlsd.hpp"

#include <fmt/format.h>

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/ftp/detail/listing_text.hpp"
#include "engine/ftp/listing_dates.hpp"

namespace quillon::engine::ftp {

namespace {

using detail::parse_unsigned;
using detail::parse_unsigned_plus;
using detail::Pattern;

const Pattern& modify_pattern() {
  // Compiled once, on first use. A fraction such as ".250" is matched outside the six groups, so
  // it is accepted and dropped.
  static const Pattern pattern{R"(^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})(?:\.\d+)?$)"};
  return pattern;
}

std::string lower_text(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return core::utf8_to_lower(text);
  }
  return core::ascii_lower(text);
}

std::optional<core::FileTime> parse_modify(std::string_view value) {
  std::array<std::string_view, 6> g;
  if (!modify_pattern().full(value, g)) return std::nullopt;
  std::array<std::uint32_t, 6> n{};
  for (std::size_t k = 0; k < g.size(); ++k) {
    const auto v = parse_unsigned<std::uint32_t>(g[k]);
    if (!v) return std::nullopt;
    n[k] = *v;
  }
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(n[0])}, month{n[1]}, day{n[2]}};
  // date.ok() turns down days like 30 February. The clock goes on as seconds of the day: 13:05:09
  // is 46800 + 300 + 9 = 47109.
  if (!date.ok() || n[3] > 23 || n[4] > 59 || n[5] > 59) return std::nullopt;
  return listing_time_to_utc(ListingDateTime{sys_days{date}, n[3] * 3600 + n[4] * 60 + n[5], 0}, 0);
}

// Owner and group facts outrank one another: uid/gid 1, owner/group 2, ownername/groupname 3.
struct RankedText {
  std::string text;
  int rank = 0;

  void offer(std::string_view value, int fact_rank) {
    // With ">=" a later fact of equal rank replaces the earlier one, while a lower rank is
    // ignored: ownername then uid keeps the name, and so does uid then ownername.
    if (fact_rank >= rank) text = value, rank = fact_rank;
  }
};

}  // namespace

std::optional<DirEntry> parse_mlsd_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Only the first space separates, so in "type=file;size=5; a b.txt" the name keeps its inner
  // space: "a b.txt".
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, space);

  DirEntry entry;
  entry.name = std::string(line.substr(space + 1));
  std::optional<std::uint32_t> mode;
  std::optional<std::string> perm;
  RankedText owner, group;

  while (!facts.empty()) {
    const auto end = facts.find(';');
    const std::string_view piece = facts.substr(0, end);
    facts = end == std::string_view::npos ? std::string_view{} : facts.substr(end + 1);
    const auto eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // An empty key comes from ";;" or "=x"; a fact without "=" keeps its key and gets an empty
    // value.
    if (raw_key.empty()) continue;
    const std::string key = core::ascii_lower(raw_key);
    if (key == "type") {
      const std::string type = lower_text(value);
      if (type == "cdir" || type == "pdir") return std::nullopt;
      if (type == "dir") {
        entry.is_dir = true;
      } else if (type.starts_with("os.unix=slink") || type.starts_with("os.unix=symlink")) {
        entry.is_link = true;
        const auto colon = value.find(':');
        if (colon != std::string_view::npos && colon + 1 < value.size()) {
          // Cut from the value as sent, not from its lowercased copy, because the target's case
          // matters.
          entry.link_target = std::string(value.substr(colon + 1));
        } else {
          entry.link_target.reset();
        }
      }
    } else if (key == "size" || key == "sizd") {
      entry.size = parse_unsigned_plus<std::uint64_t>(value);
    } else if (key == "modify") {
      entry.mtime = parse_modify(value);
      entry.mtime_precision =
          static_cast<std::uint8_t>(entry.mtime ? TimePrecision::Second : TimePrecision::None);
    } else if (key == "perm") {
      perm = std::string(value);
    } else if (key == "unix.mode") {
      mode = parse_unsigned_plus<std::uint32_t>(value, 8);
    } else if (key == "unix.uid") {
      owner.offer(value, 1);
    } else if (key == "unix.owner") {
      owner.offer(value, 2);
    } else if (key == "unix.ownername") {
      owner.offer(value, 3);
    } else if (key == "unix.gid") {
      group.offer(value, 1);
    } else if (key == "unix.group") {
      group.offer(value, 2);
    } else if (key == "unix.groupname") {
      group.offer(value, 3);
    }
  }

  // The joining space is trimmed off when either side is missing.
  entry.owner = std::string(core::trim_unicode_whitespace(owner.text + " " + group.text));
  if (mode) {
    // Done after the loop because "type" may follow "unix.mode". A numeric mode wins over "perm"
    // wherever the two stand.
    std::string text = format_unix_permissions(*mode, entry.is_dir);
    if (entry.is_link) text[0] = 'l';
    entry.permissions = permissions_with_mode(text, *mode);
  } else if (perm) {
    entry.permissions = std::move(*perm);
  }
  entry.format_guessed = false;
  return entry;
}

std::string format_unix_permissions(std::uint32_t mode, bool is_dir) {
  std::string text(10, '-');
  if (is_dir) text[0] = 'd';
  struct Class {
    std::uint32_t read, write, execute, special;
    char both, special_only;
  };
  constexpr std::array<Class, 3> kClasses{{
      {0400, 0200, 0100, 04000, 's', 'S'},
      {040, 020, 010, 02000, 's', 'S'},
      {04, 02, 01, 01000, 't', 'T'},
  }};
  for (std::size_t k = 0; k < kClasses.size(); ++k) {
    const auto& c = kClasses[k];
    char* triplet = text.data() + 1 + 3 * k;
    if (mode & c.read) triplet[0] = 'r';
    if (mode & c.write) triplet[1] = 'w';
    const bool x = mode & c.execute;
    const bool special = mode & c.special;
    // A special bit without execute gives the capital letter: 04644 becomes "-rwSr--r--".
    triplet[2] = x && special ? c.both : special ? c.special_only : x ? 'x' : '-';
  }
  return text;
}

std::string permissions_with_mode(std::string_view text, std::uint32_t mode) {
  // Four digits is a minimum width, so a mode with file type bits prints in full, as in 0100644
  // giving "100644".
  return fmt::format("{} ({:04o})", text, mode);
}

}  // namespace quillon::engine::ftp
