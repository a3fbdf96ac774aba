/*
 * Turns the text forms found in HTTP messages into plain values and back, with no state between
 * calls. Query strings pass through layers: query_map fills its map from query_pairs, which splits
 * first and then calls percent_decode on each side. Digests come out as raw bytes, ready for
 * hex_of or base64. Bad input is treated differently by each: percent_decode keeps a malformed
 * escape as it stands, unbase64 gives an empty string and multipart_parts gives nothing.
 */
#pragma once
// Texts of the wire as the fake services read them back, written independently of the
// program's own encoders so that a fault in those shows: percent-decoding, query pairs,
// base64 both ways, trimming, ASCII lower case, digests and times to the second.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::test {

inline std::string lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

inline std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal before stoi sees them, as it would throw on "zz".
    // So "%41" gives "A", while "100%" and "%zz" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its value.
    // "a=1&&b" gives a with "1" and b with an empty value; the empty piece between is dropped.
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(
        percent_decode(piece.substr(0, eq), true),
        eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1), true));
  }
  return out;
}

inline std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // Some other character was found above, so the second search cannot fail. Line ends are not
  // trimmed, only spaces and tabs.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

inline std::string base64(const unsigned char* data, std::size_t size) {
  // Every 3 bytes or part of them become 4 characters, so 5 bytes need 8. EVP_EncodeBlock also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size))));
  return out;
}
inline std::string base64(std::string_view bytes) {
  return base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and the two "=" bring
  // it down to the 1 byte "M".
  for (auto c = text.rbegin(); c != text.rend() && *c == '=' && n > 0; ++c) --n;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The digest ("SHA1", "MD5", ...) of the bytes, raw.
inline std::string digest_of(const char* algorithm, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_get_digestbyname(algorithm), nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}
inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // With c unsigned the shift gives 0 to 15; a negative char would index before the table.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A map of the decoded pairs of a query or form body (a later pair of a name wins).
inline std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : query_pairs(query)) out[std::move(name)] = std::move(value);
  return out;
}

// One part of a multipart/form-data body.
struct WireFormPart {
  std::string name;
  std::string filename;  // empty for a text field
  std::string value;
};
// The parts of a multipart/form-data body with the boundary its Content-Type names; none when
// the type names none or the body does not follow it.
inline std::optional<std::vector<WireFormPart>> multipart_parts(std::string_view content_type,
                                                            std::string_view body) {
  const std::size_t at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string_view::npos) {
    return std::nullopt;
  }
  // The 9 is the length of "boundary=". All text after it is taken as the boundary, so no other
  // parameter may follow.
  const std::string delimiter = "--" + std::string(content_type.substr(at + 9));
  const auto quoted = [](std::string_view head, std::string_view key) {
    const std::size_t from = head.find(key);
    if (from == std::string_view::npos) return std::string();
    const std::size_t start = from + key.size();
    return std::string(head.substr(start, head.find('"', start) - start));
  };
  std::vector<WireFormPart> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    // Two dashes right after a delimiter close the body, and this is the only way out that returns
    // parts.
    if (body.substr(pos, 2) == "--") return parts;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    // The line end before a delimiter belongs to the delimiter, not the value. Searching from just
    // past the blank line also finds it when the value is empty.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(pos + 2, head_end - pos - 2);
    // The "; " in the first key matters, since a bare name=" would also match inside filename=".
    parts.push_back({quoted(head, "; name=\""), quoted(head, "filename=\""),
                     std::string(body.substr(head_end + 4, next - head_end - 4))});
    // Skipping the line end puts pos back on a delimiter, as at the start of the loop.
    pos = next + 2;
  }
  return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SSZ".
inline std::string utc_seconds(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, where a cast would round towards 1970. Half a second before
  // 1970 therefore becomes 23:59:59 on 31 December 1969, and the time of day is never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

}  // namespace quillon::test
