#include "core/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/ascii.hpp"
#include "core/utf16.hpp"

namespace quillon::core {
namespace {

constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the code point at `i` and advances past it; a negative value marks an ill-formed
// part (one maximal subpart).
UChar32 next_code_point(std::string_view text, std::int64_t& i) {
  UChar32 c;
  const auto length = static_cast<std::int64_t>(text.size());
  U8_NEXT(text.data(), i, length, c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (i < length) {
    // ASCII, eight bytes at a time (most of a reply body).
    if (i + 8 <= length) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (i < length) {
    const std::int64_t start = i;
    // A run of ASCII (most of nearly every text) is taken as it stands.
    while (i < length && static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) < 0x80) ++i;
    if (i > start) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    if (next_code_point(text, i) < 0) {
      out += kReplacementText;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::int64_t begin = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  // A printable ASCII character is no white space: most texts end in one on either side.
  const auto printable = [&](std::int64_t at) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(at)]);
    return c > 0x20 && c < 0x7F;
  };
  while (begin < length && !printable(begin)) {
    std::int64_t next = begin;
    const UChar32 c = next_code_point(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // From the end backwards: a long text (a whole reply body) costs only its trailing spaces.
  std::int64_t end = length;
  while (end > begin && !printable(end - 1)) {
    // The last code point starts at most three continuation bytes back, and must end at `end`.
    std::int64_t before = end - 1;
    while (before > begin && end - before < 4 &&
           (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) {
      --before;
    }
    std::int64_t after = before;
    const UChar32 c = next_code_point(text, after);
    if (c < 0 || after != end || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Runs one of ICU's UTF-8 case mappings over the text, ill-formed bytes first repaired.
template <class Mapping>
std::string map_case(std::string_view text, Mapping mapping) {
  const std::string repaired = is_valid_utf8(text) ? std::string() : utf8_repair(text);
  const std::string_view src = repaired.empty() ? text : std::string_view(repaired);
  std::string out(src.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is the language-neutral root: no Turkish or Lithuanian rules.
    const int32_t written = mapping("", 0, src.data(), static_cast<int32_t>(src.size()), out.data(),
                                    static_cast<int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(src);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(src);
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  // ASCII text (nearly every name) lower-cases byte by byte, as the full mapping does it.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, [](auto&&... args) {
    return icu::CaseMap::utf8ToLower(std::forward<decltype(args)>(args)...);
  });
}

std::string utf8_nfc(std::string_view text) {
  // ASCII is in every normal form.
  if (is_ascii(text)) {
    return std::string(text);
  }
  const std::string repaired = is_valid_utf8(text) ? std::string() : utf8_repair(text);
  const std::string_view src = repaired.empty() ? text : std::string_view(repaired);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(src);
  const icu::StringPiece piece(src.data(), static_cast<int32_t>(src.size()));
  // Text already in the form (nearly every name) comes back without a copy through ICU.
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(src);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(src.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(src);
  return out;
}

std::string utf8_to_upper(std::string_view text) {
  return map_case(text, [](auto&&... args) {
    return icu::CaseMap::utf8ToUpper(std::forward<decltype(args)>(args)...);
  });
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  const auto put = [&out](std::uint16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::int64_t i = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (i < length) {
    UChar32 c = next_code_point(text, i);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x10000) {
      put(static_cast<std::uint16_t>(U16_LEAD(c)));
      put(static_cast<std::uint16_t>(U16_TRAIL(c)));
    } else {
      put(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&bytes](std::size_t k) {
    return static_cast<char32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t c = unit_at(k);
    if (U16_IS_LEAD(c) && k + 1 < units && U16_IS_TRAIL(unit_at(k + 1))) {
      c = U16_GET_SUPPLEMENTARY(c, unit_at(k + 1));
      ++k;
    } else if (U16_IS_SURROGATE(c)) {
      c = 0xFFFD;
    }
    char buffer[U8_MAX_LENGTH];
    std::int32_t written = 0;
    U8_APPEND_UNSAFE(buffer, written, c);
    out.append(buffer, static_cast<std::size_t>(written));
  }
  return out;
}

LoweredCodePoint lower_code_point(char32_t c) {
  if (c < 0x80) return {{c >= 'A' && c <= 'Z' ? c + 32 : c, 0}, 1};
  // The one unconditional lower-case mapping to several characters (SpecialCasing.txt).
  if (c == 0x130) return {{0x69, 0x307}, 2};
  return {{static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), 0}, 1};
}

std::string quoted_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quillon::core
