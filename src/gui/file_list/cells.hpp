#pragma once
// The texts the file panes show and check: cells, the modification time, the Type text, the
// status line under a list, the name check of new and renamed items, typed text trimmed or
// without control characters, and a remote file's URL for copying.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/compare.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/file_list/file_list.hpp"

namespace quillon::core {
class Options;
}

namespace quillon::gui {

// The Size cell's formatting: options "Size format" (outside 1..3 counts as 0), "Size
// thousands separator" and "Size decimal places".
struct SizeFormatter {
  std::int32_t style = 0;
  bool thousands = false;
  std::int32_t decimals = 0;
  std::string operator()(std::uint64_t bytes) const;
};
SizeFormatter size_formatter_from_options(const core::Options& options);

// The time in local time: "Date Format" empty "%Y-%m-%d", "1" the system's form "%x", else the
// pattern itself; above precision 1 a space and "Time Format" (empty: "%H:%M:%S" at precision
// 4, "%H:%M" below; "1" "%X"). A pattern with an unknown specifier gives
// "%Y-%m-%d %H:%M:%S". No time gives "".
std::string format_file_time(const std::optional<core::FileTime>& time, TimePrecision precision,
                             std::string_view date_format, std::string_view time_format);

// The extension of a name's last component, ASCII-lowered; none for ".profile", "name.",
// "Makefile".
std::optional<std::string> file_name_extension(std::string_view name);
// "Folder", "File" or the extension upper-cased with " file" ("PDF file").
std::string file_type_text(const FileListRow& row);
std::string file_type_text(std::string_view name, bool is_dir);

// Counts over rows (the ".." row and placeholders left out).
struct ListTotals {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t size = 0;     // of the files that have one
  bool size_unknown = false;  // some file has no size
  void add(const FileListRow& row);
  void remove(const FileListRow& row);
};
// "3 files and 2 folders, at least 1 KiB total, 4 hidden by rules", "Selected 1 file, ...",
// "Empty folder".
// How old a listing may be when it arrives and still count as just read.
inline constexpr std::chrono::seconds kFreshListingAge{3};
// The remote pane's note after its totals for a listing answered from the cache: "  ·  from
// the cache of 14:03:22 (F5 reads it again)", in local time.
std::string file_list_cached_note(core::FileTime listed_at);
// The remote pane's note after its totals for a listing the server cut short (its words, as
// DirListing::cut_short holds them): "  ·  incomplete: the server said "Output truncated to
// 100 matches"".
std::string file_list_cut_short_note(std::string_view server_words);
std::string file_list_status_text(const ListTotals& list, const ListTotals& selection,
                                  std::uint64_t hidden, const SizeFormatter& size);

// None when the name may be used for a new or renamed item. The local rules refuse the nine
// characters / \ : * ? " < > |, the remote ones "/". "." and ".." are never valid names.
std::optional<std::string> validate_file_name(std::string_view name, bool local_rules);

// The text without the ASCII white space around it.
std::string_view trim_blanks(std::string_view text);

// The text without characters below 32 and from 127 to 159.
std::string strip_control_chars(std::string_view text);

// The server's URL followed by the file's full path, every segment percent-encoded.
std::string remote_file_url(const core::Site& site, const core::ServerPath& folder,
                            std::string_view name, bool with_password);

}  // namespace quillon::gui
