/*
 * Converts text between the program's UTF-8 and the bytes of an FTP server. ftp_charset_from_label
 * finds a label in a fixed table and returns a charset that holds the entry's name;
 * ftp_decode_text and ftp_encode_text look the entry up again by that name when the kind is Named.
 * UTF-8, local and Latin-1 text is handled without the table, and named encodings go through iconv
 * except for a few that are worked out here. Decoding gives a text for whatever bytes come in,
 * while encoding gives none as soon as a character has no form in the charset. Apart from the
 * constant table nothing is kept between calls, and each conversion opens its own iconv
 * descriptor.
 */
#include "engine/ftp/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/kept_bytes.hpp"
#include "core/unicode.hpp"

namespace quillon::engine::ftp {

namespace {

// One encoding of the Encoding Standard: its name, the iconv names that decode and encode it
// (empty where the conversion is done here), and its labels.
struct EncodingDef {
  // Also the key: find_encoding compares it exactly, and the conversion functions test some of
  // these names to pick special cases, so a changed spelling has to be changed there too.
  std::string_view name;
  // May differ from iconv_encode where more is read than written: GBK is decoded as GB18030 but
  // encoded as GBK.
  std::string_view iconv_decode;
  // When empty, encode_named writes the text as UTF-8, x-user-defined excepted.
  std::string_view iconv_encode;
  // ftp_charset_from_label compares these with a lowered label, so they must be in lower case. A
  // doubled space would make an empty label, which an empty input would then match.
  std::string_view labels;  // separated by single spaces
};

// The standard's label table.
const std::array<EncodingDef, 40>& encodings() {
  // Built once, on the first call. The views point at string literals, so an FtpCharset may keep
  // an entry's name for as long as it likes.
  static const std::array<EncodingDef, 40> table{{
      {"UTF-8", "", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
      {"IBM866", "IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
      {"ISO-8859-2", "ISO-8859-2", "ISO-8859-2",
       "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
      {"ISO-8859-3", "ISO-8859-3", "ISO-8859-3",
       "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
      {"ISO-8859-4", "ISO-8859-4", "ISO-8859-4",
       "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
      {"ISO-8859-5", "ISO-8859-5", "ISO-8859-5",
       "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
       "iso_8859-5:1988"},
      {"ISO-8859-6", "ISO-8859-6", "ISO-8859-6",
       "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
       "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
      {"ISO-8859-7", "ISO-8859-7", "ISO-8859-7",
       "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
       "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
      {"ISO-8859-8", "ISO-8859-8", "ISO-8859-8",
       "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
       "iso_8859-8 iso_8859-8:1988 visual"},
      {"ISO-8859-8-I", "ISO-8859-8", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
      {"ISO-8859-10", "ISO-8859-10", "ISO-8859-10",
       "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
      {"ISO-8859-13", "ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
      {"ISO-8859-14", "ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
      {"ISO-8859-15", "ISO-8859-15", "ISO-8859-15",
       "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
      {"ISO-8859-16", "ISO-8859-16", "ISO-8859-16", "iso-8859-16"},
      {"KOI8-R", "KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
      {"KOI8-U", "KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
      {"macintosh", "MACINTOSH", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
      {"windows-874", "CP874", "CP874",
       "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
      {"windows-1250", "CP1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
      {"windows-1251", "CP1251", "CP1251", "cp1251 windows-1251 x-cp1251"},
      {"windows-1252", "CP1252", "CP1252",
       "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
       "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
      {"windows-1253", "CP1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
      {"windows-1254", "CP1254", "CP1254",
       "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
       "latin5 windows-1254 x-cp1254"},
      {"windows-1255", "CP1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
      {"windows-1256", "CP1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
      {"windows-1257", "CP1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
      {"windows-1258", "CP1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
      {"x-mac-cyrillic", "MAC-CYRILLIC", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
      {"GBK", "GB18030", "GBK",
       "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
      {"gb18030", "GB18030", "GB18030", "gb18030"},
      {"Big5", "BIG5-HKSCS", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
      {"EUC-JP", "EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
      {"ISO-2022-JP", "ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
      {"Shift_JIS", "CP932", "CP932",
       "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
      {"EUC-KR", "CP949", "CP949",
       "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
       "ksc_5601 windows-949"},
      {"replacement", "", "",
       "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
      {"UTF-16BE", "UTF-16BE", "", "unicodefffe utf-16be"},
      {"UTF-16LE", "UTF-16LE", "",
       "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
      {"x-user-defined", "", "", "x-user-defined"},
  }};
  return table;
}

// Takes a table name, not a label, and compares case as well: "windows-1252" is found, "latin1" is
// not. Gives null for an unknown name.
const EncodingDef* find_encoding(std::string_view name) {
  for (const auto& def : encodings()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// A fixed set instead of isspace, which depends on the locale and also takes the vertical tab.
bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

using core::append_utf8;

// U+FFFD written as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The next code point of UTF-8 text; none for a malformed sequence (then `pos` moves by one).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto decoded = core::decode_utf8_at(text, pos);
  // The position moves on before the value is judged, so a loop over the text comes to its end on
  // malformed input too.
  pos += decoded.length;
  if (decoded.value == core::kMalformedUtf8) return std::nullopt;
  return decoded.value;
}

// Owns one iconv descriptor for the length of a conversion. The descriptor carries shift state, so
// it must not be used for two texts at once.
class Iconv {
 public:
  // iconv_open needs terminated strings, which a string_view does not promise; the temporary
  // copies live until the call has returned.
  Iconv(std::string_view to, std::string_view from)
      : cd_(::iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as the value -1, not as null. The destructor asks here as well, so
  // a failed open is not closed.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which windows-1252 leaves to the C1 controls.
bool is_windows_1252_c1(std::uint32_t value) {
  return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

// Runs iconv in chunks and mends the input where it stops: at a byte it can't convert, that byte
// is replaced, the converter is reset and the conversion goes on behind it. The result is UTF-8
// even when the system has no such conversion.
std::string decode_with_iconv(const EncodingDef& def, std::string_view in) {
  std::string out;
  Iconv cd("UTF-8", def.iconv_decode);
  if (!cd.ok()) {
    // The system lacks the conversion: keep ASCII, replace everything else.
    for (char c : in) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        out += kReplacement;
      }
    }
    return out;
  }
  const bool windows_1252 = def.name == "windows-1252";
  std::array<char, 4096> chunk;
  // iconv's signature wants a non-const pointer, but it does not write to the input.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = chunk.data();
    std::size_t room = chunk.size();
    const std::size_t rc = ::iconv(cd.get(), &src, &left, &dst, &room);
    // Appended before the result is looked at: when iconv stops with an error, what it converted
    // up to that point is already in the chunk.
    out.append(chunk.data(), chunk.size() - room);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The chunk is full, not the input bad; src and left already stand behind what was converted,
    // so the next round goes on from there.
    if (errno == E2BIG) continue;
    // A stateful conversion can fail having read every byte (a shift left open at the end):
    // nothing is left to step over.
    if (left == 0) {
      out += kReplacement;
      break;
    }
    // EILSEQ or EINVAL (a sequence cut short at the end): one byte becomes U+FFFD.
    const auto byte = static_cast<unsigned char>(*src);
    // The standard maps these five bytes to the control characters of the same value, so 0x81
    // becomes U+0081 where another unconvertible byte becomes U+FFFD.
    if (windows_1252 && is_windows_1252_c1(byte)) {
      append_utf8(out, byte);
    } else {
      out += kReplacement;
    }
    // Step over one byte, then put the converter back into its initial state. In ISO-2022-JP this
    // also ends an open shift, so what follows is read as ASCII until the next escape sequence.
    ++src;
    --left;
    ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// All or nothing: the first character the encoding can't hold makes the whole result none, so a
// name is not sent to the server in part or altered.
std::optional<std::string> encode_with_iconv(const EncodingDef& def, std::string_view text) {
  Iconv cd(def.iconv_encode, "UTF-8");
  if (!cd.ok()) return std::nullopt;
  const bool windows_1252 = def.name == "windows-1252";
  std::string out;
  std::array<char, 4096> chunk;
  char* src = const_cast<char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    char* dst = chunk.data();
    std::size_t room = chunk.size();
    const std::size_t rc = ::iconv(cd.get(), &src, &left, &dst, &room);
    out.append(chunk.data(), chunk.size() - room);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // The counterpart of the decoder's special case, so that a name with such a byte goes back as
    // it came. For U+0081, C2 81 in UTF-8, the position moves by two, one byte 0x81 is written and
    // iconv resumes behind the pair.
    if (windows_1252) {
      std::size_t pos = static_cast<std::size_t>(src - text.data());
      auto cp = next_code_point(text, pos);
      if (cp && is_windows_1252_c1(*cp)) {
        out.push_back(static_cast<char>(*cp));
        // Must come before src is moved, since the number of bytes used is measured from the old
        // src.
        left -= pos - static_cast<std::size_t>(src - text.data());
        src = const_cast<char*>(text.data()) + pos;
        continue;
      }
    }
    return std::nullopt;
  }
  // Stateful encodings (ISO-2022-JP) return to their initial state at the end.
  char* dst = chunk.data();
  std::size_t room = chunk.size();
  // With no input iconv writes the closing shift sequence, if one is due. Without it the server
  // would read what follows the name in the wrong character set.
  if (::iconv(cd.get(), nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  out.append(chunk.data(), chunk.size() - room);
  return out;
}

// Settles which encoding applies, then decodes. The mark is looked for first whatever the charset
// says, so the bytes EF BB BF 41 give "A" under windows-1252 too.
std::string decode_named(const EncodingDef& def, std::string_view in) {
  // The lookups below use names from the table and so can't give null.
  const EncodingDef* used = &def;
  // A byte-order mark overrides the encoding and is removed.
  if (in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF") {
    used = find_encoding("UTF-8");
    in.remove_prefix(3);
  } else if (in.size() >= 2 && in.substr(0, 2) == "\xFE\xFF") {
    used = find_encoding("UTF-16BE");
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in.substr(0, 2) == "\xFF\xFE") {
    used = find_encoding("UTF-16LE");
    in.remove_prefix(2);
  }
  if (used->name == "UTF-8") return core::utf8_repair(in);
  // This encoding stands for ones that are not decoded at all: any input, however long, becomes a
  // single U+FFFD.
  if (used->name == "replacement") return in.empty() ? std::string() : std::string(kReplacement);
  if (used->name == "x-user-defined") {
    std::string out;
    for (char c : in) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        out.push_back(c);
      } else {
        // Bytes from 0x80 go to a private range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        // encode_named maps the same range back.
        append_utf8(out, 0xF780 + byte - 0x80);
      }
    }
    return out;
  }
  return decode_with_iconv(*used, in);
}

// Picks the way to write the text; none when a character can't be written. Malformed UTF-8 is
// refused by the branches that convert, but the first branch copies the text as it is.
std::optional<std::string> encode_named(const EncodingDef& def, std::string_view text) {
  // The UTF-16 encodings and the replacement encoding write UTF-8.
  if (def.iconv_encode.empty() && def.name != "x-user-defined") {
    return std::string(text);
  }
  if (def.name == "x-user-defined") {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto cp = next_code_point(text, pos);
      if (!cp) return std::nullopt;
      if (*cp < 0x80) {
        out.push_back(static_cast<char>(*cp));
      } else if (*cp >= 0xF780 && *cp <= 0xF7FF) {
        out.push_back(static_cast<char>(*cp - 0xF780 + 0x80));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  // ISO-2022-JP's shifts and escapes cannot stand as characters: the server would read a
  // name holding them as a change of character set.
  if (def.name == "ISO-2022-JP" && text.find_first_of("\x0E\x0F\x1B") != std::string_view::npos) {
    return std::nullopt;
  }
  return encode_with_iconv(def, text);
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The lowered label is compared with whole labels, cut out at the spaces, so "utf" does not match
// "utf-8", and neither does a text with a space inside.
std::optional<FtpCharset> ftp_charset_from_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string lowered(label);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return core::ascii_lower(c); });
  for (const auto& def : encodings()) {
    std::string_view labels = def.labels;
    while (!labels.empty()) {
      const auto space = labels.find(' ');
      // For the last label space is npos, and substr then gives all that is left.
      if (labels.substr(0, space) == lowered) return FtpCharset{FtpCharset::Kind::Named, def.name};
      if (space == std::string_view::npos) break;
      labels.remove_prefix(space + 1);
    }
  }
  return std::nullopt;
}

std::string latin1_to_string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Bytes from 0x80 take two bytes in UTF-8: 0xE9 becomes C3 A9. The reserved size is therefore a
  // lower bound.
  for (auto byte : bytes) append_utf8(out, byte);
  return out;
}

std::string ftp_decode_text(const FtpCharset& charset, std::span<const std::uint8_t> bytes) {
  return ftp_decode_text(charset, as_chars(bytes));
}

std::string ftp_decode_text(const FtpCharset& charset, std::string_view bytes) {
  switch (charset.kind) {
    case FtpCharset::Kind::Utf8:
      return core::utf8_repair(bytes);
    case FtpCharset::Kind::Local:
      return core::utf8_keeping_bytes(bytes);
    case FtpCharset::Kind::Latin1:
      return latin1_to_string({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    case FtpCharset::Kind::Named:
      break;
  }
  const EncodingDef* def = find_encoding(charset.encoding);
  // A Named charset built by hand may hold a name the table lacks; it is then read as UTF-8, and
  // ftp_encode_text likewise writes the text unchanged.
  if (def == nullptr) return core::utf8_repair(bytes);
  return decode_named(*def, bytes);
}

// The result may be none in the Latin-1 and Named cases, and in the local case as
// kept_bytes_restore decides. For UTF-8 the text is copied without a check.
std::optional<std::string> ftp_encode_text(const FtpCharset& charset, std::string_view text) {
  switch (charset.kind) {
    case FtpCharset::Kind::Utf8:
      return std::string(text);
    case FtpCharset::Kind::Local:
      return core::kept_bytes_restore(text);
    case FtpCharset::Kind::Latin1: {
      std::string out;
      out.reserve(text.size());
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        // U+00E9 is written as the one byte 0xE9; the euro sign, U+20AC, lies above 0xFF and makes
        // the whole text unwritable.
        if (!cp || *cp > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(*cp));
      }
      return out;
    }
    case FtpCharset::Kind::Named:
      break;
  }
  const EncodingDef* def = find_encoding(charset.encoding);
  if (def == nullptr) return std::string(text);
  return encode_named(*def, text);
}

}  // namespace quillon::engine::ftp
