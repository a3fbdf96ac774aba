/*
 * Turns the lines of an FTP directory listing into DirEntry values by offering each line to a set
 * of format readers until one accepts it. parse_listing strips line ends and feeds
 * parse_listing_line, which first settles state left by earlier lines, then splits the line into
 * tokens and tries the format that suits the server type before the rest in kAllFormats order. A
 * reader declines by returning nothing, and a line that no reader takes is dropped. ListingParser
 * carries a VMS name waiting for its details and the current MVS mode from line to line, so one
 * listing must go through one parser in its original order.
 */
#include "engine/ftp/listing_parser.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/ftp/detail/listing_text.hpp"
#include "engine/ftp/mlsd.hpp"

namespace quillon::engine::ftp {

namespace {

using detail::group_present;
using detail::parse_unsigned;
using detail::parse_unsigned_plus;
using detail::Pattern;
using Tokens = std::span<const ListingToken>;

// Readers pick fields by position: element k of the array they pass receives capture group k + 1,
// and the array length equals the group count. Adding or removing a capturing group therefore
// means changing the array size and the indices in the matching reader; use (?:...) for grouping
// alone.
struct Patterns {
  Pattern vms_name_only{R"(^\s*(\S+;\d+)\s*$)"};
  // The optional "/\d+" lets a used/allocated pair such as "3/4" through while capturing just the
  // 3. Owner and protection are optional groups, so their presence has to be tested before use.
  Pattern vms{
      R"(^\s*(\S+;\d+)\s+(\d+)(?:/\d+)?\s+(\d{1,2})-([A-Za-z]{3})-(\d{4})\s+(\d{1,2}:\d{2}(?::\d{2})?(?:\.\d+)?)(?:\s+(\[[^\]]*\]))?(?:\s+(\([^)]*\)))?\s*$)"};
  Pattern vms_dir{R"((?i)\.DIR;\d+$)"};
  Pattern ibm_i{
      R"(^\s*(\S+)\s+(\d+)\s+(\d{1,4})[/.-](\d{1,2})[/.-](\d{1,4})\s+(\d{1,2}:\d{2}:\d{2})\s+(\*\w+)\s+(.*\S)\s*$)"};
  Pattern hp_nonstop{
      R"(^\s*(\S+)\s+(\d+)\s+(\d+)\s+(\d{1,2})-([A-Za-z]{3})-(\d{2,4})\s+(\d{1,2}:\d{2}:\d{2})\s+(\d+,\d+)\s+("[^"]*")\s*$)"};
  // The name is matched lazily so that a trailing "<DIR>" lands in its own group; a greedy match
  // would swallow the marker into the name and the folder would look like a file.
  Pattern vxworks{
      R"(^\s*(\d+)\s+([A-Za-z]{3})-(\d{1,2})-(\d{4})\s+(\d{1,2}:\d{2}:\d{2})\s+(\S.*?)(\s+<DIR>)?\s*$)"};
  // The two z/VM forms differ only in their front part, so these match a prefix and zvm_date then
  // has to match all that is left of the line.
  Pattern zvm_file{R"(^\s*(\S+)\s+(\S+)\s+([A-Z]\d?)\s+([FV])\s+(\d+)\s+(\d+)\s+(\d+)\s+)"};
  Pattern zvm_dir{R"(^\s*(\S+)\s+DIR(?:\s+-)*\s+)"};
  Pattern zvm_date{R"(^(\d{1,4})[-/.](\d{1,2})[-/.](\d{1,4})\s+(\d{1,2}:\d{2}(?::\d{2})?)\s*$)"};
};

// The patterns are compiled once, on the first call, and shared from then on; C++ makes the
// initialisation of a local static safe between threads.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The order decides ambiguous lines, because the first reader to accept wins. A new format must be
// listed here as well as in try_format, or it is tried only when preferred_format names it.
constexpr std::array<ListingFormat, 10> kAllFormats{
    ListingFormat::Unix, ListingFormat::BracketRights, ListingFormat::Dos,
    ListingFormat::Eplf, ListingFormat::Vms,           ListingFormat::Mvs,
    ListingFormat::IbmI, ListingFormat::HpNonStop,     ListingFormat::VxWorks,
    ListingFormat::Zvm,
};

// Nothing here means no format gets a head start, and the line goes through kAllFormats in plain
// order. Bracket rights, EPLF and IBM i are reached only that way, as no server type maps to them.
std::optional<ListingFormat> preferred_format(core::ServerType type) {
  using core::ServerType;
  switch (type) {
    case ServerType::Unix:
    case ServerType::Cygwin:
      return ListingFormat::Unix;
    case ServerType::Vms:
      return ListingFormat::Vms;
    case ServerType::Dos:
    case ServerType::DosVirtual:
    case ServerType::DosForwardSlash:
      return ListingFormat::Dos;
    case ServerType::Mvs:
      return ListingFormat::Mvs;
    case ServerType::VxWorks:
      return ListingFormat::VxWorks;
    case ServerType::Zvm:
      return ListingFormat::Zvm;
    case ServerType::HpNonStop:
      return ListingFormat::HpNonStop;
    default:
      return std::nullopt;
  }
}

// The line from token k on, without trailing white space.
std::string_view rest_of_line(std::string_view line, Tokens tokens, std::size_t k) {
  // Needs k below the token count. It cuts from the original line rather than joining tokens, so
  // runs of blanks inside a name survive.
  return detail::trim_trailing_space(line.substr(tokens[k].offset));
}

// Fills a vector owned by the caller so that its capacity is reused from line to line. Offsets
// count bytes in this very line, so the tokens must not be combined with a trimmed or copied
// variant that shifts its start.
void split_tokens_into(std::string_view line, std::vector<ListingToken>& tokens) {
  tokens.clear();
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    bool space;
    std::size_t length = 1;
    // ASCII bytes are classified directly, and only bytes from 0x80 up pay for UTF-8 decoding. The
    // loop relies on the decoded length being at least 1 to move on.
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    } else {
      const auto cp = detail::decode_utf8(line, i);
      space = detail::is_unicode_space(cp.value);
      length = cp.length;
    }
    if (space) {
      if (start != kNone) tokens.push_back({line.substr(start, i - start), start});
      start = kNone;
    } else if (start == kNone) {
      start = i;
    }
    i += length;
  }
  if (start != kNone) tokens.push_back({line.substr(start), start});
}

// "^(?:\d{1,3}(?:,\d{3})+|\d+)$" with digits of any script.
bool is_size_text(std::string_view token) {
  std::size_t group_digits = 0, groups = 0;
  bool first_group_ok = true;
  // Runs one step past the last byte so that the end of the token closes the final group just as a
  // comma does. That also refuses an empty token and a trailing comma, as in "8,".
  for (std::size_t i = 0; i <= token.size();) {
    if (i == token.size() || token[i] == ',') {
      if (groups == 0) {
        first_group_ok = group_digits >= 1 && group_digits <= 3;
        if (group_digits == 0) return false;
      } else if (group_digits != 3) {
        return false;
      }
      ++groups;
      group_digits = 0;
      ++i;
      continue;
    }
    const auto cp = detail::decode_utf8(token, i);
    if (!detail::is_unicode_digit(cp.value)) return false;
    ++group_digits;
    i += cp.length;
  }
  return groups == 1 || first_group_ok;
}

// The precision is None whenever the conversion to UTC gives no time, so an entry never claims a
// precision for a missing time.
void set_listing_time(const ListingParser& parser, DirEntry& entry, const ListingDateTime& time,
                      TimePrecision precision) {
  entry.mtime = listing_time_to_utc(time, parser.tz_offset_minutes);
  entry.mtime_precision = static_cast<std::uint8_t>(entry.mtime ? precision : TimePrecision::None);
}

// Reads a date and a time of day into the entry; false when either does not read.
bool set_date_and_time(const ListingParser& parser, DirEntry& entry,
                       std::optional<std::chrono::year_month_day> date,
                       std::string_view time_text) {
  // Both parts are checked before the entry is touched, so after a false result the entry still
  // holds its earlier time fields. parse_mvs counts on this when it ignores the result.
  const auto time = parse_time_of_day(time_text);
  if (!date || !time) return false;
  set_listing_time(parser, entry, ListingDateTime{std::chrono::sys_days{*date}, time->seconds, 0},
                   time->precision);
  return true;
}

// Accepts a type letter and nine rights letters, with at most one suffix character, as in
// "-rw-r--r--" or "drwxr-xr-x+". The rights letters are not checked against their positions.
bool is_unix_permission_token(std::string_view t) {
  constexpr std::string_view kTypes = "-dlcbpsD";
  constexpr std::string_view kRights = "-rwxsStTlL";
  constexpr std::string_view kSuffixes = "+@.";
  if (t.size() != 10 && t.size() != 11) return false;
  if (kTypes.find(t[0]) == std::string_view::npos) return false;
  for (std::size_t k = 1; k < 10; ++k) {
    if (kRights.find(t[k]) == std::string_view::npos) return false;
  }
  return t.size() == 10 || kSuffixes.find(t[10]) != std::string_view::npos;
}

// Finds the size and date first and works outwards from them, because the number of owner and
// group words varies. In "-rw-r--r-- 1 user group 1234 Jan 5 12:00 a.txt" the size is token 4, the
// words before it are "1 user group", and the name starts one byte after "12:00".
std::optional<DirEntry> parse_unix(const ListingParser& parser, std::string_view line,
                                   Tokens tokens) {
  const std::size_t n = tokens.size();
  if (n == 0 || !is_unix_permission_token(tokens[0].text)) return std::nullopt;
  const std::string_view perms = tokens[0].text;
  // A "folder" word after the permissions shifts the whole search by one token, so that it is not
  // taken for an owner.
  const std::size_t start = n > 1 && core::ascii_iequals(tokens[1].text, "folder") ? 1 : 0;

  std::optional<std::size_t> size_index;
  TokenDate date;
  // The name is everything after the single space that ends the date, blanks included: a name
  // made only of blanks has no token of its own.
  std::size_t name_start = 0;
  // A number alone does not settle the size, since link counts and numeric owners look the same;
  // it must be directly followed by a readable date. In the example above "1" is passed over
  // because "user group ..." is no date.
  for (std::size_t i = start; i <= start + 4 && i + 1 < n; ++i) {
    if (!is_size_text(tokens[i + 1].text)) continue;
    const auto found = parse_token_date(parser.server_now, tokens.subspan(i + 2));
    if (!found) continue;
    const ListingToken& last = tokens[i + 1 + found->tokens_used];
    const std::size_t date_end = last.offset + last.text.size();
    // The name must start exactly one space after the date and have at least one byte. Further
    // blanks belong to the name, which is why it is cut by byte offset and not by token.
    if (date_end + 1 < line.size() && line[date_end] == ' ') {
      size_index = i + 1;
      date = *found;
      name_start = date_end + 1;
      break;
    }
  }
  // A date followed by anything but one space and a name leaves the name's first byte unknown:
  // read any other way, the entry could stand for another file of the folder.
  if (!size_index) return std::nullopt;

  // The words between the permissions (or "folder") and the size: link count, owner, group.
  // At most four of them, since the size is searched within five tokens of the start.
  std::span<const ListingToken> words = tokens.subspan(start + 1, *size_index - start - 1);
  // Device files show two numbers in place of a size, as in "brw-rw---- 1 root disk 8, 0 Jan 5
  // 12:00 sda". The search stops at "0", leaving "8," as the last word; it is dropped here so that
  // it does not end up in the owner, and the "0" is not stored as a size.
  const bool device_file =
      (perms[0] == 'b' || perms[0] == 'c') && !words.empty() && words.back().text.ends_with(',');
  if (device_file) words = words.first(words.size() - 1);
  // A leading number is taken as the link count only if another word follows; a lone number is
  // kept as the owner.
  if (words.size() >= 2 && detail::all_ascii_digits(words[0].text)) words = words.subspan(1);

  DirEntry entry;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) entry.owner += ' ';
    entry.owner += words[k].text;
  }
  // Fewer than two words left means the columns did not have the usual owner and group, so the
  // reading is marked as a guess. parse_listing_line leaves this flag alone for the Unix format.
  entry.format_guessed = words.size() < 2;

  const std::string_view name = line.substr(name_start);
  // Only links are split, and at the first " -> ": "a -> b" gives name "a" and target "b". In the
  // name of a plain file the same text is kept whole.
  const auto arrow = perms[0] == 'l' ? name.find(" -> ") : std::string_view::npos;
  if (arrow != std::string_view::npos) {
    entry.name = std::string(name.substr(0, arrow));
    entry.link_target = std::string(name.substr(arrow + 4));
  } else {
    entry.name = std::string(name);
  }
  entry.is_dir = perms[0] == 'd';
  entry.is_link = perms[0] == 'l';
  if (!entry.is_dir && !device_file) entry.size = parse_listing_size(tokens[*size_index].text);
  entry.permissions = std::string(perms);
  set_listing_time(parser, entry, date.time, date.precision);
  return entry;
}

// "^\[[-A-Za-z]{1,8}\]$"
bool is_bracket_rights(std::string_view t) {
  if (t.size() < 3 || t.size() > 10 || t.front() != '[' || t.back() != ']') return false;
  for (char c : t.substr(1, t.size() - 2)) {
    if (c != '-' && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The first four columns are fixed: kind, rights, owner, size. In "d [RWCEAFMS] bob 512 Jan 16
// 18:53 my dir" the date starts at token 4 and uses three tokens, so the name runs from token 7 to
// the end of the line. Unlike the Unix reader, this one skips extra blanks before the name and
// trims those after it.
std::optional<DirEntry> parse_bracket_rights(const ListingParser& parser, std::string_view line,
                                             Tokens tokens) {
  if (tokens.size() < 4) return std::nullopt;
  const std::string_view kind = tokens[0].text;
  if ((kind != "d" && kind != "-") || !is_bracket_rights(tokens[1].text) ||
      !is_size_text(tokens[3].text)) {
    return std::nullopt;
  }
  const auto date = parse_token_date(parser.server_now, tokens.subspan(4));
  // At least one token has to remain after the date, or rest_of_line would index past the end.
  if (!date || 4 + date->tokens_used >= tokens.size()) return std::nullopt;
  DirEntry entry;
  entry.name = std::string(rest_of_line(line, tokens, 4 + date->tokens_used));
  entry.permissions = std::string(tokens[1].text);
  entry.owner = std::string(tokens[2].text);
  entry.is_dir = kind == "d";
  if (!entry.is_dir) entry.size = parse_listing_size(tokens[3].text);
  set_listing_time(parser, entry, date->time, date->precision);
  return entry;
}

// The fields of a DOS/IIS line. A scanner rather than a pattern, for speed on the most common
// listing after Unix; it reads exactly the lines that
// "(?i)^\s*(\d{1,4})[-/.](\d{1,2})[-/.](\d{1,4})\s+(\d{1,2}:\d{2}(?::\d{2})?)\s*([AP]M)?\s+
//  (<DIR>|\d[\d,]*)\s+(.*\S)\s*$" matches with Unicode classes, except that a date or time
// in digits of another script, which could not be read anyway, is refused here already.
struct DosFields {
  // The three numbers in the order they stand on the line; the scanner does not decide which is
  // day, month or year.
  std::string_view date[3];
  // The suffix is empty when there is no AM or PM. The size holds either "<DIR>" in any letter
  // case or a run of digits and commas.
  std::string_view time, suffix, size, name;
};

// Walks the line once, with pos as the single cursor that the helpers move forward. Only the shape
// is checked here: "99:99" gets through and it is left to parse_time_of_day, called through
// parse_dos, to judge the value.
std::optional<DosFields> scan_dos(std::string_view line) {
  using detail::skip_unicode_space;
  using detail::take_ascii_digits;
  DosFields f;
  std::size_t pos = 0;
  const auto separator = [&] {
    if (pos >= line.size() || (line[pos] != '-' && line[pos] != '/' && line[pos] != '.')) {
      return false;
    }
    ++pos;
    return true;
  };
  skip_unicode_space(line, pos);
  const auto a = take_ascii_digits(line, pos, 1, 4);
  if (!a || !separator()) return std::nullopt;
  const auto b = take_ascii_digits(line, pos, 1, 2);
  if (!b || !separator()) return std::nullopt;
  const auto c = take_ascii_digits(line, pos, 1, 4);
  if (!c || skip_unicode_space(line, pos) == 0) return std::nullopt;
  f.date[0] = *a, f.date[1] = *b, f.date[2] = *c;

  const std::size_t time_start = pos;
  if (!take_ascii_digits(line, pos, 1, 2) || pos >= line.size() || line[pos] != ':') {
    return std::nullopt;
  }
  ++pos;
  if (!take_ascii_digits(line, pos, 2, 2)) return std::nullopt;
  if (pos < line.size() && line[pos] == ':') {
    ++pos;
    if (!take_ascii_digits(line, pos, 2, 2)) return std::nullopt;
  }
  f.time = line.substr(time_start, pos - time_start);

  // White space before AM or PM is optional, so "01:30PM" and "01:30 PM" both read. Without a
  // suffix this same white space is what separates time and size, so its presence is remembered
  // and demanded below.
  const bool spaced = skip_unicode_space(line, pos) > 0;
  const auto rest = line.substr(pos);
  if (rest.size() >= 2 && (rest[0] == 'A' || rest[0] == 'a' || rest[0] == 'P' || rest[0] == 'p') &&
      (rest[1] == 'M' || rest[1] == 'm')) {
    f.suffix = rest.substr(0, 2);
    pos += 2;
    if (skip_unicode_space(line, pos) == 0) return std::nullopt;
  } else if (!spaced) {
    return std::nullopt;
  }

  const std::size_t size_start = pos;
  if (core::ascii_iequals(line.substr(pos, 5), "<dir>")) {
    pos += 5;
  } else {
    // The field must begin with a digit, after which commas are allowed in any place. This is
    // looser than is_size_text: "1,23" passes here, and the entry is then kept without a size.
    bool first = true;
    while (pos < line.size()) {
      const auto cp = detail::decode_utf8(line, pos);
      if (!detail::is_unicode_digit(cp.value) && (first || cp.value != ',')) break;
      pos += cp.length;
      first = false;
    }
    if (first) return std::nullopt;
  }
  f.size = line.substr(size_start, pos - size_start);
  if (skip_unicode_space(line, pos) == 0) return std::nullopt;

  f.name = detail::trim_trailing_space(line.substr(pos));
  // A newline inside the name is refused because "." in the equivalent pattern does not match one.
  if (f.name.empty() || f.name.find('\n') != std::string_view::npos) return std::nullopt;
  return f;
}

std::optional<DirEntry> parse_dos(const ListingParser& parser, std::string_view line) {
  const auto f = scan_dos(line);
  if (!f) return std::nullopt;
  DirEntry entry;
  // Joined without a space, so "01:30" and "PM" reach the time reader as "01:30PM" whether or not
  // the line had a gap between them.
  const std::string time_text = std::string(f->time) + std::string(f->suffix);
  if (!set_date_and_time(parser, entry, parse_numeric_date(f->date[0], f->date[1], f->date[2]),
                         time_text)) {
    return std::nullopt;
  }
  entry.is_dir = core::ascii_iequals(f->size, "<dir>");
  if (!entry.is_dir) entry.size = parse_listing_size(f->size);
  entry.name = std::string(f->name);
  return entry;
}

// Reads "+", comma-separated facts, a tab and then the name, which is kept byte for byte. For
// "+m825718503,r,s280,\tnotes.txt" the facts give a time and a size of 280; "r" and the empty fact
// after the last comma match no branch and are ignored.
std::optional<DirEntry> parse_eplf(std::string_view line) {
  if (!line.starts_with('+')) return std::nullopt;
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(1, tab - 1);
  DirEntry entry;
  entry.name = std::string(line.substr(tab + 1));
  // Held back until the loop ends, because the permission text depends on is_dir and the "/" fact
  // may come after the "up" fact.
  std::optional<std::uint32_t> mode;
  while (true) {
    const auto comma = facts.find(',');
    const std::string_view fact = facts.substr(0, comma);
    if (fact == "/") {
      entry.is_dir = true;
    } else if (fact.starts_with("up")) {
      // The digits are octal, so "up644" gives the mode 0644.
      mode = parse_unsigned_plus<std::uint32_t>(fact.substr(2), 8);
    } else if (fact.starts_with('m')) {
      // Seconds since 1970 in UTC; no offset applies.
      if (const auto seconds = detail::parse_signed<std::int64_t>(fact.substr(1))) {
        std::int64_t nanos = 0;
        // A signed 64-bit count of nanoseconds covers roughly 292 years on either side of 1970. A
        // value beyond that leaves the entry without a time instead of wrapping to a wrong one.
        if (__builtin_mul_overflow(*seconds, std::int64_t{1'000'000'000}, &nanos)) {
          entry.mtime.reset();
        } else {
          entry.mtime = core::FileTime{std::chrono::nanoseconds{nanos}};
        }
        entry.mtime_precision =
            static_cast<std::uint8_t>(entry.mtime ? TimePrecision::Second : TimePrecision::None);
      }
    } else if (fact.starts_with('s')) {
      entry.size = parse_unsigned_plus<std::uint64_t>(fact.substr(1));
    }
    if (comma == std::string_view::npos) break;
    facts.remove_prefix(comma + 1);
  }
  if (mode) {
    entry.permissions = permissions_with_mode(format_unix_permissions(*mode, entry.is_dir), *mode);
  }
  return entry;
}

// Works on tokens alone and reads columns according to the mode set by the last header. Only the
// name is needed for an entry in the two member modes; a date or size that does not read is simply
// left out.
std::optional<DirEntry> parse_mvs(const ListingParser& parser, Tokens tokens) {
  const std::size_t n = tokens.size();
  if (n == 0) return std::nullopt;
  // Tests the length range and that the characters are capitals, digits or one of the extra ones.
  // Lower-case words therefore fail, which keeps many message lines from passing as names.
  const auto in_set = [](std::string_view t, std::string_view extra, std::size_t min,
                         std::size_t max) {
    if (t.size() < min || t.size() > max) return false;
    for (char c : t) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      extra.find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  const std::string_view t0 = tokens[0].text;
  DirEntry entry;
  switch (parser.mvs_mode) {
    case MvsListingMode::DataSets: {
      if (n < 2) return std::nullopt;
      if (t0 != "Migrated" && t0 != "ARCIVE" && !in_set(t0, "$#@*?-", 1, 8)) return std::nullopt;
      // The name is the last column and the organisation the one before it. In "VOL001 3390
      // 2004/03/04 1 3 FB 80 3120 PO USER.DATA" token 8 starts with "PO", so the entry is a
      // folder, and token 2 supplies the date.
      const std::string_view dsname = tokens[n - 1].text;
      if (!in_set(dsname.substr(0, 1), "$#@", 1, 1) ||
          !in_set(dsname.substr(1), "$#@.-", 0, dsname.size())) {
        return std::nullopt;
      }
      entry.name = std::string(dsname);
      // With just two tokens, as in "Migrated USER.DATA", the one before the name is the first
      // column, so a volume whose name starts with "PO" would be mistaken for a folder without the
      // n >= 3 test.
      entry.is_dir = n >= 3 && tokens[n - 2].text.starts_with("PO");
      if (n >= 3) {
        if (const auto date = parse_slash_date(tokens[2].text)) {
          set_listing_time(parser, entry, ListingDateTime{std::chrono::sys_days{*date}, 0, 0},
                           TimePrecision::Day);
        }
      }
      return entry;
    }
    case MvsListingMode::Members: {
      if (!in_set(t0, "$#@", 1, 8)) return std::nullopt;
      entry.name = std::string(t0);
      if (n >= 5) {
        // The result is ignored on purpose of keeping the member: when the date or time does not
        // read, the entry stands without one.
        set_date_and_time(parser, entry, parse_slash_date(tokens[3].text), tokens[4].text);
      }
      if (n >= 6) entry.size = parse_listing_size(tokens[5].text);
      return entry;
    }
    case MvsListingMode::LoadModules: {
      if (!in_set(t0, "$#@", 1, 8)) return std::nullopt;
      entry.name = std::string(t0);
      if (n >= 2) {
        const std::string_view hex = tokens[1].text;
        // The size column is hexadecimal: "000AF8" is 2808. A token of another length is not taken
        // as a size.
        if (hex.size() >= 6 && hex.size() <= 8) entry.size = parse_unsigned<std::uint64_t>(hex, 16);
      }
      return entry;
    }
    case MvsListingMode::None:
      break;
  }
  return std::nullopt;
}

// Groups are owner, size, three date numbers, time, object type and name. The type is stored in
// the permissions field, as this format has no rights column.
std::optional<DirEntry> parse_ibm_i(const ListingParser& parser, std::string_view line) {
  std::array<std::string_view, 8> g;
  if (!patterns().ibm_i.full(line, g)) return std::nullopt;
  DirEntry entry;
  if (!set_date_and_time(parser, entry, parse_numeric_date(g[2], g[3], g[4]), g[5])) {
    return std::nullopt;
  }
  std::string type = std::string(g[6]);
  // Upper-cased so that the folder types below match in any letter case; the stored type is the
  // upper-cased one too.
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view name = g[7];
  // A trailing slash marks a folder whatever the type says. This has to be tested before the
  // slashes are stripped from the name.
  entry.is_dir =
      type == "*DIR" || type == "*DDIR" || type == "*LIB" || type == "*FLR" || name.ends_with('/');
  while (name.ends_with('/')) name.remove_suffix(1);
  entry.name = std::string(name);
  if (!entry.is_dir) entry.size = parse_listing_size(g[1]);
  entry.owner = std::string(g[0]);
  entry.permissions = std::move(type);
  return entry;
}

// The date stands as day, month, year and is passed on as year, month, day. The size is the third
// column; the second is matched but not used. The quotes around the rights are kept.
std::optional<DirEntry> parse_hp_nonstop(const ListingParser& parser, std::string_view line) {
  std::array<std::string_view, 9> g;
  if (!patterns().hp_nonstop.full(line, g)) return std::nullopt;
  DirEntry entry;
  if (!set_date_and_time(parser, entry, date_from_month_name(g[5], g[4], g[3]), g[6])) {
    return std::nullopt;
  }
  entry.name = std::string(g[0]);
  entry.size = parse_listing_size(g[2]);
  entry.owner = std::string(g[7]);
  entry.permissions = std::string(g[8]);
  return entry;
}

// The date stands as month, day, year, a different order from the VMS and NonStop lines, hence the
// other group indices. The size is stored for folders as well.
std::optional<DirEntry> parse_vxworks(const ListingParser& parser, std::string_view line) {
  std::array<std::string_view, 7> g;
  if (!patterns().vxworks.full(line, g)) return std::nullopt;
  DirEntry entry;
  if (!set_date_and_time(parser, entry, date_from_month_name(g[3], g[1], g[2]), g[4])) {
    return std::nullopt;
  }
  entry.name = std::string(g[5]);
  entry.size = parse_listing_size(g[0]);
  entry.is_dir = group_present(g[6]);
  return entry;
}

// Tries the file form, then the folder form; whichever matches sets end, from where the date must
// fill the rest of the line. A file is named from its first two columns, so "PROFILE EXEC A1 V 73
// 12 1 ..." becomes "PROFILE.EXEC".
std::optional<DirEntry> parse_zvm(const ListingParser& parser, std::string_view line) {
  const auto& p = patterns();
  DirEntry entry;
  std::size_t end = 0;
  std::array<std::string_view, 7> file;
  std::array<std::string_view, 1> dir;
  if (p.zvm_file.prefix(line, file, end)) {
    entry.name = fmt::format("{}.{}", file[0], file[1]);
    const auto length = parse_unsigned<std::uint32_t>(file[4]);
    const auto count = parse_unsigned<std::uint32_t>(file[5]);
    // The size is record length times record count, 73 * 12 = 876 in the example. Both factors are
    // limited to 32 bits and one is widened first, so the product fits in 64 bits.
    if (length && count) entry.size = std::uint64_t{*length} * *count;
  } else if (p.zvm_dir.prefix(line, dir, end)) {
    entry.name = std::string(dir[0]);
    // Only the DIR form is a folder; a file whose record figures overflow just has no size.
    entry.is_dir = true;
  } else {
    return std::nullopt;
  }
  std::array<std::string_view, 4> g;
  if (!p.zvm_date.full(line.substr(end), g) ||
      !set_date_and_time(parser, entry, parse_numeric_date(g[0], g[1], g[2]), g[3])) {
    return std::nullopt;
  }
  return entry;
}

// Whether the line, trimmed, can begin with "Volume" or "Name"; spares the Unicode trim on
// ordinary lines.
bool may_be_mvs_header(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    // A byte from 0x80 up may begin a Unicode space with the header word behind it, so such a line
    // is passed on to the full trim.
    return c == 'V' || c == 'N' || static_cast<unsigned char>(c) >= 0x80;
  }
  return false;
}

// The header lines of the three MVS listings switch the listing mode.
bool mvs_header(ListingParser& parser, std::string_view trimmed) {
  if (trimmed.starts_with("Volume") && trimmed.ends_with("Dsname")) {
    parser.mvs_mode = MvsListingMode::DataSets;
    return true;
  }
  if (trimmed.starts_with("Name") && trimmed.find("VV.MM") != std::string_view::npos) {
    parser.mvs_mode = MvsListingMode::Members;
    return true;
  }
  if (trimmed.starts_with("Name") && trimmed.find("TTR") != std::string_view::npos) {
    parser.mvs_mode = MvsListingMode::LoadModules;
    return true;
  }
  return false;
}

// Takes the parser by mutable reference for the sake of the VMS case, the one that changes its
// state; the readers themselves get it as const.
std::optional<DirEntry> try_format(ListingParser& parser, ListingFormat format,
                                   std::string_view line, Tokens tokens) {
  switch (format) {
    case ListingFormat::Unix:
      return parse_unix(parser, line, tokens);
    case ListingFormat::BracketRights:
      return parse_bracket_rights(parser, line, tokens);
    case ListingFormat::Dos:
      return parse_dos(parser, line);
    case ListingFormat::Eplf:
      return parse_eplf(line);
    case ListingFormat::Vms: {
      auto result = parse_vms_line(parser, line);
      // A bare name is not an entry yet. It is stored for the next line and nothing is returned,
      // so the caller goes on to try its remaining formats on this line.
      if (auto* name = std::get_if<VmsNameOnly>(&result)) {
        parser.pending_vms_name = std::move(name->name);
        return std::nullopt;
      }
      if (auto* entry = std::get_if<DirEntry>(&result)) return std::move(*entry);
      return std::nullopt;
    }
    case ListingFormat::Mvs:
      // The member modes accept almost any line that starts with a short upper-case word, so this
      // reader stays off until a header or the server type has set a mode.
      if (parser.mvs_mode == MvsListingMode::None) return std::nullopt;
      return parse_mvs(parser, tokens);
    case ListingFormat::IbmI:
      return parse_ibm_i(parser, line);
    case ListingFormat::HpNonStop:
      return parse_hp_nonstop(parser, line);
    case ListingFormat::VxWorks:
      return parse_vxworks(parser, line);
    case ListingFormat::Zvm:
      return parse_zvm(parser, line);
  }
  return std::nullopt;
}

}  // namespace

std::vector<ListingToken> split_tokens(std::string_view line) {
  std::vector<ListingToken> tokens;
  split_tokens_into(line, tokens);
  return tokens;
}

std::optional<std::uint64_t> parse_listing_size(std::string_view token) {
  if (!is_size_text(token)) return std::nullopt;
  std::string digits;
  digits.reserve(token.size());
  // Removing commas byte by byte is sound for digits of other scripts too, since no byte of a
  // multi-byte UTF-8 sequence is below 0x80.
  for (char c : token) {
    if (c != ',') digits += c;
  }
  return parse_unsigned<std::uint64_t>(digits);
}

// The bare-name test comes first and needs the whole text to be one "NAME;1" word. The version
// number stays part of the name, and the parentheses stay part of the permissions.
VmsLine parse_vms_line(const ListingParser& parser, std::string_view text) {
  const auto& p = patterns();
  std::array<std::string_view, 1> name_only;
  if (p.vms_name_only.full(text, name_only)) return VmsNameOnly{std::string(name_only[0])};
  std::array<std::string_view, 8> g;
  if (!p.vms.full(text, g)) return std::monostate{};
  DirEntry entry;
  if (!set_date_and_time(parser, entry, date_from_month_name(g[4], g[3], g[2]), g[5])) {
    return std::monostate{};
  }
  entry.name = std::string(g[0]);
  entry.is_dir = p.vms_dir.search(g[0]);
  const auto blocks = parse_unsigned<std::uint64_t>(g[1]);
  // Sizes are given in blocks of 512 bytes, so 3 blocks are 1536. From 2^55 blocks on the product
  // would reach 2^64 and wrap, so the size is left out.
  if (blocks && *blocks < (std::uint64_t{1} << 55)) entry.size = *blocks * 512;
  if (group_present(g[6])) {
    // Brackets are stripped from both ends only, turning "[STAFF,BOB]" into "STAFF,BOB".
    std::string_view owner = g[6];
    while (!owner.empty() && (owner.front() == '[' || owner.front() == ']')) owner.remove_prefix(1);
    while (!owner.empty() && (owner.back() == '[' || owner.back() == ']')) owner.remove_suffix(1);
    entry.owner = std::string(owner);
  }
  if (group_present(g[7])) entry.permissions = std::string(g[7]);
  return entry;
}

ListingParser listing_parser_new(core::ServerType server_type, std::int32_t tz_offset_minutes,
                                 core::FileTime utc_now) {
  ListingParser parser;
  parser.server_type = server_type;
  parser.server_now = server_now(utc_now, tz_offset_minutes);
  parser.tz_offset_minutes = tz_offset_minutes;
  // A known MVS server starts in data set mode, so its lines can be read even when no header
  // precedes them.
  parser.mvs_mode =
      server_type == core::ServerType::Mvs ? MvsListingMode::DataSets : MvsListingMode::None;
  return parser;
}

std::optional<ParsedListingLine> parse_listing_line(ListingParser& parser, std::string_view line) {
  // A VMS name on a line of its own is completed by an indented line with the details.
  const auto pending = std::exchange(parser.pending_vms_name, std::nullopt);
  if (pending && !line.empty() && detail::is_unicode_space(detail::decode_utf8(line, 0).value)) {
    // "NAME;1" and "   3 5-JAN-2004 ..." are joined to form an ordinary one-line VMS entry. If
    // that does not read, the name is given up and the line goes on to be tried by itself.
    auto result = parse_vms_line(parser, *pending + " " + std::string(line));
    if (auto* entry = std::get_if<DirEntry>(&result)) {
      return ParsedListingLine{ListingFormat::Vms, std::move(*entry)};
    }
  }

  if (may_be_mvs_header(line)) {
    const std::string_view trimmed = core::trim_unicode_whitespace(line);
    // A header returns nothing, just like an unreadable line; its effect is the new mode in the
    // parser.
    if (mvs_header(parser, trimmed)) return std::nullopt;
  }

  // Done once here so that the token-based readers share the result. The span below refers to the
  // parser's own vector, which must not change while formats are being tried.
  split_tokens_into(line, parser.scratch_tokens);
  const Tokens tokens = parser.scratch_tokens;
  const auto preferred = preferred_format(parser.server_type);
  const auto accept = [&](ListingFormat format, DirEntry entry) {
    const auto number = static_cast<int>(format);
    // Relies on the numbering of ListingFormat: IBM i and the formats after it count as guessed
    // only while the server type is Detect. Bracket rights to MVS are never marked as guessed, and
    // Unix keeps the flag its reader set. Renumbering the enum would change this.
    if (number >= 6) {
      entry.format_guessed = parser.server_type == core::ServerType::Detect;
    } else if (format != ListingFormat::Unix) {
      entry.format_guessed = false;
    }
    return ParsedListingLine{format, std::move(entry)};
  };
  if (preferred) {
    if (auto entry = try_format(parser, *preferred, line, tokens)) {
      return accept(*preferred, std::move(*entry));
    }
  }
  for (const auto format : kAllFormats) {
    // Avoids a second try of the format that has just failed. With no preferred format the
    // comparison is false throughout and all ten are tried.
    if (format == preferred) continue;
    if (auto entry = try_format(parser, format, line, tokens)) {
      return accept(format, std::move(*entry));
    }
  }
  return std::nullopt;
}

std::vector<DirEntry> parse_listing(std::span<const std::string> lines,
                                    core::ServerType server_type, std::int32_t tz_offset_minutes,
                                    core::FileTime utc_now) {
  auto parser = listing_parser_new(server_type, tz_offset_minutes, utc_now);
  parser.entries.reserve(lines.size());
  for (const auto& full_line : lines) {
    std::string_view line = full_line;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // The trimmed text serves for this test only; the line is passed on with its trailing blanks,
    // since they can belong to a Unix or EPLF name. Blank lines do not reach the parser, so a VMS
    // name still waits for its details across them.
    if (detail::trim_trailing_space(line).empty()) continue;
    auto parsed = parse_listing_line(parser, line);
    if (!parsed) continue;
    const std::string& name = parsed->entry.name;
    // The name is a reference into the parsed entry, so it has to be checked before the entry is
    // moved into the result.
    if (name.empty() || name == "." || name == "..") continue;
    parser.entries.push_back(std::move(parsed->entry));
  }
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself; without it the whole list would be copied.
  return std::move(parser.entries);
}

// Reads the clock once for the whole listing, so all lines are dated against the same moment. The
// cast is there because the tick of system_clock differs between standard libraries.
std::vector<DirEntry> parse_listing(std::span<const std::string> lines,
                                    core::ServerType server_type, std::int32_t tz_offset_minutes) {
  return parse_listing(
      lines, server_type, tz_offset_minutes,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace quillon::engine::ftp
