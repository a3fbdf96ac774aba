#pragma once
// Which columns a pane shows, in which order and how wide: three options per pane, read
// before the table is drawn and written back after it (an unchanged text writes nothing).
// The pane's sort order is one more option.
#include <string>
#include <string_view>

#include "gui/file_list/file_list.hpp"

namespace quillon::core {
class Options;
}

namespace quillon::gui {

// "Name", "Size", "Type", "Modified", "Permissions", "Owner".
std::string_view file_column_name(FileColumn column);
// Whether the pane can show the column (the local pane has no Permissions and Owner).
bool file_column_available(FileColumn column, FileSide side);

FileListColumns file_list_load_columns(const core::Options& options, FileSide side);
void file_list_save_columns(const FileListColumns& columns, core::Options& options, FileSide side);

// "3,0" is Modified descending; anything unreadable gives Name ascending.
SortOrder sort_order_parse(std::string_view text);
std::string sort_order_text(const SortOrder& order);
SortOrder file_list_load_sort_order(const core::Options& options, FileSide side);
// A click on a header: the sorted column flips its direction, another starts ascending. The
// new order is written into the pane's sort order option.
SortOrder file_list_apply_sort_by(const SortOrder& current, FileColumn column,
                                  core::Options& options, FileSide side);

}  // namespace quillon::gui
