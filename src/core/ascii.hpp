#pragma once
// ASCII letter case, for protocol words, header and host names, option words and file
// extensions: only A-Z and a-z change, every other byte (UTF-8 included) stays as it is,
// whatever the process locale.
#include <algorithm>
#include <string>
#include <string_view>

namespace quillon::core {

// Whether every byte is ASCII (so no UTF-8 sequence, and nothing to repair or to map beyond
// ASCII): the quick way past per-character work that only other characters need.
inline bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal but for ASCII letter case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}
inline bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}
inline bool ascii_icontains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace quillon::core
