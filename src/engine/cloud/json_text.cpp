/*
 * Checks one text against the JSON grammar in a single pass and builds no values: the outcome is
 * nothing, or a message for the first error. The entry point drops a leading byte-order mark and
 * hands the rest to a Checker, whose main loop follows arrays and objects as states. Nesting is
 * kept in a string of open brackets, so deep input costs heap bytes and no call stack. Strings,
 * numbers and literals go to helpers that move the shared read position forward, or store a
 * message and return false, at which the loop stops.
 */
#include "engine/cloud/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "engine/cloud/byte_words.hpp"
#include "engine/cloud/json_numbers.hpp"

namespace quillon::engine::cloud {

namespace {

// Bytes that stand for themselves inside a string: no quote, backslash, control character or
// start of a multi-byte sequence.
constexpr std::array<bool, 256> kPlain = [] {
  // Value initialisation leaves every entry false, so bytes from 0x80 up stay false and reach
  // multi_byte(). 0x7F counts as plain.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether none of the eight bytes from `at` is one kPlain leaves out.
bool word_is_plain(const unsigned char* at) {
  // Loads eight bytes at once, so the caller must know that eight are left. Any non-zero test
  // sends string() to its byte-by-byte loop.
  const std::uint64_t word = word_at(at);
  return (word_has_high_byte(word) | word_has_byte_below(word, 0x20) | word_has_byte(word, '"') |
          word_has_byte(word, '\\')) == 0;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one text: run() uses up the read position and the bracket stack. It only points into
// the text, which must outlive it.
class Checker {
 public:
  Checker(std::string_view text, std::size_t max_depth)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        at_(begin_),
        end_(begin_ + text.size()),
        max_depth_(max_depth) {}

  // The bracket that ends the innermost object or array, taken when it comes next.
  bool closes(char bracket) {
    // Called only in the two states that directly follow an opening bracket, so open_ is not empty
    // and its top is the matching opener.
    if (at_ == end_ || *at_ != bracket) return false;
    ++at_;
    open_.pop_back();
    return true;
  }

  std::optional<std::string> run() {
    // What may come next. The "OrEnd" states hold only right after an opening bracket, which is
    // how `{}` passes while `{"a":1,}` fails. For `{"a":[]}` the states run Value, NameOrEnd,
    // Value, ValueOrEnd, AfterValue, AfterValue, and then the text ends.
    enum class Next { Value, ValueOrEnd, NameOrEnd, Name, AfterValue };
    Next next = Next::Value;
    for (;;) {
      skip_white_space();
      switch (next) {
        case Next::NameOrEnd:
          if (closes('}')) {
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Name:
          if (at_ == end_ || *at_ != '"') return failure("expected a member's name");
          if (!string()) return problem_;
          skip_white_space();
          if (at_ == end_ || *at_ != ':') return failure("expected ':' after a member's name");
          ++at_;
          next = Next::Value;
          break;
        case Next::ValueOrEnd:
          if (closes(']')) {
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Value:
          if (at_ == end_) return failure("unexpected end of the text");
          if (*at_ == '{' || *at_ == '[') {
            // Tested before the push, so max_depth_ is the deepest nesting allowed: with 1, `[1]`
            // passes and `[[1]]` fails at its second bracket. With 0 only a scalar passes.
            if (open_.size() >= max_depth_) {
              return fmt::format("recursion limit exceeded at {}", where(at_));
            }
            open_.push_back(static_cast<char>(*at_));
            next = *at_ == '{' ? Next::NameOrEnd : Next::ValueOrEnd;
            ++at_;
            break;
          }
          if (!scalar()) return problem_;
          next = Next::AfterValue;
          break;
        case Next::AfterValue:
          // Nothing is open, so the outermost value is complete. White space was skipped at the
          // top of the loop, so a byte still left here, a NUL included, is an error.
          if (open_.empty()) {
            if (at_ != end_) return failure("more than one value, or text after the value");
            return std::nullopt;
          }
          if (at_ < end_ && *at_ == ',') {
            ++at_;
            // After a comma the closing bracket is no longer accepted, so `[1,]` goes on to
            // scalar() and fails there at the `]`.
            next = open_.back() == '{' ? Next::Name : Next::Value;
          } else if (at_ < end_ && *at_ == (open_.back() == '{' ? '}' : ']')) {
            // The state stays AfterValue, because the array or object just closed is itself a
            // finished value of whatever encloses it.
            ++at_;
            open_.pop_back();
          } else {
            return failure(open_.back() == '{' ? "expected ',' or '}' after a member"
                                               : "expected ',' or ']' after an element");
          }
          break;
      }
    }
  }

 private:
  void skip_white_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  std::string where(const unsigned char* at) const {
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, at, '\n'));
    const unsigned char* line_start = at;
    while (line_start > begin_ && line_start[-1] != '\n') --line_start;
    return fmt::format("line {} column {}", line, at - line_start + 1);
  }

  std::string failure(std::string_view what) {
    return fmt::format("syntax error at {}: {}", where(at_), what);
  }

  // Returns false so that a helper can record the message and stop in one statement. The position
  // is that of at_ at this moment, so it must be called before at_ moves on.
  bool fail(std::string_view what) {
    problem_ = failure(what);
    return false;
  }

  // Looks only at the word itself: in `truex` it accepts `true`, and the AfterValue state then
  // refuses the x.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        !std::equal(word.begin(), word.end(), at_)) {
      return fail("invalid literal");
    }
    at_ += word.size();
    return true;
  }

  // Reads *at_ untested, so the caller must have ruled out the end of the text, as run() does.
  bool scalar() {
    switch (*at_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (*at_ == '-' || is_digit(*at_)) return number();
        return fail("unexpected character");
    }
  }

  // One \uXXXX escape after its backslash and "u": its code unit.
  std::optional<unsigned> escaped_unit() {
    // at_ moves only after all four digits are good, so an error points at the first of them. For
    // `00e9` the unit grows 0, 0, 14, 233.
    if (end_ - at_ < 4) return std::nullopt;
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(at_[i]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    at_ += 4;
    return unit;
  }

  bool escape() {
    if (at_ == end_) return fail("unterminated string");
    const unsigned char c = *at_++;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
        c == 't') {
      return true;
    }
    if (c != 'u') return fail("invalid escape in a string");
    const auto unit = escaped_unit();
    if (!unit) return fail("invalid \\u escape in a string");
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail("a low surrogate without a high one");
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
      return fail("a high surrogate without a low one");
    }
    at_ += 2;
    const auto low = escaped_unit();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("a high surrogate without a low one");
    return true;
  }

  // One UTF-8 sequence of two to four bytes, well formed (no overlong form, no surrogate,
  // nothing past U+10FFFF).
  bool multi_byte() {
    const unsigned char lead = *at_;
    // The limits `low` and `high` narrow only the second byte. After E0 it starts at A0, as less
    // would be overlong; after ED it ends at 9F, as ED A0 80 would be the surrogate D800. After F0
    // it starts at 90, and after F4 it ends at 8F, which is U+10FFFF.
    int more = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail("invalid UTF-8 in a string");
    }
    // `more` leaves out the lead byte, so a two-byte sequence needs two bytes left: with one left,
    // 1 <= 1 fails.
    if (end_ - at_ <= more) return fail("invalid UTF-8 in a string");
    for (int i = 1; i <= more; ++i) {
      const unsigned char c = at_[i];
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
        return fail("invalid UTF-8 in a string");
      }
    }
    at_ += more + 1;
    return true;
  }

  bool string() {
    ++at_;  // the opening quote
    // Each round skips plain bytes, by eights while eight remain and then singly, and deals with
    // the one byte that stopped it: the closing quote, an escape, a control character or a
    // multi-byte sequence.
    for (;;) {
      while (end_ - at_ >= 8 && word_is_plain(at_)) at_ += 8;
      while (at_ < end_ && kPlain[*at_]) ++at_;
      if (at_ == end_) return fail("unterminated string");
      const unsigned char c = *at_;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail("a control character in a string");
      } else if (!multi_byte()) {
        return false;
      }
    }
  }

  // Demands at least one digit, which is what refuses `-`, `1.` and `1e`.
  bool digits() {
    if (at_ == end_ || !is_digit(*at_)) return fail("invalid number");
    while (at_ < end_ && is_digit(*at_)) ++at_;
    return true;
  }

  bool number() {
    const unsigned char* start = at_;
    if (*at_ == '-') ++at_;
    // A leading zero is the entire integer part. `01` therefore ends as the number 0, and the 1 is
    // refused in the AfterValue state.
    if (at_ < end_ && *at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    const unsigned char* int_end = at_;
    bool whole = true;
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      whole = false;
      if (!digits()) return false;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      whole = false;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    // A whole number of up to 19 digits fits 64 bits; any other is read as a double.
    if (whole && int_end - start <= 20) return true;
    // Reached by numbers with a fraction or exponent and by integers of more than 20 characters,
    // sign included.
    if (too_large(start, at_)) return fail("a number too large for a double");
    return true;
  }

  // Whether the number (valid by the grammar) overflows a double.
  static bool too_large(const unsigned char* start, const unsigned char* end) {
    const std::string_view token(reinterpret_cast<const char*>(start),
                                 static_cast<std::size_t>(end - start));
    double value = 0;
    const auto [stop, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports the same error for overflow and underflow, and the power of ten tells
    // them apart: 1e400 is refused, 1e-400 is accepted.
    if (error != std::errc::result_out_of_range) return false;
    // Out of range both ways: too large when it is 1 or more in magnitude, else too small.
    const auto power = cloud_json_number_power(token);
    return power && *power >= 0;
  }

  const unsigned char* begin_;
  const unsigned char* at_;
  const unsigned char* end_;
  std::size_t max_depth_;
  std::string open_;  // the arrays and objects open around the reader: '[' or '{'
  // Set by fail(), and read by run() only after a helper returned false.
  std::string problem_;
};

}  // namespace

// Takes off one mark at most; a second one is refused as an unexpected character. The result still
// points into the caller's text.
std::string_view cloud_json_without_mark(std::string_view text) {
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  return text;
}

// Positions in the message count from after the mark, since the Checker never sees it.
std::optional<std::string> cloud_json_text_error(std::string_view text, std::size_t max_depth) {
  return Checker(cloud_json_without_mark(text), max_depth).run();
}

}  // namespace quillon::engine::cloud
