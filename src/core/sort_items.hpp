#pragma once
// The order of the file panes over views of rows kept elsewhere (a listing's entries), so that
// a folder is sorted before any row is made of it.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/compare.hpp"

namespace quillon::core {

// The fields of a row that the order reads (see FileListRow), borrowed.
struct FileListSortItem {
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::string_view name;
  std::string_view type_text;
  std::optional<FileTime> modified;
  std::string_view permissions;
  std::string_view owner;
};
// file_list_sort_order over the views.
std::vector<std::size_t> file_list_item_order(std::span<const FileListSortItem> items,
                                              std::int32_t grouping, std::int32_t column,
                                              bool ascending, std::int32_t name_mode);

}  // namespace quillon::core
