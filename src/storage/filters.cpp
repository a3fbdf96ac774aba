/*
 * Decides whether file list entries are hidden by rules, and edits the sets of switches that turn
 * those rules on. Single and batch tests meet in subject_matches, which counts the conditions that
 * hold and lets the match type judge the count. An EntrySubject carries one entry's derived values
 * from filter to filter, and FilterMatcher adds values prepared once for many entries. Size, bit
 * and date tests read only the parsed fields, so filter_condition_parse_value has to run after a
 * value changes and before matching. Switches belong to filters by index alone, so both lists must
 * keep the same order.
 */
#include "storage/filters.hpp"

#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"

namespace quillon::storage {

namespace {

std::string_view trim(std::string_view text) { return core::trim_unicode_whitespace(text); }

// An empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Full Unicode lower-casing, with a quick path for ASCII text (where it is the same thing).
std::string lower_text(std::string_view text) {
  return is_ascii(text) ? core::ascii_lower(text) : core::utf8_to_lower(text);
}

// Compares bytes as they are, so the caller brings both sides to the same case first. An empty
// value is contained in every text: "contains" then holds and "does not contain" fails. The regex
// code ends in the default branch, because text_plan_matches deals with it earlier.
bool compare_text(std::int32_t code, std::string_view text, std::string_view value) {
  switch (code) {
    case text_code::kContains:
      return text.find(value) != std::string_view::npos;
    case text_code::kEquals:
      return text == value;
    case text_code::kBeginsWith:
      return text.starts_with(value);
    case text_code::kEndsWith:
      return text.ends_with(value);
    case text_code::kDoesNotContain:
      return text.find(value) == std::string_view::npos;
    case text_code::kDoesNotEqual:
      return text != value;
    default:
      return false;
  }
}

// A text condition, with the subject lowered at most once per filter test (into `buffer`
// where one is given, whose room the next subject reuses).
class TextSubject {
 public:
  // Without a buffer, buffer_ points at this object's own own_. A copy would still point into the
  // original, so a subject is built in place and passed by reference.
  explicit TextSubject(std::string_view text, std::string* buffer = nullptr)
      : text_(text), buffer_(buffer != nullptr ? buffer : &own_) {}
  std::string_view raw() const { return text_; }
  // The view points into the buffer and holds until another subject lowers its text into the same
  // buffer.
  std::string_view lowered() {
    if (!lowered_) {
      if (is_ascii(text_)) {
        // Assigning and lowering in place keeps the buffer's capacity, so a long list of ASCII
        // names needs few allocations.
        buffer_->assign(text_);
        for (char& c : *buffer_) c = core::ascii_lower(c);
      } else {
        *buffer_ = core::utf8_to_lower(text_);
      }
      lowered_ = true;
    }
    return *buffer_;
  }

 private:
  // Only a view: the entry's text has to outlive the subject.
  std::string_view text_;
  std::string own_;
  std::string* buffer_;
  bool lowered_ = false;
};

// What a text condition compares the subject with: the value, lower-cased for a filter that
// ignores case, or the compiled expression. Worked out once for many entries by FilterMatcher.
struct TextPlan {
  std::string lowered;
  // False also when the value needs no lowering; the condition's own value is then compared and no
  // copy is kept.
  bool use_lowered = false;
  // Null for an invalid expression and for the conditions that are no expression.
  std::shared_ptr<const FilterRegex> regex;
};

// Does the part of a text test that depends only on the condition, so that its result can be
// reused for any number of entries. The plan is valid for this value and this case flag only.
TextPlan text_plan(const FilterCondition& condition, bool match_case) {
  TextPlan plan;
  if (condition.condition == text_code::kMatchesRegex) {
    plan.regex = filter_regex_lookup(condition.value, match_case);
    return plan;
  }
  const std::string_view value = condition.value;
  // A value such as "desktop.ini" is used as it stands, while "Thumbs.db" gets the lowered copy
  // "thumbs.db". A value with non-ASCII characters goes through the full lower-casing, since this
  // scan can't tell its case.
  const bool lower_already =
      is_ascii(value) &&
      std::none_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!match_case && !lower_already) {
    plan.lowered = lower_text(value);
    plan.use_lowered = true;
  }
  return plan;
}

// The plan must come from text_plan with the same condition and case flag; otherwise the value and
// the subject could be compared in different cases.
bool text_plan_matches(const FilterCondition& condition, const TextPlan& plan, TextSubject& subject,
                       bool match_case) {
  if (condition.condition == text_code::kMatchesRegex) {
    // The expression gets the text in its own case, because ignoring case is compiled into the
    // pattern. An invalid expression matches nothing, which under MatchType::None counts towards
    // hiding the entry.
    return plan.regex && plan.regex->search(subject.raw());
  }
  // Unknown codes leave here, before the subject is lowered for nothing. The range test relies on
  // the text codes running from 0 to kDoesNotEqual without a gap.
  if (condition.condition < 0 || condition.condition > text_code::kDoesNotEqual) return false;
  if (match_case) return compare_text(condition.condition, subject.raw(), condition.value);
  return compare_text(condition.condition, subject.lowered(),
                      plan.use_lowered ? std::string_view(plan.lowered) : condition.value);
}

bool text_condition_matches(const FilterCondition& condition, TextSubject& subject,
                            bool match_case) {
  return text_plan_matches(condition, text_plan(condition, match_case), subject, match_case);
}

// Bits of the "is set" / "is unset" test; none when the condition is skipped.
std::optional<bool> bits_condition(std::int32_t code, std::int64_t number, std::int64_t bits) {
  // "Is set" asks for all the bits of the number at once: number 5 holds for bits 7, but not for
  // bits 4, where 5 & 4 gives 4. Zero names no bit and would hold for every entry, so the
  // condition is skipped instead.
  if (code == 0) {
    if (number == 0) return std::nullopt;
    return (number & bits) == number;
  }
  if (code == 1) {
    // "Is unset" looks at the low 32 bits of the number and holds when none of them is present.
    // Zero isn't skipped here and holds for every entry. The -1 of an unreadable value becomes
    // 0xFFFFFFFF, which holds only when the entry has none of the low 32 bits.
    const std::int64_t low = number & 0xFFFFFFFFll;
    return (low & bits) == 0;
  }
  return std::nullopt;
}

// The two lambdas below eat the text from the front, so the order of their calls is the grammar of
// the date.
std::optional<FilterDate> parse_date(std::string_view text) {
  // %Y-%m-%d: a year of one or more digits (optional sign), a month and a day of one or two
  // digits, all of it a real calendar date.
  auto number = [&](std::size_t max_digits, bool allow_sign) -> std::optional<long> {
    bool negative = false;
    if (allow_sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    long value = 0;
    // The digit limit keeps the value far from overflowing and also ends the field: in
    // "2024-123-1" the month takes "12", and the missing dash before "3" then rejects the text.
    while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') {
      value = value * 10 + (text[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    text.remove_prefix(n);
    return negative ? -value : value;
  };
  auto dash = [&] {
    if (text.empty() || text.front() != '-') return false;
    text.remove_prefix(1);
    return true;
  };
  auto y = number(6, true);
  if (!y || !dash()) return std::nullopt;
  auto m = number(2, false);
  if (!m || !dash()) return std::nullopt;
  auto d = number(2, false);
  // Anything left after the day, even a space, makes the text invalid; callers trim it first.
  if (!d || !text.empty()) return std::nullopt;
  FilterDate date{std::chrono::year(static_cast<int>(*y)),
                  std::chrono::month(static_cast<unsigned>(*m)),
                  std::chrono::day(static_cast<unsigned>(*d))};
  // Turns away dates with fields in the right form that no calendar has, such as 2023-02-29 or
  // month 13.
  if (!date.ok()) return std::nullopt;
  return date;
}

// The thread's compiled expressions by case flag and pattern; null marks an invalid one.
struct RegexCache {
  // The key is the case flag, 'c' or 'i', followed by the pattern, so both compiled forms of one
  // pattern can be present together.
  std::unordered_map<std::string, std::shared_ptr<const FilterRegex>> entries;
};

RegexCache& regex_cache() {
  // One cache for each thread, so lookups need no lock; a pattern used on two threads is compiled
  // on both.
  thread_local RegexCache cache;
  return cache;
}

}  // namespace

std::optional<FilterDate> filter_local_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r gives null when the year doesn't fit its result; date conditions are then skipped
  // for the entry.
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return FilterDate{std::chrono::year(local.tm_year + 1900),
                    std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                    std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

FilterRegex::FilterRegex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// Defined here because the header only declares re2::RE2, and destroying the unique_ptr needs the
// full type.
FilterRegex::~FilterRegex() = default;

bool FilterRegex::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// Looks up the compiled form, or compiles and remembers it. The result is shared, so a plan that
// holds an expression keeps it alive when the cache is emptied.
std::shared_ptr<const FilterRegex> filter_regex_lookup(std::string_view pattern,
                                                       bool case_sensitive) {
  auto& cache = regex_cache().entries;
  // The test runs before the lookup and lets 64 entries pass, so the cache can reach 65; the next
  // call then empties it, even when its pattern was among them.
  if (cache.size() > 64) cache.clear();
  std::string key;
  key.reserve(pattern.size() + 1);
  key += case_sensitive ? 'c' : 'i';
  key += pattern;
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::string source = case_sensitive ? std::string(pattern) : "(?i)" + std::string(pattern);
  re2::RE2::Options options;
  // An invalid pattern is reported by the null result, so RE2 needn't write it to its log as well.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(source, options);
  std::shared_ptr<const FilterRegex> compiled;
  if (re->ok()) compiled = std::make_shared<const FilterRegex>(std::move(re));
  // A null is stored for an invalid pattern too, so a bad expression isn't compiled again for
  // every entry it is tested on.
  cache.emplace(std::move(key), compiled);
  return compiled;
}

std::size_t filter_regex_cache_size() { return regex_cache().entries.size(); }

// ---------------------------------------------------------------------------------------------
// Matching

bool filter_condition_matches_text(const FilterCondition& condition, std::string_view text,
                                   bool match_case) {
  TextSubject subject(text);
  return text_condition_matches(condition, subject, match_case);
}

// Reads the last nine characters as the bits 256 down to 1, so a leading type letter doesn't
// matter. "drwxr-xr-x" gives 448 + 40 + 5 = 493, which is octal 755.
std::int64_t filter_permission_bits(std::string_view permissions) {
  if (permissions.size() < 9) return 0;
  const std::string_view last = permissions.substr(permissions.size() - 9);
  std::int64_t bits = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    // Any character but a space or a dash sets its bit, so an "s" or "t" in an execute place
    // counts as execute.
    if (last[i] != ' ' && last[i] != '-') bits |= std::int64_t{256} >> i;
  }
  return bits;
}

// The local dates of many times, as filter_local_date gives them, with the zone's UTC offset
// read once for each UTC day (at its first and its last second): a day over which the offset
// stays one gives its times' dates by arithmetic, one whose offset changes reads each time.
class FilterMatcher::LocalDates {
 public:
  // Has to give the same date as filter_local_date for every time; the stored offset only spares
  // the zone lookup.
  std::optional<FilterDate> of(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // Integer division rounds towards zero, which would put times before 1970 on the wrong day.
    // Second -1 has to fall on day -1, while -1 / 86400 gives 0.
    const auto floor_div = [](std::int64_t a, std::int64_t b) {
      return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
    };
    constexpr std::int64_t kDay = 86400;
    const std::int64_t day = floor_div(t, kDay);
    // A new day starts with no offset. It stays that way when the offset changes or a lookup
    // fails, and that is remembered too, so the day isn't probed again.
    auto [at, made] = offsets_.try_emplace(day);
    if (made) {
      const std::time_t first = static_cast<std::time_t>(day * kDay);
      const std::time_t last = first + kDay - 1;
      std::tm a{};
      std::tm b{};
      if (::localtime_r(&first, &a) != nullptr && ::localtime_r(&last, &b) != nullptr &&
          a.tm_gmtoff == b.tm_gmtoff) {
        at->second = a.tm_gmtoff;
      }
    }
    if (!at->second) return filter_local_date(when);
    // Adding the offset before the division moves the time to the local day. With t = 82800 (23:00
    // UTC) and an offset of 7200 the sum is 90000, which is day 1, 2 January 1970.
    return FilterDate{std::chrono::sys_days(std::chrono::days(floor_div(t + *at->second, kDay)))};
  }

 private:
  std::unordered_map<std::int64_t, std::optional<long>> offsets_;  // none: it changes that day
};

namespace {

// An entry with what the conditions derive from it, each worked out on first use.
class EntrySubject {
 public:
  // The name and the path need separate buffers: each subject lowers its text once and afterwards
  // relies on its buffer still holding it.
  explicit EntrySubject(const FilterEntry& entry, std::string* name_buffer = nullptr,
                        std::string* path_buffer = nullptr,
                        FilterMatcher::LocalDates* dates = nullptr)
      : entry_(entry),
        name_(entry.name, name_buffer),
        path_(entry.path, path_buffer),
        dates_(dates) {}
  const FilterEntry& entry() const { return entry_; }
  TextSubject& name() { return name_; }
  TextSubject& path() { return path_; }
  const std::optional<FilterDate>& date() {
    if (!date_) {
      if (!entry_.modified) {
        // Fills the outer optional with an empty date, so an entry without a time counts as worked
        // out.
        date_.emplace();
      } else {
        date_ =
            dates_ != nullptr ? dates_->of(*entry_.modified) : filter_local_date(*entry_.modified);
      }
    }
    return *date_;
  }
  // Sets the outer optional even when the given date is empty, so date() never turns to the
  // entry's time afterwards.
  void set_date(std::optional<FilterDate> date) { date_ = date; }
  std::int64_t permission_bits() {
    if (!permission_bits_) permission_bits_ = filter_permission_bits(entry_.permissions);
    return *permission_bits_;
  }

 private:
  const FilterEntry& entry_;
  TextSubject name_;
  TextSubject path_;
  FilterMatcher::LocalDates* dates_;
  // Outer level: whether the date was worked out; inner level: whether the entry has one.
  std::optional<std::optional<FilterDate>> date_;
  std::optional<std::int64_t> permission_bits_;
};

// `plans`: the text conditions' plans in the order of the conditions (FilterMatcher), or none
// to work them out here.
bool subject_matches(const Filter& filter, EntrySubject& subject,
                     const std::vector<TextPlan>* plans = nullptr) {
  const FilterEntry& entry = subject.entry();
  // A filter that doesn't apply to folders, or to files, hides none of them, whatever its match
  // type says.
  if (entry.is_dir ? !filter.filter_dirs : !filter.filter_files) return false;
  // Without this, a filter with no conditions would hide every entry under All and None, as 0
  // matches equal both 0 conditions and none.
  if (filter.conditions.empty()) return false;

  const std::int64_t size = entry.size;
  std::size_t matches = 0;
  const auto text_matches = [&](const FilterCondition& c, std::size_t i, TextSubject& text) {
    return plans != nullptr ? text_plan_matches(c, (*plans)[i], text, filter.match_case)
                            : text_condition_matches(c, text, filter.match_case);
  };
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    const FilterCondition& c = filter.conditions[i];
    // Stays empty when a condition can't be tested: unknown size, missing date, unknown code, or
    // zero bits for "is set".
    std::optional<bool> result;
    switch (c.kind) {
      case FilterKind::Filename:
        result = text_matches(c, i, subject.name());
        break;
      case FilterKind::Filesize:
        // This break leaves the outer switch with the result still empty, like the ones for
        // missing dates below.
        if (!entry.size_known) break;
        switch (c.condition) {
          case 0:
            result = size > c.number;
            break;
          case 1:
            result = size == c.number;
            break;
          case 2:
            result = size != c.number;
            break;
          case 3:
            result = size < c.number;
            break;
          default:
            break;
        }
        break;
      case FilterKind::Attribute:
        result = bits_condition(c.condition, c.number, entry.attributes);
        break;
      case FilterKind::Permission:
        result = bits_condition(c.condition, c.number, subject.permission_bits());
        break;
      case FilterKind::Date: {
        if (!c.date) break;
        const std::optional<FilterDate>& date = subject.date();
        if (!date) break;
        switch (c.condition) {
          case 0:
            result = *date < *c.date;
            break;
          case 1:
            result = *date == *c.date;
            break;
          case 2:
            result = *date > *c.date;
            break;
          case 3:
            result = *date != *c.date;
            break;
          default:
            break;
        }
        break;
      }
      default:  // Path, and any unknown kind
        result = text_matches(c, i, subject.path());
        break;
    }
    // An untestable condition counts as not matching, yet it is still part of n. All can't be met
    // with it, while None and NotAll can hold because of it.
    if (result.value_or(false)) ++matches;
  }
  const std::size_t n = filter.conditions.size();
  // With one match out of three conditions, Any and NotAll hide the entry, while All and None
  // leave it visible.
  switch (filter.match_type) {
    case MatchType::All:
      return matches == n;
    case MatchType::Any:
      return matches > 0;
    case MatchType::None:
      return matches == 0;
    case MatchType::NotAll:
      return matches != n;
  }
  // Reached only by a match type outside the four named values; such a filter hides nothing.
  return false;
}

}  // namespace

bool filter_matches(const Filter& filter, std::string_view name, std::string_view path, bool is_dir,
                    bool size_known, std::int64_t size, std::int64_t attributes,
                    std::optional<FilterDate> date, std::string_view permissions) {
  // The entry carries no time, because the caller's date is handed over through set_date below.
  const FilterEntry entry{name, path,       is_dir,       size_known,
                          size, attributes, std::nullopt, permissions};
  EntrySubject subject(entry);
  subject.set_date(date);
  return subject_matches(filter, subject);
}

bool filter_hides_entry(std::span<const Filter> filters, const std::vector<bool>& enabled,
                        const FilterEntry& entry) {
  // One subject serves all the filters, so a lowered name or a local date found for the first is
  // reused by the next.
  EntrySubject subject(entry);
  // Stops at the shorter of the two lists: a filter without a switch counts as off.
  for (std::size_t i = 0; i < filters.size() && i < enabled.size(); ++i) {
    if (enabled[i] && subject_matches(filters[i], subject)) return true;
  }
  return false;
}

struct FilterMatcher::Prepared {
  // Points into the caller's filters, so changing or reallocating that list leaves it dangling.
  const Filter* filter = nullptr;
  std::vector<TextPlan> plans;  // one per condition (empty for the kinds that are no text)
};

FilterMatcher::FilterMatcher(std::span<const Filter> filters, const std::vector<bool>& enabled)
    : dates_(std::make_unique<LocalDates>()) {
  for (std::size_t i = 0; i < filters.size() && i < enabled.size(); ++i) {
    // Filters switched off aren't prepared at all, which is why active() need only look for an
    // empty list.
    if (!enabled[i]) continue;
    Prepared& p = prepared_.emplace_back();
    p.filter = &filters[i];
    for (const FilterCondition& c : filters[i].conditions) {
      // Must name the same kinds as subject_matches handles apart from text. A kind it doesn't
      // know is tested there as a path and needs a plan too.
      const bool text = c.kind != FilterKind::Filesize && c.kind != FilterKind::Attribute &&
                        c.kind != FilterKind::Permission && c.kind != FilterKind::Date;
      // The other kinds get an empty plan, because subject_matches finds a plan by the condition's
      // index.
      p.plans.push_back(text ? text_plan(c, filters[i].match_case) : TextPlan{});
    }
  }
}

// This and the two moves are defined here, where Prepared and LocalDates are complete types.
FilterMatcher::~FilterMatcher() = default;
FilterMatcher::FilterMatcher(FilterMatcher&&) noexcept = default;
FilterMatcher& FilterMatcher::operator=(FilterMatcher&&) noexcept = default;

bool FilterMatcher::active() const { return !prepared_.empty(); }

// Although const, it writes the shared name and path buffers and the stored day offsets, so two
// threads can't call it on one matcher at the same time.
bool FilterMatcher::hides(const FilterEntry& entry) const {
  EntrySubject subject(entry, &name_buffer_, &path_buffer_, dates_.get());
  for (const Prepared& p : prepared_) {
    if (subject_matches(*p.filter, subject, &p.plans)) return true;
  }
  return false;
}

bool filter_apply_to_entry(std::span<const Filter> filters, const std::vector<bool>& enabled,
                           std::string_view name, const std::filesystem::path& path, bool is_dir,
                           bool size_known, std::int64_t size,
                           std::optional<std::chrono::system_clock::time_point> modified) {
  const std::size_t count = std::min(filters.size(), enabled.size());
  // With nothing switched on the entry is visible at once, and its path needn't be repaired into a
  // text.
  if (std::none_of(enabled.begin(), enabled.begin() + static_cast<std::ptrdiff_t>(count),
                   [](bool on) { return on; })) {
    return true;
  }
  // Kept in a local because FilterEntry holds only a view of it.
  const std::string path_text = core::utf8_repair(path.native());
  // Attributes go in as 0 and permissions as an empty text. Such an "is set" condition therefore
  // never matches here unless its number were 0, which is skipped, and "is unset" always does.
  return !filter_hides_entry(
      filters, enabled, FilterEntry{name, path_text, is_dir, size_known, size, 0, modified, {}});
}

// The pointer leads into data and holds only until the sets are changed.
const std::vector<bool>* filter_current_switches(const FilterData& data, FilterSide side) {
  if (data.sets.empty()) return nullptr;
  const FilterSet& set =
      data.current_set < data.sets.size() ? data.sets[data.current_set] : data.sets.front();
  return side == FilterSide::Local ? &set.local : &set.remote;
}

// Fills the one field that the kind reads and leaves the other as it was; text kinds are compared
// by value and need neither.
void filter_condition_parse_value(FilterCondition& condition) {
  switch (condition.kind) {
    case FilterKind::Filesize:
    case FilterKind::Attribute:
    case FilterKind::Permission:
      // An unreadable number becomes -1, the same as a typed "-1", so matching can't tell the two
      // apart; filter_validate reports the unreadable one.
      condition.number = core::parse_decimal_i64(trim(condition.value)).value_or(-1);
      break;
    case FilterKind::Date:
      // An unreadable date leaves the field empty, and the condition is then skipped in matching.
      condition.date = parse_date(trim(condition.value));
      break;
    default:
      break;
  }
}

std::vector<FilterCondition> filter_conditions_from_values(std::span<const std::string> values,
                                                           FilterKind kind, std::int32_t code) {
  std::vector<FilterCondition> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    FilterCondition c;
    c.kind = kind;
    c.condition = code;
    c.value = value;
    // Parsed right away, so the conditions can be used for matching as they are returned.
    filter_condition_parse_value(c);
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Validation

std::expected<void, std::string> filter_validate(const Filter& filter) {
  auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  // The checks run in order and the first failure is the message given. A name made of white space
  // counts as missing.
  if (trim(filter.name).empty()) return fail("Give the filter a name.");
  if (filter.conditions.empty()) return fail("Each filter needs at least one condition.");
  for (const auto& c : filter.conditions) {
    const std::string_view value = trim(c.value);
    switch (c.kind) {
      case FilterKind::Filesize:
        // The sign is tested apart because a negative number parses well; "-0" is turned away with
        // it.
        if (value.starts_with('-') || !core::parse_decimal_i64(value)) {
          return fail("That size isn't a valid number");
        }
        break;
      case FilterKind::Date:
        if (!parse_date(value)) return fail("A condition is missing its value");
        break;
      case FilterKind::Attribute:
      case FilterKind::Permission:
        if (!core::parse_decimal_i64(value)) return fail("A condition is missing its value");
        break;
      default:  // Filename, Path
        // Text values aren't trimmed, since a space can be part of what is looked for; a value of
        // one space passes.
        if (c.value.empty()) return fail("A condition is missing its value");
        // Compiled here only to learn whether the pattern is valid. The result stays in this
        // thread's cache under the case-sensitive key.
        if (c.condition == text_code::kMatchesRegex && !filter_regex_lookup(c.value, true)) {
          return fail("That regular expression isn't valid");
        }
        break;
    }
  }
  return {};
}

std::expected<void, std::string> filter_name_validate(std::span<const Filter> filters,
                                                      std::string_view name, bool editing,
                                                      std::size_t index) {
  if (trim(name).empty()) return std::unexpected(std::string("Give the filter a name."));
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The filter being edited may keep its own name.
    if (editing && i == index) continue;
    // An exact comparison: names that differ in case or in surrounding spaces count as different.
    if (filters[i].name == name) {
      return std::unexpected(std::string("A filter with that name already exists"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Filter sets

namespace {
constexpr std::string_view kDefaultSetName = "Custom filter set";
}

// Brings the data to the state that the set functions rely on; running it again changes nothing.
void filter_data_normalize(FilterData& data) {
  if (data.sets.empty()) data.sets.push_back(FilterSet{std::string(kDefaultSetName), {}, {}});
  for (auto& set : data.sets) {
    // Missing flags are added at the end as off and surplus ones are cut: three flags for five
    // filters gain two that are off.
    set.local.resize(data.filters.size(), false);
    set.remote.resize(data.filters.size(), false);
  }
  // Comes after a set is sure to exist, so index 0 is valid.
  if (data.current_set >= data.sets.size()) data.current_set = 0;
}

std::expected<void, std::string> filter_set_name_validate(const FilterData& data,
                                                          std::string_view name, bool editing,
                                                          std::size_t index) {
  if (trim(name).empty()) return std::unexpected(std::string("Give the filter set a name."));
  for (std::size_t i = 0; i < data.sets.size(); ++i) {
    if (editing && i == index) continue;
    if (data.sets[i].name == name) {
      return std::unexpected(std::string("A filter set with that name already exists"));
    }
  }
  return {};
}

std::expected<std::size_t, std::string> filter_set_add(FilterData& data, std::string_view name) {
  // Checked before anything is touched, so a refused name leaves the data as it was.
  if (auto ok = filter_set_name_validate(data, name, false, 0); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  filter_data_normalize(data);
  const FilterSet& current = data.sets[data.current_set];
  // Copied in full before push_back, which may move the sets and leave the reference to the
  // current one dangling.
  FilterSet added{std::string(name), current.local, current.remote};
  data.sets.push_back(std::move(added));
  // The new set isn't made current; the caller gets its index and can select it.
  return data.sets.size() - 1;
}

std::expected<void, std::string> filter_set_rename(FilterData& data, std::size_t index,
                                                   std::string_view name) {
  // The first set keeps its name, and filter_set_remove keeps it in the list.
  if (index == 0) return std::unexpected(std::string("This filter set can't be renamed."));
  // The name is checked before the index, so a bad name is reported even for a set that doesn't
  // exist.
  if (auto ok = filter_set_name_validate(data, name, true, index); !ok) return ok;
  if (index >= data.sets.size()) return std::unexpected(std::string("Unknown filter set."));
  data.sets[index].name = std::string(name);
  return {};
}

std::expected<void, std::string> filter_set_remove(FilterData& data, std::size_t index) {
  if (index == 0) return std::unexpected(std::string("This filter set can't be removed."));
  if (index >= data.sets.size()) return std::unexpected(std::string("Unknown filter set."));
  data.sets.erase(data.sets.begin() + static_cast<std::ptrdiff_t>(index));
  // Keeps the same set current when an earlier one goes, and moves to the one before when the
  // current one goes: with 2 current, removing 1 or 2 gives 1, and removing 3 leaves 2. The index
  // is at least 1 here, so the value can't drop below zero.
  if (data.current_set >= index) --data.current_set;
  return {};
}

void filter_remove(FilterData& data, std::size_t index) {
  // An index out of range is ignored without a message.
  if (index >= data.filters.size()) return;
  data.filters.erase(data.filters.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& set : data.sets) {
    // Each side is tested for itself, because the flags may be shorter than the filter list when
    // the data wasn't normalized. Erasing at the same index keeps the later flags with their
    // filters.
    if (index < set.local.size())
      set.local.erase(set.local.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < set.remote.size()) {
      set.remote.erase(set.remote.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
}

void filter_set_select_all(FilterData& data, FilterSide side, bool on) {
  // Makes the current index valid and gives each filter a flag, so the fill below reaches them
  // all.
  filter_data_normalize(data);
  FilterSet& set = data.sets[data.current_set];
  auto& flags = side == FilterSide::Local ? set.local : set.remote;
  std::fill(flags.begin(), flags.end(), on);
}

FilterData filter_builtin_sets() {
  // One row makes one filter, whose values all become Filename conditions with the same comparison
  // code.
  struct Builtin {
    const char* name;
    bool files;
    bool dirs;
    bool match_case;
    MatchType match_type;
    std::int32_t code;
    std::vector<std::string> values;
  };
  // The image filter hides by None: a file goes when its name has none of the endings. "photo.PNG"
  // stays because case is ignored, and folders stay because the filter applies to files only.
  const Builtin builtins[] = {
      {"Source control folders",
       false,
       true,
       true,
       MatchType::Any,
       text_code::kEquals,
       {"CVS", ".svn", ".git", ".hg", ".bzr"}},
      {"Windows Explorer clutter",
       true,
       false,
       false,
       MatchType::Any,
       text_code::kEquals,
       {"Thumbs.db", "desktop.ini", "ehthumbs.db"}},
      {"Temporary and backup files",
       true,
       false,
       false,
       MatchType::Any,
       text_code::kEndsWith,
       {"~", ".bak"}},
      {"Configuration files", true, true, false, MatchType::All, text_code::kBeginsWith, {"."}},
      {"Show only images",
       true,
       false,
       false,
       MatchType::None,
       text_code::kEndsWith,
       {".png", ".gif", ".jpg", ".bmp"}},
  };
  FilterData data;
  for (const auto& b : builtins) {
    Filter f;
    f.name = b.name;
    f.filter_files = b.files;
    f.filter_dirs = b.dirs;
    f.match_case = b.match_case;
    f.match_type = b.match_type;
    f.conditions = filter_conditions_from_values(b.values, FilterKind::Filename, b.code);
    data.filters.push_back(std::move(f));
  }
  // Every flag starts as off on both sides, so these filters hide nothing until they are switched
  // on.
  data.sets.push_back(FilterSet{std::string(kDefaultSetName),
                                std::vector<bool>(data.filters.size(), false),
                                std::vector<bool>(data.filters.size(), false)});
  data.current_set = 0;
  return data;
}

}  // namespace quillon::storage
