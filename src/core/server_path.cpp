#include "core/server_path.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "core/unicode.hpp"

namespace quillon::core {
namespace {

struct TypeInfo {
  std::string_view display_name;
  std::string_view separators;
};

constexpr std::array<TypeInfo, kServerTypeCount> kTypes{{
    {"Detect automatically", "/"},
    {"Unix", "/"},
    {"VMS", "."},
    {"DOS (backslash separators)", "\\/"},
    {"MVS, OS/390, z/OS", "."},
    {"VxWorks", "/"},
    {"z/VM", "."},
    {"HP NonStop", "."},
    {"DOS-like (virtual paths)", "\\/"},
    {"Cygwin", "/"},
    {"DOS (forward-slash separators)", "/\\"},
}};

const TypeInfo& info(ServerType type) {
  const auto i = static_cast<std::size_t>(type);
  return kTypes[i < kTypes.size() ? i : 0];
}

bool contains_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Calls `piece` for every piece of the text between separators, empty pieces included.
template <typename F>
void split(std::string_view text, std::string_view separators, F&& piece) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      piece(text.substr(start));
      return;
    }
    piece(text.substr(start, end - start));
    start = end + 1;
  }
}

// Appends the pieces of a relative text: empty pieces and "." are skipped, ".." (and `up`,
// when given) removes the last segment.
void append_pieces(std::vector<std::string>& segments, std::string_view text,
                   std::string_view separators, std::string_view up = {}) {
  split(text, separators, [&](std::string_view p) {
    if (p.empty() || p == ".") return;
    if (p == ".." || (!up.empty() && p == up)) {
      if (!segments.empty()) segments.pop_back();
      return;
    }
    segments.emplace_back(p);
  });
}

std::string join(const std::vector<std::string>& segments, std::size_t from, char separator) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i != from) out += separator;
    out += segments[i];
  }
  return out;
}

ServerPath make_path(ServerType type, std::optional<std::string> prefix = std::nullopt) {
  ServerPath path;
  path.server_type = type;
  path.prefix = std::move(prefix);
  path.empty = false;
  return path;
}

// A text that must begin with one of the separators: /home/me, \share\docs.
std::optional<ServerPath> parse_rooted(std::string_view text, ServerType type,
                                       std::optional<std::string> prefix) {
  const std::string_view separators = info(type).separators;
  if (text.empty() || separators.find(text.front()) == std::string_view::npos) {
    return std::nullopt;
  }
  ServerPath path = make_path(type, std::move(prefix));
  append_pieces(path.segments, text, separators);
  return path;
}

bool is_device_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// C:\Data, C:/Data, \Data, host:/ata0. A drive or device with nothing after it is its root.
std::optional<ServerPath> parse_with_device(std::string_view text, ServerType type) {
  const std::size_t colon = text.find(':');
  if (colon == 0) return std::nullopt;
  if (colon == std::string_view::npos) {
    if (type == ServerType::VxWorks) return std::nullopt;
    return parse_rooted(text, type, std::nullopt);
  }
  for (const char c : text.substr(0, colon)) {
    if (!is_device_char(c)) return std::nullopt;
  }
  std::string prefix(text.substr(0, colon + 1));
  const std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return make_path(type, std::move(prefix));
  return parse_rooted(rest, type, std::move(prefix));
}

// DISK$USER:[JOHN.MAIL] or [JOHN]. "000000" opening the directory part is the device's root.
std::optional<ServerPath> parse_vms(std::string_view text) {
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.rfind(']');
  if (close == std::string_view::npos || close < open || close + 1 != text.size()) {
    return std::nullopt;
  }
  if (open != 0 && text[open - 1] != ':') return std::nullopt;
  ServerPath path = make_path(ServerType::Vms, std::string(text.substr(0, open)));
  std::string_view inner = text.substr(open + 1, close - open - 1);
  bool first = true;
  split(inner, ".", [&](std::string_view p) {
    const bool at_start = first;
    first = false;
    if (p.empty()) return;
    if (p == "-") {
      if (!path.segments.empty()) path.segments.pop_back();
      return;
    }
    if (at_start && p == "000000") return;
    path.segments.emplace_back(p);
  });
  return path;
}

// 'SYS1.PARMLIB.' or SYS1.PARMLIB: always absolute.
std::optional<ServerPath> parse_mvs(std::string_view text, ServerType type) {
  if (text.size() > 1 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  if (contains_any(text, "/\\")) return std::nullopt;
  ServerPath path = make_path(type);
  split(text, ".", [&](std::string_view p) {
    if (!p.empty()) path.segments.emplace_back(p);
  });
  return path;
}

// \SYS.$DATA.SUBVOL
ServerPath parse_hp_nonstop(std::string_view text) {
  const std::size_t start = text.find_first_not_of('\\');
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  ServerPath path = make_path(ServerType::HpNonStop);
  split(text, ".", [&](std::string_view p) {
    if (!p.empty()) path.segments.emplace_back(p);
  });
  return path;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The style a text is written in. A text led by "\" is taken as HP NonStop only when it has
// the form \SYSTEM.$VOLUME...: one backslash run, no other separator, and a "$" volume
// after the first "."; every other such text is read as Unix and so refused.
ServerType detect_type(std::string_view text) {
  if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) return ServerType::Dos;
  if (text.find('[') != std::string_view::npos && text.back() == ']') return ServerType::Vms;
  if (text.front() == '\\') {
    const std::size_t body = text.find_first_not_of('\\');
    if (body != std::string_view::npos && !contains_any(text.substr(body), "/\\")) {
      const std::size_t dot = text.find('.', body);
      if (dot != std::string_view::npos && dot + 1 < text.size() && text[dot + 1] == '$') {
        return ServerType::HpNonStop;
      }
    }
    return ServerType::Unix;
  }
  if (text.size() >= 3 && text.front() == '\'' && text.back() == '\'') return ServerType::Mvs;
  return ServerType::Unix;
}

std::optional<ServerPath> parse_trimmed(std::string_view text, ServerType type) {
  switch (type) {
    case ServerType::Detect:
      return parse_trimmed(text, detect_type(text));
    case ServerType::Unix:
    case ServerType::Cygwin:
    case ServerType::DosVirtual:
      return parse_rooted(text, type, std::nullopt);
    case ServerType::Dos:
    case ServerType::DosForwardSlash:
    case ServerType::VxWorks:
      return parse_with_device(text, type);
    case ServerType::Vms:
      return parse_vms(text);
    case ServerType::Mvs:
    case ServerType::Zvm:
      return parse_mvs(text, type);
    case ServerType::HpNonStop:
      return parse_hp_nonstop(text);
  }
  return std::nullopt;
}

// A signed 32-bit decimal number: one optional sign, then digits only.
std::optional<std::int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

void append_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ' ';
  out += field;
  out += ' ';
}

}  // namespace

ServerType server_type_from_number(std::int64_t number) {
  if (number < 0 || number >= kServerTypeCount) return ServerType::Detect;
  return static_cast<ServerType>(number);
}

std::string_view server_type_display_name(ServerType type) { return info(type).display_name; }

std::string_view server_type_separators(ServerType type) { return info(type).separators; }

char server_type_preferred_separator(ServerType type) { return info(type).separators.front(); }

ServerPath server_path_root(ServerType type) { return make_path(type); }

std::optional<ServerPath> server_path_parse(std::string_view text, ServerType type) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  return parse_trimmed(text, server_type_from_number(static_cast<std::int32_t>(type)));
}

std::optional<ServerPath> server_path_change(const ServerPath& path, std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text == "..") {
    if (auto parent = server_path_parent(path)) return parent;
    return path;
  }
  if (text.empty()) {
    if (path.empty) return std::nullopt;
    return path;
  }
  if (auto absolute = server_path_parse(text, path.server_type)) return absolute;
  if (path.empty) return std::nullopt;

  std::string_view separators = server_type_separators(path.server_type);
  if (contains_any(separators, "/\\")) separators = "/\\";
  ServerPath result = path;
  result.empty = false;
  append_pieces(result.segments, text, separators,
                path.server_type == ServerType::Vms ? "-" : std::string_view());
  return result;
}

bool server_path_add_segment(ServerPath& path, std::string_view name) {
  if (name.empty() || path.empty || contains_any(name, server_type_separators(path.server_type))) {
    return false;
  }
  path.segments.emplace_back(name);
  return true;
}

std::optional<ServerPath> server_path_child(const ServerPath& path, std::string_view name) {
  ServerPath child = path;
  if (!server_path_add_segment(child, name)) return std::nullopt;
  return child;
}

std::optional<ServerPath> server_path_parent(const ServerPath& path) {
  if (path.empty || path.segments.empty()) return std::nullopt;
  ServerPath parent = path;
  parent.segments.pop_back();
  parent.empty = false;
  return parent;
}

bool server_path_is_parent_of(const ServerPath& ancestor, const ServerPath& path,
                              bool allow_equal) {
  if (ancestor.empty || path.empty) return false;
  if (ancestor.server_type != path.server_type || ancestor.prefix != path.prefix) return false;
  if (ancestor.segments.size() > path.segments.size()) return false;
  if (!std::equal(ancestor.segments.begin(), ancestor.segments.end(), path.segments.begin())) {
    return false;
  }
  return ancestor.segments.size() < path.segments.size() || allow_equal;
}

std::optional<std::string> server_path_relative_text(const ServerPath& path,
                                                     const ServerPath& ancestor) {
  if (!server_path_is_parent_of(ancestor, path, true)) return std::nullopt;
  return join(path.segments, ancestor.segments.size(),
              server_type_preferred_separator(path.server_type));
}

std::string server_path_display(const ServerPath& path) {
  if (path.empty) return {};
  switch (path.server_type) {
    case ServerType::Vms:
      return path.prefix.value_or("") + "[" +
             (path.segments.empty() ? std::string("000000") : join(path.segments, 0, '.')) + "]";
    case ServerType::Mvs:
    case ServerType::Zvm:
      return "'" + join(path.segments, 0, '.') + (path.segments.empty() ? "'" : ".'");
    case ServerType::HpNonStop:
      return "\\" + join(path.segments, 0, '.');
    default: {
      const char separator = server_type_preferred_separator(path.server_type);
      return path.prefix.value_or("") + separator + join(path.segments, 0, separator);
    }
  }
}

std::string server_path_format_file(const ServerPath& path, std::string_view file_name) {
  switch (path.server_type) {
    case ServerType::Vms:
      return server_path_display(path) + std::string(file_name);
    case ServerType::Mvs:
    case ServerType::Zvm:
      if (path.segments.empty()) return "'" + std::string(file_name) + "'";
      return "'" + join(path.segments, 0, '.') + "." + std::string(file_name) + "'";
    default: {
      const char separator = server_type_preferred_separator(path.server_type);
      std::string text = server_path_display(path);
      if (text.empty() || text.back() != separator) text += separator;
      text += file_name;
      return text;
    }
  }
}

std::string strip_vms_version(std::string_view name) {
  const std::size_t semicolon = name.rfind(';');
  if (semicolon != std::string_view::npos && semicolon + 1 < name.size() &&
      name.find_first_not_of("0123456789", semicolon + 1) == std::string_view::npos) {
    return std::string(name.substr(0, semicolon));
  }
  return std::string(name);
}

std::string server_path_to_safe_string(const ServerPath& path) {
  if (path.empty) return {};
  std::string out = std::to_string(static_cast<std::int32_t>(path.server_type));
  out += ' ';
  if (path.prefix) {
    append_field(out, *path.prefix);
  } else {
    out += "0 ";
  }
  for (const auto& segment : path.segments) append_field(out, segment);
  return out;
}

std::optional<LengthPrefixedField> parse_length_prefixed_field(std::string_view text) {
  const std::size_t space = text.find(' ');
  std::string_view number = text.substr(0, space);
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  number = trim_unicode_whitespace(number);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), length);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (length > rest.size()) return std::nullopt;
  // The cut must not fall inside a UTF-8 character.
  if (length < rest.size() && (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  return LengthPrefixedField{rest.substr(0, length), trim_start(rest.substr(length))};
}

std::optional<ServerPath> server_path_from_safe_string(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t space = text.find(' ');
  const auto style = parse_int32(text.substr(0, space));
  if (!style) return std::nullopt;
  ServerPath path = make_path(server_type_from_number(*style));

  const std::string_view after_style =
      space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  const auto prefix = parse_length_prefixed_field(after_style);
  if (!prefix) return std::nullopt;
  if (!prefix->field.empty()) {
    path.prefix = std::string(prefix->field);
  } else if (path.server_type == ServerType::Vms && after_style.starts_with("0  ")) {
    // A VMS path that begins with "[" has the empty prefix, written as "0", a space, nothing
    // and the space after it; a lone "0 " is no prefix at all.
    path.prefix = std::string();
  }
  std::string_view rest = prefix->rest;
  while (!trim_unicode_whitespace(rest).empty()) {
    const auto segment = parse_length_prefixed_field(rest);
    if (!segment) return std::nullopt;
    path.segments.emplace_back(segment->field);
    rest = segment->rest;
  }
  return path;
}

std::optional<ServerPath> server_path_resolve_in_folder(const ServerPath& folder,
                                                        std::string_view text) {
  return server_path_change(folder.empty ? server_path_root(ServerType::Unix) : folder, text);
}

}  // namespace quillon::core
