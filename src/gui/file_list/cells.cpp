/*
 * Turns file rows, times, sizes and names into the text the panes print, and checks or cleans
 * names and text before they are used. The functions keep no state: option values arrive as
 * arguments, and a SizeFormatter carries values already read, so formatting a size looks up no
 * option. ListTotals is what a caller builds up row by row, once for the list and once for the
 * selection, before file_list_status_text turns the two into one line.
 */
#include "gui/file_list/cells.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/ascii.hpp"
#include "core/options.hpp"
#include "core/percent.hpp"
#include "core/size_format.hpp"
#include "gui/state/date_formats.hpp"

namespace quillon::gui {

namespace {

constexpr std::string_view kFallbackPattern = "%Y-%m-%d %H:%M:%S";

std::string format_tm(const std::tm& local, const std::string& pattern) {
  char buffer[256];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the string
  // is built from the returned length and comes out empty in that case.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &local);
  return std::string(buffer, n);
}

}  // namespace

// The result is a view into the argument, which must outlive it. Once a non-blank is found, the
// search from the end must succeed too: for " ab " first is 1, the last hit is 2, and the length
// is 2 - 1 + 1 = 2.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string SizeFormatter::operator()(std::uint64_t bytes) const {
  return core::format_size(bytes, style, thousands, decimals);
}

SizeFormatter size_formatter_from_options(const core::Options& options) {
  using core::OptionId;
  const auto style = core::options_get_int(options, OptionId::SizeFormat);
  SizeFormatter out;
  out.style = style >= 1 && style <= 3 ? static_cast<std::int32_t>(style) : 0;
  out.thousands = core::options_get_int(options, OptionId::SizeThousandsSeparator) != 0;
  out.decimals =
      static_cast<std::int32_t>(core::options_get_int(options, OptionId::SizeDecimalPlaces));
  return out;
}

std::string format_file_time(const std::optional<core::FileTime>& time, TimePrecision precision,
                             std::string_view date_format, std::string_view time_format) {
  if (!time) return {};
  // floor rounds towards the past also before 1970: half a second before the epoch becomes -1,
  // where a plain cast would give 0 and show the next second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  // localtime_r returns null when the year does not fit in a tm; the cell then stays empty, as for
  // a missing time.
  if (::localtime_r(&t, &local) == nullptr) return {};

  // The options hold what the settings window stores: empty for the system's form, "1" for
  // ISO 8601, "2" and the pattern for a custom one.
  const StoredFormat date = settings_format_from_stored(date_format);
  std::string pattern = date.mode == DateTimeFormatMode::System    ? std::string("%x")
                        : date.mode == DateTimeFormatMode::Iso8601 ? std::string("%Y-%m-%d")
                                                                   : date.custom;
  if (precision > 1) {
    const StoredFormat time = settings_format_from_stored(time_format);
    pattern += ' ';
    if (time.mode == DateTimeFormatMode::System) {
      pattern += "%X";
    } else if (time.mode == DateTimeFormatMode::Iso8601) {
      pattern += precision >= 4 ? "%H:%M:%S" : "%H:%M";
    } else {
      pattern += time.custom;
    }
  }
  // The check sees date and time joined, so an invalid half replaces the whole text with the
  // fallback pattern.
  if (!settings_format_is_valid(pattern)) return format_tm(local, std::string(kFallbackPattern));
  return format_tm(local, pattern);
}

// Only the last component counts, so a dot in a folder name is ignored: "a.b/c" has no extension,
// and "x/photo.tar.GZ" gives "gz".
std::optional<std::string> file_name_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return std::nullopt;
  if (last.front() == '.' && dot == 0) return std::nullopt;  // ".profile": one leading dot only
  return core::ascii_lower(last.substr(dot + 1));
}

std::string file_type_text(std::string_view name, bool is_dir) {
  if (is_dir) return "Folder";
  const auto ext = file_name_extension(name);
  if (!ext) return "File";
  return core::ascii_upper(*ext) + " file";
}

std::string file_type_text(const FileListRow& row) { return file_type_text(row.name, row.is_dir); }

void ListTotals::add(const FileListRow& row) {
  if (!file_row_selectable(row)) return;
  if (row.is_dir) {
    ++folders;
  } else {
    ++files;
    if (row.size) {
      size += *row.size;
    } else {
      // The file is still counted; the flag makes the sum a lower bound, which the status line
      // prints as "at least".
      size_unknown = true;
    }
  }
}

// Call this only for a row that was added before and still has the same size, because the counters
// are unsigned and would wrap below zero.
void ListTotals::remove(const FileListRow& row) {
  if (!file_row_selectable(row)) return;
  if (row.is_dir) {
    --folders;
  } else {
    --files;
    if (row.size) size -= *row.size;
  }
}

std::string file_list_cached_note(core::FileTime listed_at) {
  // The conversion from nanoseconds to the system clock's own tick is spelled out because that
  // tick may be coarser, and a lossy conversion is not implicit.
  const std::string when =
      format_local_datetime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::sys_time<std::chrono::nanoseconds>(listed_at)));
  return "  ·  from the cache of " + when + " (F5 reads it again)";
}

std::string file_list_cut_short_note(std::string_view server_words) {
  return fmt::format("  ·  incomplete: the server said \"{}\"", server_words);
}

std::string file_list_status_text(const ListTotals& list, const ListTotals& selection,
                                  std::uint64_t hidden, const SizeFormatter& size) {
  const bool selected = selection.files + selection.folders > 0;
  // One selected row is enough for the line to describe the selection instead of the list; the
  // hidden count is added in both cases.
  const ListTotals& t = selected ? selection : list;
  std::string text;
  if (t.files == 0 && t.folders == 0) {
    text = "Empty folder";
  } else {
    const std::string prefix = selected ? "Selected " : "";
    const std::string files = fmt::format("{} {}", t.files, t.files == 1 ? "file" : "files");
    const std::string folders =
        fmt::format("{} {}", t.folders, t.folders == 1 ? "folder" : "folders");
    const std::string bytes = (t.size_unknown ? "at least " : "") + size(t.size);
    // Sizes come from files alone, so a count of folders only has no byte total. With 3 files of
    // 1000 bytes together and 2 folders, the last branch gives both counts and size(1000).
    if (t.folders == 0) {
      text = prefix + files + ", " + bytes + " total";
    } else if (t.files == 0) {
      text = prefix + folders;
    } else {
      text = prefix + files + " and " + folders + ", " + bytes + " total";
    }
  }
  if (hidden > 0) text += fmt::format(", {} hidden by rules", hidden);
  return text;
}

// Returns the message to show, or nothing when the name is accepted. Blanks around the name are
// ignored for the empty and dot checks, so " .. " is refused too, but they are not removed from
// the caller's text.
std::optional<std::string> validate_file_name(std::string_view name, bool local_rules) {
  const std::string_view bare = trim_blanks(name);
  if (bare.empty()) return "Enter a name.";
  // "." and ".." name the folder itself and its parent, never a new item.
  if (bare == "." || bare == "..") return "\"" + std::string(bare) + "\" can't be used as a name.";
  const std::string_view forbidden = local_rules ? "/\\:*?\"<>|" : "/";
  if (name.find_first_of(forbidden) != std::string_view::npos) {
    std::string text = "Names can't contain any of these characters:";
    for (char c : forbidden) {
      text += ' ';
      text += c;
    }
    return text;
  }
  return std::nullopt;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) continue;
    // C1 controls (U+0080..U+009F) are the two bytes C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string remote_file_url(const core::Site& site, const core::ServerPath& folder,
                            std::string_view name, bool with_password) {
  std::string path = core::server_path_format_file(folder, name);
  // The path is appended straight to the server's URL, so it must start with a slash to stay apart
  // from the host or port.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string encoded;
  std::size_t start = 0;
  while (true) {
    // Each piece between slashes is encoded alone and the slashes are put back unencoded, so they
    // go on separating folders. "/a b/c" is handled as "", "a b" and "c"; the empty first piece
    // yields the leading slash.
    const auto slash = path.find('/', start);
    encoded += core::percent_encode_component(std::string_view(path).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return core::server_url_text(site, with_password) + encoded;
}

}  // namespace quillon::gui
