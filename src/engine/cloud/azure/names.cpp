#include "engine/cloud/azure/names.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>

#include "core/ascii.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/restricted_names.hpp"

namespace quillon::engine::cloud::azure {

namespace {

constexpr char32_t kEscape = 0x201B;
constexpr char32_t kWideDot = 0xFF0E;
constexpr char32_t kWideBackslash = 0xFF3C;
constexpr char32_t kDelSymbol = 0x2421;

// The symbol for control character c is 0x2400 + c, so a tab (0x09) is stored as U+2409.
bool is_control_symbol(char32_t c) { return c >= 0x2400 && c <= 0x241F; }

// Blob: the characters that stand for others, and so are escaped when they stand for
// themselves.
bool is_blob_substitute(char32_t c) {
  return c == kEscape || is_control_symbol(c) || c == kDelSymbol || c == kWideBackslash;
}

// Azure Files: the characters it refuses, whose full-width forms stand in for them.
constexpr std::u32string_view kFilesRefused = U"\"*/:<>?\\|";

bool is_files_wide_form(char32_t c) {
  // A full-width form lies 0xFEE0 above its ASCII character: ":" (0x3A) becomes U+FF1A. U+FF0E
  // isn't matched, because a full stop is replaced only at certain places and handled on its own.
  return c >= 0xFEE0 && kFilesRefused.find(c - 0xFEE0) != std::u32string_view::npos;
}
// Starts at U+2401, unlike the blob range, because the Files encoder doesn't map character 0;
// U+2400 in a name is therefore stored unescaped.
bool is_files_control_symbol(char32_t c) { return c >= 0x2401 && c <= 0x241F; }

// The text of a time in UTC with `digits` fraction digits.
std::string format_utc(core::FileTime time, int digits) {
  using namespace std::chrono;
  // Rounding down keeps the fraction from going negative before 1970: half a second before the
  // epoch becomes second -1 plus 500000000 ns.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  std::int64_t fraction = (time - secs).count();  // nanoseconds
  // Surplus digits are cut, not rounded: with 7 digits, 123456789 ns becomes 1234567. The format
  // below pads with zeros on the left, so 5 ms is written as "0050000".
  for (int k = digits; k < 9; ++k) fraction /= 10;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction,
                     digits);
}

// Four decimal parts 0 to 255 separated by ".", and nothing else.
bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  // The "<=" gives a text that ends in "." one more, empty part, so "1.2.3.4." is refused; the
  // empty text fails in the same way.
  for (std::size_t start = 0; start <= text.size(); ++parts) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    // The length and digit tests come before stoi, which would throw on text that isn't a number
    // or on one too large.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// --- Azure Blob Storage -------------------------------------------------------------------

std::string azureblob_encode_name(std::string_view name) {
  std::u32string body = utf8_code_points(name);
  std::string ending;
  // Only the last character gets this treatment; full stops elsewhere stay as they are. "a." is
  // stored as "a" and U+FF0E, while a name that really ends in U+FF0E gets the escape before it.
  // The ending is kept apart so that the loop doesn't process it again.
  if (!body.empty() && body.back() == U'.') {
    body.pop_back();
    append_utf8(ending, kWideDot);
  } else if (!body.empty() && body.back() == kWideDot) {
    body.pop_back();
    append_utf8(ending, kEscape);
    append_utf8(ending, kWideDot);
  }
  std::string out;
  for (char32_t c : body) {
    if (c < 0x20) {
      append_utf8(out, 0x2400 + c);
    } else if (c == 0x7F) {
      append_utf8(out, kDelSymbol);
    } else if (c == U'\\') {
      append_utf8(out, kWideBackslash);
    } else {
      if (is_blob_substitute(c)) append_utf8(out, kEscape);
      append_utf8(out, c);
    }
  }
  return out + ending;
}

std::string azureblob_decode_name(std::string_view name) {
  std::u32string body = utf8_code_points(name);
  std::string ending;
  if (!body.empty() && body.back() == kWideDot) {
    body.pop_back();
    // An odd run of escapes before it marks a literal U+FF0E; in an even run they are escaped
    // escapes of the name, and the U+FF0E stands for its final ".".
    std::size_t escapes = 0;
    while (escapes < body.size() && body[body.size() - 1 - escapes] == kEscape) ++escapes;
    // The marking escape is removed so that the loop sees only what belongs to the body. Three
    // escapes before the U+FF0E leave two, which the loop turns into one literal U+201B, followed
    // by the literal U+FF0E.
    if (escapes % 2 == 1) {
      body.pop_back();
      append_utf8(ending, kWideDot);
    } else {
      ending = ".";
    }
  }
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char32_t c = body[i];
    // An escape counts only before a character that the encoder would have escaped; elsewhere, as
    // in names made by other programs, it is kept as an ordinary character.
    if (c == kEscape && i + 1 < body.size() && is_blob_substitute(body[i + 1])) {
      append_utf8(out, body[++i]);
    } else if (is_control_symbol(c)) {
      append_utf8(out, c - 0x2400);
    } else if (c == kDelSymbol) {
      out += '\x7f';
    } else if (c == kWideBackslash) {
      out += '\\';
    } else {
      append_utf8(out, c);
    }
  }
  return out + ending;
}

std::pair<std::string, std::string> azureblob_split_path(std::string_view container_setting,
                                                         const std::vector<std::string>& segments) {
  return cloud_bucket_and_key(container_setting, segments, azureblob_encode_name);
}

std::string azureblob_blob_url(std::string_view endpoint, std::string_view container,
                               std::string_view blob) {
  std::vector<std::string> segments;
  if (!container.empty()) segments.emplace_back(container);
  if (!blob.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t slash = blob.find('/', start);
      // Empty pieces are kept because they are part of the blob's name: "a//b" gives "a", "" and
      // "b", and "dir/" ends in an empty piece.
      segments.emplace_back(blob.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return azure_append_path_segments(endpoint, segments);
}

// All nine digits are written, so no part of a nanosecond time is lost.
std::string azureblob_format_time(core::FileTime time) { return format_utc(time, 9); }

bool azureblob_endpoint_is_local(std::string_view url) {
  const AddressParts parts = cloud_split_address(url);
  if (!parts.has_scheme) return false;
  std::string_view host = parts.rest.substr(0, parts.rest.find_first_of("/?#"));
  // Drops user information before the host; the last "@" is the one that separates them.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:10000" gives
  // "::1". Other hosts are cut at the first colon, which starts the port.
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (core::ascii_iequals(host, "localhost")) return true;
  unsigned char address[16];
  const std::string text(host);
  // Each numeric address counts as local, not just loopback ones. The string copy is there because
  // inet_pton needs a terminated text, which a view doesn't guarantee.
  return is_dotted_ipv4(host) || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// --- Azure Files --------------------------------------------------------------------------

std::string azurefiles_encode_name(std::string_view name) {
  const std::u32string chars = utf8_code_points(name);
  std::string out;
  // Both stops of ".." are replaced here, whereas the loop below would change only the last one.
  if (name == "." || name == "..") {
    for (std::size_t i = 0; i < name.size(); ++i) append_utf8(out, kWideDot);
    return out;
  }
  if (chars == std::u32string(1, kWideDot) || chars == std::u32string(2, kWideDot)) {
    // Whole names that would read back as "." or "..".
    for (std::size_t i = 0; i < chars.size(); ++i) {
      append_utf8(out, kEscape);
      append_utf8(out, kWideDot);
    }
    return out;
  }
  if (chars == std::u32string{kWideDot, U'.'}) {
    // Its final full stop is stored as a full-width one, and the two full-width stops would read
    // back as "..".
    append_utf8(out, kEscape);
    append_utf8(out, kWideDot);
    append_utf8(out, kWideDot);
    return out;
  }
  // Replaces refused and control characters everywhere but a full stop only at the end: "a:b." is
  // stored as "a", U+FF1A, "b", U+FF0E.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool last = i + 1 == chars.size();
    if (c >= 0x01 && c <= 0x1F) {
      append_utf8(out, 0x2400 + c);
    } else if (kFilesRefused.find(c) != std::u32string_view::npos) {
      append_utf8(out, c + 0xFEE0);
    } else if (c == 0x7F) {
      append_utf8(out, kDelSymbol);
    } else if (c == U'.' && last) {
      append_utf8(out, kWideDot);
    } else {
      // These are exactly the characters that the decoder would otherwise turn into something
      // else. U+FF0E is among them only at the end, since elsewhere it is read back unchanged.
      if (c == kEscape || is_files_wide_form(c) || is_files_control_symbol(c) || c == kDelSymbol ||
          (c == kWideDot && last)) {
        append_utf8(out, kEscape);
      }
      append_utf8(out, c);
    }
  }
  return out;
}

std::string azurefiles_decode_name(std::string_view name) {
  const std::u32string chars = utf8_code_points(name);
  // The whole-name forms are matched before the loop, which converts a U+FF0E only at the end and
  // would read two of them as U+FF0E and ".".
  if (chars == std::u32string(2, kWideDot)) return "..";
  if (chars == std::u32string(1, kWideDot)) return ".";
  const std::u32string escaped_dot{kEscape, kWideDot};
  // The loop would drop only the second of two escapes here, as the first U+FF0E isn't last. Each
  // pair of characters stands for one literal U+FF0E, hence half the length.
  if (chars == escaped_dot || chars == escaped_dot + escaped_dot) {
    std::string out;
    for (std::size_t i = 0; i < chars.size() / 2; ++i) append_utf8(out, kWideDot);
    return out;
  }
  if (chars == escaped_dot + kWideDot) {
    std::string out;
    append_utf8(out, kWideDot);
    return out + '.';
  }
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool last = i + 1 == chars.size();
    if (c == kEscape && !last) {
      const char32_t next = chars[i + 1];
      const bool next_last = i + 2 == chars.size();
      // Mirrors the encoder's list of escaped characters. An escape before something else, or at
      // the very end, falls through and stays in the name.
      if (next == kEscape || is_files_wide_form(next) || is_files_control_symbol(next) ||
          next == kDelSymbol || (next == kWideDot && next_last)) {
        append_utf8(out, next);
        ++i;
        continue;
      }
    }
    if (is_files_wide_form(c)) {
      append_utf8(out, c - 0xFEE0);
    } else if (is_files_control_symbol(c)) {
      append_utf8(out, c - 0x2400);
    } else if (c == kDelSymbol) {
      out += '\x7f';
    } else if (c == kWideDot && last) {
      out += '.';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// Seven digits are steps of 100 ns, so up to 99 ns of a local time are cut off and an uploaded
// file's time can read back slightly earlier.
std::string azurefiles_format_time(core::FileTime time) { return format_utc(time, 7); }

}  // namespace quillon::engine::cloud::azure
