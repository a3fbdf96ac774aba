#include "core/local_path.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/kept_bytes.hpp"
#include "core/unicode.hpp"
#include "platform/folders.hpp"

namespace quillon::core {
namespace {

// Letters and digits in the Unicode sense (Alphabetic or a numeric category), or "_".
bool is_name_char(UChar32 c) {
  if (c < 0) return false;
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The code point at `i` (negative for an ill-formed part) and the index after it.
UChar32 peek(std::string_view text, std::int64_t i, std::int64_t& next) {
  UChar32 c;
  next = i;
  U8_NEXT(text.data(), next, static_cast<std::int64_t>(text.size()), c);
  return c;
}

std::string expand_variables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    ++i;
    if (i < length && text[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    // The longest run of name characters; a "$" that starts none gives nothing.
    const std::int64_t name_start = i;
    std::int64_t next = i;
    while (i < length && is_name_char(peek(text, i, next))) i = next;
    if (i == name_start) continue;
    const std::string name(text.substr(name_start, i - name_start));
    if (const char* value = std::getenv(name.c_str()); value && is_valid_utf8(value)) {
      out += value;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path expand_local_path(std::string_view text, const std::filesystem::path& home) {
  std::string expanded;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    expanded = home.string();
    expanded += text.substr(1);
  } else {
    expanded = text;
  }
  if (expanded.find('$') != std::string::npos) expanded = expand_variables(expanded);
  return std::filesystem::path(std::move(expanded));
}

std::filesystem::path expand_local_path(std::string_view text) {
  if (text.starts_with('~')) return expand_local_path(text, local_home_dir());
  return expand_local_path(text, std::filesystem::path());
}

std::filesystem::path local_home_dir() {
  const auto profile = platform::profile_dir();
  if (!profile || profile->empty() || !is_valid_utf8(profile->native())) {
    return std::filesystem::path("/");
  }
  return *profile;
}

bool is_safe_local_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Control characters (a line break, an escape sequence) are legal in a Linux name but turn
  // a listing, a log line or a terminal into something the server chose. ":" is an ordinary
  // character of a file name here (no drive letters, no alternate streams), so names such
  // as a:b from object stores pass. "\\" stays refused: remote paths of DOS-like servers
  // read it as a separator, so such a name could stand for another item there.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '/' || c == '\\';
  });
}

std::optional<std::filesystem::path> local_child_path(const std::filesystem::path& folder,
                                                      std::string_view name) {
  // A name holding bytes that the server's character set could not read is given its shown
  // form here, so that the local file is named as the window shows it.
  const std::string shown = kept_bytes_display(name);
  if (!is_safe_local_file_name(shown)) return std::nullopt;
  std::filesystem::path child = folder / std::filesystem::path(shown);
  // A safe name is one plain component; check that the join kept it so.
  if (child.filename().native() != shown) return std::nullopt;
  return child;
}

}  // namespace quillon::core
