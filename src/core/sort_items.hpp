#pragma once
// The order of the file panes over keys built once per row from views of rows kept elsewhere
// (a listing's entries), so that a folder is sorted before any row is made of it and no row is
// copied for it:
//
//   FileListSortKeys keys(column, name_mode, entries.size());
//   for (const auto& e : entries) keys.add({e.is_dir, e.size, e.name, ...});
//   const auto order = file_list_key_order(std::move(keys), grouping, ascending);
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/text_arena.hpp"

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

// What the order reads of each row for one sort column (a SortColumn number) and name mode
// (option "Filelist name sort"): the name and the bytes that sort as the mode sorts it, whether
// it is a folder, and the column's value. The texts a row was added with must outlive the keys.
class FileListSortKeys {
 public:
  FileListSortKeys(std::int32_t column, std::int32_t name_mode, std::size_t rows);

  void add(const FileListSortItem& row);

 private:
  friend std::vector<std::size_t> file_list_key_order(FileListSortKeys keys, std::int32_t grouping,
                                                      bool ascending);
  std::int32_t column_;
  std::int32_t name_mode_;
  std::vector<std::string_view> names_;
  std::vector<std::string_view> name_keys_;
  std::vector<std::uint8_t> folders_;
  std::vector<std::uint64_t> numbers_;  // Size, or Modified in unsigned order
  std::vector<std::uint8_t> has_number_;
  std::vector<std::string_view> texts_;  // Type, Permissions or Owner
  std::vector<std::size_t> unusable_;    // rows whose natural key is not bytes
  TextArena keys_made_;                  // the name keys that are not the names themselves
};

// The order file_list_sort_order gives, as indices of the rows in the order they were added.
std::vector<std::size_t> file_list_key_order(FileListSortKeys keys, std::int32_t grouping,
                                             bool ascending);

}  // namespace quillon::core
