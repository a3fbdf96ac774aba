#include "engine/cloud/onedrive/names.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

constexpr std::string_view kQuote = "\u201b";     // quotes a look-alike typed as itself
constexpr std::string_view kSpace = "\u2420";     // a leading or trailing space
constexpr std::string_view kTilde = "\uff5e";     // a leading "~"
constexpr std::string_view kFullStop = "\uff0e";  // a trailing ".", the names "." and ".."
constexpr char32_t kControlPictures = 0x2400;     // U+2400-U+241F stand for U+0000-U+001F
constexpr char32_t kDeletePicture = 0x2421;       // stands for U+007F
constexpr char32_t kFullWidthOffset = 0xFEE0;     // from an ASCII character to its full width
constexpr std::u32string_view kRefused = U"\"*/:<>?\\|";
// The whole names with forms of their own.
constexpr std::string_view kTwoStops = "\uff0e\uff0e";
constexpr std::string_view kQuotedStop = "\u201b\uff0e";
constexpr std::string_view kQuotedTwoStops = "\u201b\uff0e\uff0e";
constexpr std::string_view kStopDot = "\uff0e.";
constexpr std::string_view kStopQuotedStop = "\uff0e\u201b\uff0e";
constexpr std::string_view kQuotedSpace = "\u201b\u2420";
constexpr std::string_view kQuotedTilde = "\u201b\uff5e";

bool refused_ascii(char32_t c) { return kRefused.find(c) != std::u32string_view::npos; }

bool full_width_refused(char32_t c) {
  return c > kFullWidthOffset && refused_ascii(c - kFullWidthOffset);
}

// The characters that stand for others anywhere in a stored name.
bool stands_for_another(char32_t c) {
  return (c >= kControlPictures && c < kControlPictures + 0x20) || c == kDeletePicture ||
         full_width_refused(c);
}

std::string encode_middle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = core::decode_utf8_at(text, at);
    const std::string_view raw = text.substr(at, length);
    at += length;
    if (c == core::kMalformedUtf8) {
      out += raw;
    } else if (c < 0x20) {
      core::append_utf8(out, kControlPictures + c);
    } else if (c == 0x7F) {
      core::append_utf8(out, kDeletePicture);
    } else if (refused_ascii(c)) {
      core::append_utf8(out, c + kFullWidthOffset);
    } else if (raw == kQuote || stands_for_another(c)) {
      out += kQuote;
      out += raw;
    } else {
      out += raw;
    }
  }
  return out;
}

std::string decode_middle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = core::decode_utf8_at(text, at);
    const std::string_view raw = text.substr(at, length);
    at += length;
    if (raw == kQuote) {
      if (at == text.size()) {
        out += raw;
        continue;
      }
      const auto [next, next_length] = core::decode_utf8_at(text, at);
      const std::string_view next_raw = text.substr(at, next_length);
      at += next_length;
      if (next_raw == kQuote || (next != core::kMalformedUtf8 && stands_for_another(next))) {
        out += next_raw;
      } else {
        out += raw;
        out += next_raw;
      }
    } else if (c >= kControlPictures && c < kControlPictures + 0x20) {
      out += static_cast<char>(c - kControlPictures);
    } else if (c == kDeletePicture) {
      out += '\x7f';
    } else if (c != core::kMalformedUtf8 && full_width_refused(c)) {
      out += static_cast<char>(c - kFullWidthOffset);
    } else {
      out += raw;
    }
  }
  return out;
}

// Most names are printable ASCII that OneDrive takes as it is.
bool stored_as_it_is(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.front() == '~' || name.back() == ' ' ||
      name.back() == '.') {
    return false;
  }
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e || refused_ascii(static_cast<char32_t>(c))) return false;
  }
  return true;
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string onedrive_encode_name(std::string_view name) {
  if (stored_as_it_is(name)) return std::string(name);
  if (name == ".") return std::string(kFullStop);
  if (name == "..") return std::string(kTwoStops);
  if (name == kFullStop) return std::string(kQuotedStop);
  if (name == kTwoStops) return std::string(kQuotedTwoStops);
  // "．." would read back as "..": it gets a form of its own.
  if (name == kStopDot) return std::string(kStopQuotedStop);

  std::string first;
  std::string_view rest = name;
  if (rest.starts_with(' ')) {
    first = kSpace;
    rest.remove_prefix(1);
  } else if (rest.starts_with('~')) {
    first = kTilde;
    rest.remove_prefix(1);
  } else if (rest.starts_with(kSpace) || rest.starts_with(kTilde)) {
    first = kQuote;
    first += rest.substr(0, 3);
    rest.remove_prefix(3);
  }

  std::string last;
  if (rest.ends_with(' ')) {
    last = kSpace;
    rest.remove_suffix(1);
  } else if (rest.ends_with('.')) {
    last = kFullStop;
    rest.remove_suffix(1);
  } else if (rest.ends_with(kSpace) || rest.ends_with(kFullStop)) {
    last = kQuote;
    last += rest.substr(rest.size() - 3);
    rest.remove_suffix(3);
  }
  std::string out = std::move(first);
  out += encode_middle(rest);
  out += last;
  return out;
}

std::string onedrive_decode_name(std::string_view stored) {
  // Every look-alike is outside ASCII.
  if (ascii(stored)) return std::string(stored);
  if (stored == kTwoStops) return "..";
  if (stored == kFullStop) return ".";
  if (stored == kQuotedStop) return std::string(kFullStop);
  if (stored == kQuotedTwoStops) return std::string(kTwoStops);
  if (stored == kStopQuotedStop) return std::string(kStopDot);
  if (stored == kTilde) return "~";
  if (stored == kSpace) return " ";

  std::string first;
  std::string_view rest = stored;
  if (rest.starts_with(kSpace)) {
    first = " ";
    rest.remove_prefix(3);
  } else if (rest.starts_with(kTilde)) {
    first = "~";
    rest.remove_prefix(3);
  } else if (rest.starts_with(kQuotedSpace) || rest.starts_with(kQuotedTilde)) {
    first = rest.substr(3, 3);
    rest.remove_prefix(6);
  }

  std::string last;
  if (rest.size() >= 3 && (rest.ends_with(kSpace) || rest.ends_with(kFullStop))) {
    const std::string_view character = rest.substr(rest.size() - 3);
    // An odd run of quotes before it: the last quote is its own, and it stays as it is.
    std::size_t quotes = 0;
    if (rest.size() > 3) {
      std::string_view before = rest.substr(0, rest.size() - 3);
      while (before.ends_with(kQuote)) {
        ++quotes;
        before.remove_suffix(kQuote.size());
      }
    }
    if (quotes % 2 == 1) {
      last = character;
      rest.remove_suffix(6);
    } else {
      last = character == kSpace ? " " : ".";
      rest.remove_suffix(3);
    }
  }
  std::string out = std::move(first);
  out += decode_middle(rest);
  out += last;
  return out;
}

std::string onedrive_escape_path(std::string_view path) {
  constexpr std::string_view kKept = "$&+,-./:;=@_~";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quillon::engine::cloud::onedrive
