#pragma once
// Name comparison and the order of the file panes.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core {

// Option "Filelist name sort".
enum class NameSortMode : std::int32_t { CaseInsensitive = 0, CaseSensitive = 1, Natural = 2 };
// Option "Filelist directory sort".
enum class DirectoryGrouping : std::int32_t { FoldersFirst = 0, Mixed = 1, FoldersLast = 2 };
// The columns of a file pane, by the number the options store; a pane shows and sorts by them.
enum class FileColumn : std::uint8_t {
  Name = 0,
  Size = 1,
  Type = 2,
  Modified = 3,
  Permissions = 4,
  Owner = 5,
};
inline constexpr std::size_t kFileColumnCount = 6;

// A modification time: date, time of day and fraction, in one time base.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Mode 1: UTF-8 bytes (code-point order). Mode 2: natural_compare, ties by bytes. Any other
// mode (0): full Unicode lower-case mapping compared by bytes, ties by the original bytes
// (upper case first: File before file).
std::strong_ordering compare_names_by_mode(std::string_view a, std::string_view b,
                                           std::int32_t mode);
// Runs of ASCII digits compare as numbers (file9 before file10; more leading zeros after:
// x2 before x02); other characters compare by their full lower-case mapping.
std::strong_ordering natural_compare(std::string_view a, std::string_view b);

// The fields of a file-list row that the pane order reads.
struct FileListRow {
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::string name;
  std::string type_text;  // the Type column's text
  std::optional<FileTime> modified;
  std::string permissions;
  std::string owner;
};

// Whether row a sorts before row b. `grouping` is option "Filelist directory sort",
// `name_mode` option "Filelist name sort". Meant for a stable sort.
bool file_list_is_less(const FileListRow& a, const FileListRow& b, std::int32_t grouping,
                       FileColumn column, bool ascending, std::int32_t name_mode);

// The order a stable sort with file_list_is_less gives the rows, as indices into `rows`, with
// each row's sort key prepared once (the lower-cased name included): the way to sort a
// large folder.
std::vector<std::size_t> file_list_sort_order(std::span<const FileListRow> rows,
                                              std::int32_t grouping, FileColumn column,
                                              bool ascending, std::int32_t name_mode);

}  // namespace quillon::core
