#include "core/compare.hpp"

#include <unicode/utf8.h>

#include "core/unicode.hpp"

namespace quillon::core {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes: code-point order for UTF-8.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_case_insensitive(std::string_view a, std::string_view b) {
  // Fast path while both texts are ASCII: one byte lower-cases to one byte.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char ca = a[i];
    const char cb = b[i];
    if (((ca | cb) & 0x80) != 0) break;
    const char la = ascii_lower(ca);
    const char lb = ascii_lower(cb);
    if (la != lb) return static_cast<unsigned char>(la) <=> static_cast<unsigned char>(lb);
  }
  if (i == n) {
    // One text is an ASCII prefix of the other, case aside; a non-empty remainder
    // lower-cases to a non-empty text, so the longer text sorts after.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return compare_bytes(a, b);
  }
  const auto by_lower = compare_bytes(utf8_to_lower(a), utf8_to_lower(b));
  if (by_lower != 0) return by_lower;
  return compare_bytes(a, b);
}

// The full lower-case mapping of the character at `i` (ASCII in place, others through ICU),
// and the index after it.
std::string_view lower_char(std::string_view text, std::size_t& i, std::string& buffer,
                            char& ascii) {
  const char c = text[i];
  if ((c & 0x80) == 0) {
    ascii = ascii_lower(c);
    ++i;
    return std::string_view(&ascii, 1);
  }
  std::int64_t next = static_cast<std::int64_t>(i);
  U8_FWD_1(text.data(), next, static_cast<std::int64_t>(text.size()));
  buffer = utf8_to_lower(text.substr(i, static_cast<std::size_t>(next) - i));
  i = static_cast<std::size_t>(next);
  return buffer;
}

}  // namespace

std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::string buffer_a;
  std::string buffer_b;
  while (true) {
    if (j == b.size())
      return i == a.size() ? std::strong_ordering::equal : std::strong_ordering::greater;
    if (i == a.size()) return std::strong_ordering::less;

    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      std::size_t ea = i;
      while (ea < a.size() && is_ascii_digit(a[ea])) ++ea;
      std::size_t eb = j;
      while (eb < b.size() && is_ascii_digit(b[eb])) ++eb;
      std::size_t sa = i;
      while (sa < ea && a[sa] == '0') ++sa;
      std::size_t sb = j;
      while (sb < eb && b[sb] == '0') ++sb;
      // More significant digits is the greater number; the same count compares digit-wise.
      if (ea - sa != eb - sb) return (ea - sa) <=> (eb - sb);
      if (const auto c = compare_bytes(a.substr(sa, ea - sa), b.substr(sb, eb - sb)); c != 0) {
        return c;
      }
      // Equal numbers: more leading zeros sorts after (x2 before x02).
      if (ea - i != eb - j) return (ea - i) <=> (eb - j);
      i = ea;
      j = eb;
      continue;
    }

    char ascii_a;
    char ascii_b;
    const std::string_view la = lower_char(a, i, buffer_a, ascii_a);
    const std::string_view lb = lower_char(b, j, buffer_b, ascii_b);
    if (const auto c = compare_bytes(la, lb); c != 0) return c;
  }
}

std::strong_ordering compare_names_by_mode(std::string_view a, std::string_view b,
                                           std::int32_t mode) {
  switch (mode) {
    case static_cast<std::int32_t>(NameSortMode::CaseSensitive):
      return compare_bytes(a, b);
    case static_cast<std::int32_t>(NameSortMode::Natural):
      if (const auto c = natural_compare(a, b); c != 0) return c;
      return compare_bytes(a, b);
    default:
      return compare_case_insensitive(a, b);
  }
}

bool file_list_is_less(const FileListRow& a, const FileListRow& b, std::int32_t grouping,
                       std::int32_t column, bool ascending, std::int32_t name_mode) {
  if (grouping != static_cast<std::int32_t>(DirectoryGrouping::Mixed) && a.is_dir != b.is_dir) {
    const bool folders_last = grouping == static_cast<std::int32_t>(DirectoryGrouping::FoldersLast);
    return folders_last ? b.is_dir : a.is_dir;
  }

  auto key = std::strong_ordering::equal;
  const auto optional_key = [](const auto& x, const auto& y) {
    if (x && y) return *x <=> *y;
    return x.has_value() <=> y.has_value();  // a missing value sorts first
  };
  switch (column) {
    case static_cast<std::int32_t>(SortColumn::Name):
      break;
    case static_cast<std::int32_t>(SortColumn::Type):
      key = compare_bytes(a.type_text, b.type_text);
      break;
    case static_cast<std::int32_t>(SortColumn::Modified):
      key = optional_key(a.modified, b.modified);
      break;
    case static_cast<std::int32_t>(SortColumn::Permissions):
      key = compare_bytes(a.permissions, b.permissions);
      break;
    case static_cast<std::int32_t>(SortColumn::Owner):
      key = compare_bytes(a.owner, b.owner);
      break;
    default:
      key = optional_key(a.size, b.size);
      break;
  }
  if (key != 0) return ascending ? key < 0 : key > 0;

  const auto by_name = compare_names_by_mode(a.name, b.name, name_mode);
  if (column == static_cast<std::int32_t>(SortColumn::Name) && !ascending) return by_name > 0;
  return by_name < 0;
}

}  // namespace quillon::core
