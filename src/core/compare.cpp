#include "core/compare.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/ascii.hpp"
#include "core/sort_items.hpp"
#include "core/unicode.hpp"

namespace quillon::core {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// How many leading bytes the two texts share, eight at a time.
std::size_t common_prefix_length(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      }
      break;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes: code-point order for UTF-8.
  return a.compare(b) <=> 0;
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x3A3;

// The code point at `i` (U+FFFD for an ill-formed part); advances `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::int64_t next = static_cast<std::int64_t>(i);
  UChar32 cp;
  U8_NEXT(text.data(), next, static_cast<std::int64_t>(text.size()), cp);
  i = static_cast<std::size_t>(next);
  return cp < 0 ? kReplacement : static_cast<char32_t>(cp);
}

// The lower-cased code points of a text, one at a time.
class LowerStream {
 public:
  LowerStream(std::string_view text, std::size_t from) : text_(text), i_(from) {}

  // False at the end. `sigma` is raised at a capital sigma, whose mapping depends on context.
  bool next(char32_t& out, bool& sigma) {
    if (pending_ != 0) {
      out = pending_;
      pending_ = 0;
      return true;
    }
    if (i_ == text_.size()) return false;
    const char32_t c = next_code_point(text_, i_);
    if (c == kCapitalSigma) sigma = true;
    const LoweredCodePoint lowered = lower_code_point(c);
    out = lowered.code_points[0];
    if (lowered.count == 2) pending_ = lowered.code_points[1];
    return true;
  }

 private:
  std::string_view text_;
  std::size_t i_;
  char32_t pending_ = 0;
};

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

  // Code point by code point from the first non-ASCII character (code-point order is the
  // byte order of the lower-cased UTF-8 texts).
  LowerStream sa(a, i);
  LowerStream sb(b, i);
  bool sigma = false;
  auto by_lower = std::strong_ordering::equal;
  while (true) {
    char32_t ca = 0;
    char32_t cb = 0;
    const bool more_a = sa.next(ca, sigma);
    const bool more_b = sb.next(cb, sigma);
    if (sigma) {
      // A capital sigma lower-cases by its context: map the whole texts.
      by_lower = compare_bytes(utf8_to_lower(a), utf8_to_lower(b));
      break;
    }
    if (!more_a || !more_b) {
      by_lower = more_a <=> more_b;
      break;
    }
    if (ca != cb) return ca <=> cb;
  }
  if (by_lower != 0) return by_lower;
  return compare_bytes(a, b);
}

// Compares the full lower-case mappings of the characters at `i` and `j` and advances both.
std::strong_ordering compare_lowered_chars(std::string_view a, std::size_t& i, std::string_view b,
                                           std::size_t& j) {
  const char ca = a[i];
  const char cb = b[j];
  if (((ca | cb) & 0x80) == 0) {
    ++i;
    ++j;
    return static_cast<unsigned char>(ascii_lower(ca)) <=>
           static_cast<unsigned char>(ascii_lower(cb));
  }
  const LoweredCodePoint la = lower_code_point(next_code_point(a, i));
  const LoweredCodePoint lb = lower_code_point(next_code_point(b, j));
  for (int k = 0; k < la.count && k < lb.count; ++k) {
    if (la.code_points[k] != lb.code_points[k]) return la.code_points[k] <=> lb.code_points[k];
  }
  return la.count <=> lb.count;
}

}  // namespace

std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  // Identical leading bytes compare equal, except that a run of digits must be read whole
  // and a character whole: start at the last such boundary of the common prefix.
  std::size_t common = common_prefix_length(a, b);
  while (common > 0 &&
         (is_ascii_digit(a[common - 1]) || (common < a.size() && (a[common] & 0xC0) == 0x80) ||
          (common < b.size() && (b[common] & 0xC0) == 0x80))) {
    --common;
  }
  std::size_t i = common;
  std::size_t j = common;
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

    if (const auto c = compare_lowered_chars(a, i, b, j); c != 0) return c;
  }
}

namespace {

// Appends a text whose bytes sort as natural_compare sorts the name. Each character becomes
// its own lower-case mapping; each run of ASCII digits becomes "0" (below or above every
// other character exactly as any digit is), the count of its significant digits, those
// digits, and its full length (more leading zeros sort after). A count is one byte below
// 255, else 255 and four bytes, big end first. False when a character lower-cases to
// several, whose order the bytes cannot show.
bool append_natural_key(std::string_view text, std::string& out) {
  const auto append_count = [&out](std::size_t n) {
    if (n < 0xFF) {
      out += static_cast<char>(n);
      return;
    }
    out += static_cast<char>(0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (is_ascii_digit(text[i])) {
      std::size_t end = i;
      while (end < text.size() && is_ascii_digit(text[end])) ++end;
      std::size_t first = i;
      while (first < end && text[first] == '0') ++first;
      out += '0';
      append_count(end - first);
      out.append(text.substr(first, end - first));
      append_count(end - i);
      i = end;
    } else if ((text[i] & 0x80) == 0) {
      out += ascii_lower(text[i++]);
    } else {
      const LoweredCodePoint lowered = lower_code_point(next_code_point(text, i));
      if (lowered.count != 1) return false;
      char buffer[4];
      std::int32_t length = 0;
      U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(lowered.code_points[0]));
      out.append(buffer, static_cast<std::size_t>(length));
    }
  }
  return true;
}

}  // namespace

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

namespace {

enum class KeyKind { Name, Number, Text };

KeyKind key_kind(std::int32_t column) {
  switch (column) {
    case static_cast<std::int32_t>(SortColumn::Name):
      return KeyKind::Name;
    case static_cast<std::int32_t>(SortColumn::Type):
    case static_cast<std::int32_t>(SortColumn::Permissions):
    case static_cast<std::int32_t>(SortColumn::Owner):
      return KeyKind::Text;
    default:  // Size, Modified, and any other number as Size
      return KeyKind::Number;
  }
}

// What the order reads of one row for one sort column.
struct SortKey {
  std::string_view name;
  std::string_view lowered;    // the lower-cased name, when prepared in advance
  bool lowered_usable = true;  // false: compare the names themselves
  std::string_view text;       // Type, Permissions or Owner
  std::uint64_t number = 0;    // Size, or Modified mapped to unsigned order
  bool has_number = false;
  bool is_dir = false;
};

template <class Row>
SortKey make_key(const Row& row, std::int32_t column) {
  SortKey key;
  key.name = row.name;
  key.is_dir = row.is_dir;
  switch (column) {
    case static_cast<std::int32_t>(SortColumn::Name):
      break;
    case static_cast<std::int32_t>(SortColumn::Type):
      key.text = row.type_text;
      break;
    case static_cast<std::int32_t>(SortColumn::Permissions):
      key.text = row.permissions;
      break;
    case static_cast<std::int32_t>(SortColumn::Owner):
      key.text = row.owner;
      break;
    case static_cast<std::int32_t>(SortColumn::Modified):
      key.has_number = row.modified.has_value();
      if (row.modified) {
        // Flipping the sign bit keeps the order of signed counts in unsigned numbers.
        key.number = static_cast<std::uint64_t>(row.modified->time_since_epoch().count()) ^
                     (std::uint64_t{1} << 63);
      }
      break;
    default:
      key.has_number = row.size.has_value();
      key.number = row.size.value_or(0);
      break;
  }
  return key;
}

struct OrderParams {
  std::int32_t grouping;
  KeyKind kind;
  bool name_column;
  bool ascending;
  std::int32_t name_mode;
  bool lowered_ready;  // keys carry their names as bytes in the mode's order
};

OrderParams order_params(std::int32_t grouping, std::int32_t column, bool ascending,
                         std::int32_t name_mode, bool lowered_ready) {
  return {grouping,  key_kind(column), column == static_cast<std::int32_t>(SortColumn::Name),
          ascending, name_mode,        lowered_ready};
}

bool key_less(const SortKey& a, const SortKey& b, const OrderParams& p) {
  if (p.grouping != static_cast<std::int32_t>(DirectoryGrouping::Mixed) && a.is_dir != b.is_dir) {
    const bool folders_last =
        p.grouping == static_cast<std::int32_t>(DirectoryGrouping::FoldersLast);
    return folders_last ? b.is_dir : a.is_dir;
  }

  auto key = std::strong_ordering::equal;
  if (p.kind == KeyKind::Text) {
    key = compare_bytes(a.text, b.text);
  } else if (p.kind == KeyKind::Number) {
    // A missing value sorts first.
    key = a.has_number && b.has_number ? a.number <=> b.number : a.has_number <=> b.has_number;
  }
  if (key != 0) return p.ascending ? key < 0 : key > 0;

  auto by_name = std::strong_ordering::equal;
  if (p.lowered_ready && a.lowered_usable && b.lowered_usable) {
    by_name = compare_bytes(a.lowered, b.lowered);
    if (by_name == 0) by_name = compare_bytes(a.name, b.name);
  } else {
    by_name = compare_names_by_mode(a.name, b.name, p.name_mode);
  }
  if (p.name_column && !p.ascending) return by_name > 0;
  return by_name < 0;
}

// The leading part of a row's place in the order: the folder group and, for a number column,
// whether the number is known, in `rank`; the number, or the first eight bytes of the text the
// order compares first (big end first, zeros after its end), in `prefix`. Both are flipped
// where the order runs downwards, so that a smaller pair always sorts first and an equal pair
// leaves the decision to the full keys.
struct PackedKey {
  std::uint64_t prefix = 0;
  std::uint32_t rank = 0;
  std::size_t index = 0;
};

std::uint64_t leading_bytes(std::string_view text) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    out <<= 8;
    if (i < text.size()) out |= static_cast<unsigned char>(text[i]);
  }
  return out;
}

PackedKey pack_key(const SortKey& key, const OrderParams& p, bool names_usable, std::size_t index) {
  PackedKey out;
  out.index = index;
  if (p.grouping == static_cast<std::int32_t>(DirectoryGrouping::FoldersLast)) {
    out.rank = key.is_dir ? 2 : 0;
  } else if (p.grouping != static_cast<std::int32_t>(DirectoryGrouping::Mixed)) {
    out.rank = key.is_dir ? 0 : 2;
  }
  switch (p.kind) {
    case KeyKind::Number:
      // A missing value sorts first, upwards.
      out.rank += (key.has_number == p.ascending) ? 1 : 0;
      out.prefix = p.ascending ? key.number : ~key.number;
      if (!key.has_number) out.prefix = 0;
      break;
    case KeyKind::Text:
      out.prefix = p.ascending ? leading_bytes(key.text) : ~leading_bytes(key.text);
      break;
    case KeyKind::Name:
      // Only names whose keys compare as bytes: the prepared keys, or the names themselves in
      // the case-sensitive mode.
      if (p.lowered_ready ? names_usable
                          : p.name_mode == static_cast<std::int32_t>(NameSortMode::CaseSensitive)) {
        const std::uint64_t bytes = leading_bytes(p.lowered_ready ? key.lowered : key.name);
        out.prefix = p.ascending ? bytes : ~bytes;
      }
      break;
  }
  return out;
}

}  // namespace

bool file_list_is_less(const FileListRow& a, const FileListRow& b, std::int32_t grouping,
                       std::int32_t column, bool ascending, std::int32_t name_mode) {
  return key_less(make_key(a, column), make_key(b, column),
                  order_params(grouping, column, ascending, name_mode, false));
}

namespace {

template <class Row>
std::vector<std::size_t> sort_order(std::span<const Row> rows, std::int32_t grouping,
                                    std::int32_t column, bool ascending, std::int32_t name_mode) {
  std::vector<SortKey> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys[i] = make_key(rows[i], column);
  }

  // The names are copied next to each other, which keeps the comparisons in the cache, and
  // turned once per row into bytes that sort in the mode's order instead of once per
  // comparison (case-insensitive: the lower-cased name; natural: append_natural_key).
  const bool natural = name_mode == static_cast<std::int32_t>(NameSortMode::Natural);
  const bool lowered_ready = name_mode != static_cast<std::int32_t>(NameSortMode::CaseSensitive);
  // First a size that the arena cannot outgrow, so that it is filled without moving and the
  // views into it stay valid. Keys of names with non-ASCII characters are made here; the
  // others are the name lower-cased byte by byte, plus at most eleven bytes per run of digits
  // in a natural key.
  const auto is_ascii = [](std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  };
  std::string non_ascii_keys;  // one after another, in row order
  std::vector<std::size_t> non_ascii_ends;
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view name = rows[i].name;
    total += name.size();
    if (!lowered_ready) continue;
    if (!is_ascii(name)) {
      const std::size_t start = non_ascii_keys.size();
      if (natural) {
        keys[i].lowered_usable = append_natural_key(name, non_ascii_keys);
      } else {
        non_ascii_keys += utf8_to_lower(name);
      }
      total += non_ascii_keys.size() - start;
      non_ascii_ends.push_back(non_ascii_keys.size());
      continue;
    }
    total += name.size();
    if (!natural) continue;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (is_ascii_digit(name[k]) && (k == 0 || !is_ascii_digit(name[k - 1]))) total += 11;
    }
  }

  std::string arena;
  arena.reserve(total);
  const auto append = [&arena](std::string_view text) {
    const std::size_t start = arena.size();
    arena += text;
    return std::string_view(arena).substr(start);
  };
  std::size_t next_non_ascii = 0;
  std::size_t non_ascii_start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view name = rows[i].name;
    keys[i].name = append(name);
    if (!lowered_ready) continue;
    if (!is_ascii(name)) {
      const std::size_t end = non_ascii_ends[next_non_ascii++];
      keys[i].lowered =
          append(std::string_view(non_ascii_keys).substr(non_ascii_start, end - non_ascii_start));
      non_ascii_start = end;
    } else if (natural) {
      const std::size_t start = arena.size();
      append_natural_key(name, arena);
      keys[i].lowered = std::string_view(arena).substr(start);
    } else {
      keys[i].lowered = append(name);
      std::transform(arena.end() - static_cast<std::ptrdiff_t>(name.size()), arena.end(),
                     arena.end() - static_cast<std::ptrdiff_t>(name.size()),
                     [](char c) { return ascii_lower(c); });
    }
  }

  const OrderParams params = order_params(grouping, column, ascending, name_mode, lowered_ready);
  // Each row's leading part of the order packed into two numbers, sorted next to each other:
  // most comparisons end there, and only rows equal in them read their full keys.
  const bool usable =
      std::all_of(keys.begin(), keys.end(), [](const SortKey& k) { return k.lowered_usable; });
  std::vector<PackedKey> packed(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    packed[i] = pack_key(keys[i], params, usable, i);
  }
  std::stable_sort(packed.begin(), packed.end(), [&](const PackedKey& a, const PackedKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_less(keys[a.index], keys[b.index], params);
  });
  std::vector<std::size_t> order(packed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = packed[i].index;
  return order;
}

}  // namespace

std::vector<std::size_t> file_list_sort_order(std::span<const FileListRow> rows,
                                              std::int32_t grouping, std::int32_t column,
                                              bool ascending, std::int32_t name_mode) {
  return sort_order(rows, grouping, column, ascending, name_mode);
}

std::vector<std::size_t> file_list_item_order(std::span<const FileListSortItem> items,
                                              std::int32_t grouping, std::int32_t column,
                                              bool ascending, std::int32_t name_mode) {
  return sort_order(items, grouping, column, ascending, name_mode);
}

}  // namespace quillon::core
