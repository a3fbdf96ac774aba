#pragma once
// Lines up two lists of entries by name and marks each pair (the panes' directory
// comparison and the search window's local/remote comparison).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"

namespace quillon::core {

struct ComparisonEntry {
  std::optional<std::uint64_t> size;
  std::string name;
  std::optional<FileTime> modified;
  bool is_dir = false;
};

enum class CompareMark : std::uint8_t {
  Same = 0,
  OneSideOnly = 1,
  LeftNewer = 2,
  RightNewer = 3,
  SizeDiffers = 4,
};

struct ComparisonRow {
  std::optional<std::size_t> left;   // index into the left list
  std::optional<std::size_t> right;  // index into the right list
  CompareMark mark = CompareMark::Same;

  friend bool operator==(const ComparisonRow&, const ComparisonRow&) = default;
};

// Pairs entries of equal kind and exactly equal name. `by_time` is option "Comparison mode"
// not 0, `threshold_minutes` option "Comparison threshold", `hide_identical` option
// "Comparison hide identical". Rows come in merged order: folders first, then names by bytes.
std::vector<ComparisonRow> compare_directories(std::span<const ComparisonEntry> left,
                                               std::span<const ComparisonEntry> right, bool by_time,
                                               std::int64_t threshold_minutes, bool hide_identical);

// Where a search result lies: its name and the folder it was found in (server or local).
struct SearchResultLocation {
  std::string name;
  std::optional<ServerPath> server_folder;
  std::optional<std::filesystem::path> local_folder;
};

// The name under which a search result is compared: its folder below the searched base
// folder, "/" and its name ("sub/name"), or the bare name.
std::string comparison_relative_key(const SearchResultLocation& result,
                                    const std::optional<ServerPath>& base_server_folder,
                                    const std::optional<std::filesystem::path>& base_local_folder);

}  // namespace quillon::core
