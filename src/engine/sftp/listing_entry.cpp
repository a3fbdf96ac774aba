/*
 * Turns one name entry of a folder listing into a DirEntry. dir_entry_from_name is the way in: it
 * takes size, time and kind from the attributes, the permission text from mode_text and the owner
 * from owner_text, which splits the long name with fields before it falls back to the numeric ids.
 * Nothing is kept between calls, and a time or mode the server left out leaves the matching fields
 * of the entry at their defaults.
 */
#include "engine/sftp/listing_entry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace quillon::engine::sftp {

namespace {

// The length of a white-space character (any Unicode white space, in UTF-8) at the start of
// `text`; 0 when it does not begin with one.
std::size_t space_length(std::string_view text) {
  // The first byte is read unchecked, so the text must not be empty; both loops in fields test the
  // position against the size before they call this.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view bytes) { return text.starts_with(bytes); };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
    return 3;
  }
  if (text.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[2]);
    if (last >= 0x80 && last <= 0x8a) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// The first `count` fields of a text split at runs of white space.
std::vector<std::string_view> fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < count) {
    if (const auto n = space_length(text.substr(i)); n != 0) {
      i += n;
      continue;
    }
    // A field grows byte by byte. A continuation byte inside a longer character can't pass for
    // white space, because each multi-byte sequence tested above begins with its lead byte.
    const std::size_t begin = i;
    while (i < text.size() && space_length(text.substr(i)) == 0) ++i;
    out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

}  // namespace

std::string mode_text(std::uint32_t mode) {
  std::string text(10, '-');
  // The file type sits in the top four bits of the 16-bit mode: 0100755 gives 8, a regular file,
  // which keeps the '-' already in place.
  switch ((mode >> 12) & 0xf) {
    case 1:
      text[0] = 'p';
      break;
    case 2:
      text[0] = 'c';
      break;
    case 4:
      text[0] = 'd';
      break;
    case 6:
      text[0] = 'b';
      break;
    case 10:
      text[0] = 'l';
      break;
    case 12:
      text[0] = 's';
      break;
    default:
      break;
  }
  const char special_set[3] = {'s', 's', 't'};
  const char special_unset[3] = {'S', 'S', 'T'};
  for (int group = 0; group < 3; ++group) {
    const int shift = 6 - 3 * group;
    // Groups 0, 1 and 2 test 04000, 02000 and 01000: set-user-id, set-group-id and sticky.
    const bool special = mode & (04000u >> group);
    if (mode & (4u << shift)) text[1 + 3 * group] = 'r';
    if (mode & (2u << shift)) text[2 + 3 * group] = 'w';
    const bool exec = mode & (1u << shift);
    if (special) {
      // The special bit shares its place with the execute bit, so the case of the letter tells
      // whether execute is set too: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
      text[3 + 3 * group] = exec ? special_set[group] : special_unset[group];
    } else if (exec) {
      text[3 + 3 * group] = 'x';
    }
  }
  return fmt::format("{} ({:04o})", text, mode & 07777);
}

std::string owner_text(const NameEntry& name, bool ignore_longname) {
  if (!ignore_longname) {
    const auto f = fields(name.longname, 4);
    // The long name is free text, so it counts as Unix style only with a ten-byte mode field and a
    // numeric link count. "-rw-r--r-- 1 ann staff" gives "ann staff"; a mode with a trailing '+'
    // has eleven bytes and falls through to the ids.
    if (f.size() == 4 && f[0].size() == 10 &&
        std::string_view("-dlbcps").find(f[0][0]) != std::string_view::npos &&
        f[1].find_first_not_of("0123456789") == std::string_view::npos) {
      return fmt::format("{} {}", f[2], f[3]);
    }
  }
  if (name.attributes.uid)
    return fmt::format("{} {}", *name.attributes.uid, name.attributes.gid.value_or(0));
  return {};
}

DirEntry dir_entry_from_name(const NameEntry& name, bool ignore_longname) {
  DirEntry entry;
  entry.name = name.filename;
  entry.owner = owner_text(name, ignore_longname);
  entry.size = name.attributes.size;
  if (name.attributes.mtime) {
    entry.mtime = core::FileTime(std::chrono::seconds(*name.attributes.mtime));
    entry.mtime_precision = kTimePrecisionSecond;
  }
  if (const auto mode = name.attributes.permissions) {
    entry.permissions = mode_text(*mode);
    entry.is_dir = mode_is_dir(*mode);
    entry.is_link = mode_is_link(*mode);
  }
  return entry;
}

}  // namespace quillon::engine::sftp
