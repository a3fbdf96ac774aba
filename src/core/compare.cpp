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

}  // namespace

bool file_list_is_less(const FileListRow& a, const FileListRow& b, std::int32_t grouping,
                       std::int32_t column, bool ascending, std::int32_t name_mode) {
  return key_less(make_key(a, column), make_key(b, column),
                  order_params(grouping, column, ascending, name_mode, false));
}

namespace {

// The first eight bytes of a text, big end first, zeros after its end.
std::uint64_t leading_bytes(std::string_view text) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    out <<= 8;
    if (i < text.size()) out |= static_cast<unsigned char>(text[i]);
  }
  return out;
}

// The order of the rows by their keys taken sixteen bytes at a time. A row's place is given by
// a list of keys compared one after another: its folder group, the column's number or text,
// the name in the mode's order (bytes that sort as the mode sorts), the name's own bytes, and
// last its position, so that equal rows keep their order. All rows are sorted by the first
// sixteen bytes of the first key that tells them apart (with the group ahead of them); every
// run of rows still equal is sorted again by the next sixteen bytes, or by the next key once a
// key has ended, and so on. Most runs end after the first pass, so a row's bytes are read once
// or twice instead of once per comparison.
class WordSort {
 public:
  // A key: a text per row, or a number per row (with whether the row has one); read downwards
  // when `descending`.
  struct Key {
    std::vector<std::string_view> texts;
    std::vector<std::uint64_t> numbers;
    bool descending = false;
  };

  WordSort(std::vector<std::uint16_t> groups, std::vector<Key> keys)
      : groups_(std::move(groups)), keys_(std::move(keys)) {}

  std::vector<std::size_t> order() {
    const std::size_t n = groups_.size();
    std::vector<Item> items(n);
    for (std::size_t i = 0; i < n; ++i) {
      items[i].index = static_cast<std::uint32_t>(i);
      items[i].group = groups_[i];
    }
    refine(items.data(), items.data() + n, 0, 0, true);
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = items[i].index;
    return out;
  }

 private:
  // Bytes of a key read in one pass.
  static constexpr std::size_t kStep = 16;

  struct Item {
    // The sixteen bytes of the key being read, big end first.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t index = 0;
    std::uint16_t group = 0;
    // For a text: how many of its bytes are left from this pass on, kStep + 1 for more, which
    // tells a shorter text from a longer one whose bytes here end in zero bytes.
    std::uint8_t left = 0;
  };

  static bool word_less(const Item& a, const Item& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.left < b.left;
  }
  static bool same_word(const Item& a, const Item& b) {
    return a.high == b.high && a.low == b.low && a.left == b.left;
  }

  void read_words(Item* first, Item* last, std::size_t key, std::size_t depth) const {
    const Key& k = keys_[key];
    constexpr auto kMore = static_cast<std::uint8_t>(kStep + 1);
    for (Item* it = first; it != last; ++it) {
      if (!k.texts.empty()) {
        const std::string_view text = k.texts[it->index];
        const std::string_view rest = text.substr(std::min(text.size(), depth * kStep));
        it->high = leading_bytes(rest);
        it->low = rest.size() > 8 ? leading_bytes(rest.substr(8)) : 0;
        it->left = static_cast<std::uint8_t>(std::min<std::size_t>(rest.size(), kMore));
      } else {
        it->high = k.numbers[it->index];
        it->low = 0;
        it->left = 0;
      }
      if (k.descending) {
        it->high = ~it->high;
        it->low = ~it->low;
        it->left = static_cast<std::uint8_t>(kMore - it->left);
      }
    }
  }

  // Sorts [first, last), whose rows are equal in the keys before `key` and in the first
  // `depth` passes of `key` (and, unless `top`, in their group).
  void refine(Item* first, Item* last, std::size_t key, std::size_t depth, bool top) const {
    if (last - first < 2) return;
    if (key == keys_.size()) {
      std::sort(first, last, [](const Item& a, const Item& b) { return a.index < b.index; });
      return;
    }
    read_words(first, last, key, depth);
    if (top) {
      std::sort(first, last, [](const Item& a, const Item& b) {
        if (a.group != b.group) return a.group < b.group;
        return word_less(a, b);
      });
    } else if (std::any_of(first + 1, last, [&](const Item& i) { return !same_word(i, *first); })) {
      std::sort(first, last, word_less);
    }
    const bool text = !keys_[key].texts.empty();
    const auto more = static_cast<std::uint8_t>(keys_[key].descending ? 0 : kStep + 1);
    for (Item* run = first; run != last;) {
      Item* end = run + 1;
      while (end != last && same_word(*end, *run) && end->group == run->group) ++end;
      // A text with bytes left goes on with its next bytes; else the next key decides.
      if (text && run->left == more) {
        refine(run, end, key, depth + 1, false);
      } else {
        refine(run, end, key + 1, 0, false);
      }
      run = end;
    }
  }

  std::vector<std::uint16_t> groups_;
  std::vector<Key> keys_;
};

}  // namespace

FileListSortKeys::FileListSortKeys(std::int32_t column, std::int32_t name_mode, std::size_t rows)
    : column_(column), name_mode_(name_mode) {
  names_.reserve(rows);
  name_keys_.reserve(rows);
  folders_.reserve(rows);
  switch (key_kind(column)) {
    case KeyKind::Number:
      numbers_.reserve(rows);
      has_number_.reserve(rows);
      break;
    case KeyKind::Text:
      texts_.reserve(rows);
      break;
    case KeyKind::Name:
      break;
  }
}

void FileListSortKeys::add(const FileListSortItem& row) {
  const std::string_view name = row.name;
  names_.push_back(name);
  folders_.push_back(row.is_dir ? 1 : 0);
  const SortKey key = make_key(row, column_);
  if (key_kind(column_) == KeyKind::Number) {
    numbers_.push_back(key.number);
    has_number_.push_back(key.has_number ? 1 : 0);
  } else if (key_kind(column_) == KeyKind::Text) {
    texts_.push_back(key.text);
  }
  // The name turned once into bytes that sort in the mode's order: the lower-cased name, or
  // its natural key; a name that is its own key is not copied.
  if (name_mode_ == static_cast<std::int32_t>(NameSortMode::CaseSensitive)) {
    name_keys_.push_back(name);
    return;
  }
  thread_local std::string scratch;
  scratch.clear();
  if (name_mode_ == static_cast<std::int32_t>(NameSortMode::Natural)) {
    if (!append_natural_key(name, scratch)) unusable_.push_back(names_.size() - 1);
    name_keys_.push_back(keys_made_.add(scratch));
    return;
  }
  bool ascii = true;
  bool upper = false;
  for (const char c : name) {
    ascii = ascii && (c & 0x80) == 0;
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!ascii) {
    name_keys_.push_back(keys_made_.add(utf8_to_lower(name)));
  } else if (upper) {
    for (const char c : name) scratch += ascii_lower(c);
    name_keys_.push_back(keys_made_.add(scratch));
  } else {
    name_keys_.push_back(name);
  }
}

std::vector<std::size_t> file_list_key_order(FileListSortKeys keys, std::int32_t grouping,
                                             bool ascending) {
  const std::size_t n = keys.names_.size();
  const bool sensitive = keys.name_mode_ == static_cast<std::int32_t>(NameSortMode::CaseSensitive);
  const OrderParams params =
      order_params(grouping, keys.column_, ascending, keys.name_mode_, !sensitive);
  if (!keys.unusable_.empty()) {
    // A character that lower-cases to several has no key of bytes in the natural order: the
    // rows are compared name by name.
    std::vector<SortKey> full(n);
    for (std::size_t i = 0; i < n; ++i) {
      SortKey& k = full[i];
      k.name = keys.names_[i];
      k.lowered = keys.name_keys_[i];
      k.is_dir = keys.folders_[i] != 0;
      if (!keys.numbers_.empty()) {
        k.number = keys.numbers_[i];
        k.has_number = keys.has_number_[i] != 0;
      }
      if (!keys.texts_.empty()) k.text = keys.texts_[i];
    }
    for (const std::size_t row : keys.unusable_) full[row].lowered_usable = false;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return key_less(full[a], full[b], params);
    });
    return order;
  }

  std::vector<std::uint16_t> groups(n, 0);
  const bool folders_last = grouping == static_cast<std::int32_t>(DirectoryGrouping::FoldersLast);
  if (grouping != static_cast<std::int32_t>(DirectoryGrouping::Mixed)) {
    for (std::size_t i = 0; i < n; ++i) groups[i] = (keys.folders_[i] != 0) == folders_last ? 2 : 0;
  }
  std::vector<WordSort::Key> order_keys;
  if (params.kind == KeyKind::Number) {
    for (std::size_t i = 0; i < n; ++i) {
      // A missing value sorts first upwards, last downwards.
      if ((keys.has_number_[i] != 0) == ascending) groups[i] += 1;
      if (keys.has_number_[i] == 0) keys.numbers_[i] = 0;
    }
    order_keys.push_back(WordSort::Key{{}, std::move(keys.numbers_), !ascending});
  } else if (params.kind == KeyKind::Text) {
    order_keys.push_back(WordSort::Key{std::move(keys.texts_), {}, !ascending});
  }
  const bool names_down = params.name_column && !ascending;
  order_keys.push_back(WordSort::Key{std::move(keys.name_keys_), {}, names_down});
  if (!sensitive) order_keys.push_back(WordSort::Key{std::move(keys.names_), {}, names_down});
  return WordSort(std::move(groups), std::move(order_keys)).order();
}

std::vector<std::size_t> file_list_sort_order(std::span<const FileListRow> rows,
                                              std::int32_t grouping, std::int32_t column,
                                              bool ascending, std::int32_t name_mode) {
  FileListSortKeys keys(column, name_mode, rows.size());
  for (const FileListRow& r : rows) {
    keys.add({r.is_dir, r.size, r.name, r.type_text, r.modified, r.permissions, r.owner});
  }
  return file_list_key_order(std::move(keys), grouping, ascending);
}

}  // namespace quillon::core
