/*
 * Lines up two entry lists by sorting indices into each and merging them, so the inputs stay
 * untouched. The sort and the merge share one ordering; if they disagreed, matching entries would
 * pass each other and come out as one-sided. Entries that compare equal form a pair, which is then
 * marked by time or by size. A separate function builds the slash-separated relative names under
 * which search results are compared.
 */
#include "core/dir_compare.hpp"

#include <algorithm>
#include <numeric>

namespace quillon::core {
namespace {

// Folders before files, then names by their bytes.
std::strong_ordering entry_order(const ComparisonEntry& a, const ComparisonEntry& b) {
  if (a.is_dir != b.is_dir)
    return a.is_dir ? std::strong_ordering::less : std::strong_ordering::greater;
  // Zero only for byte-identical names, so "A" and "a" never pair.
  return a.name.compare(b.name) <=> 0;
}

// Returns positions because the rows refer to the caller's lists by index. Stability keeps equal
// names in input order, so duplicates pair off one by one: two files "x" on the left against one
// on the right give a pair, then a left-only row.
std::vector<std::size_t> sorted_indices(std::span<const ComparisonEntry> entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return entry_order(entries[x], entries[y]) < 0;
  });
  return order;
}

CompareMark pair_mark(const ComparisonEntry& left, const ComparisonEntry& right, bool by_time,
                      std::int64_t threshold_minutes) {
  if (left.is_dir) return CompareMark::Same;
  if (by_time) {
    // An unknown time cannot show a difference, so the pair counts as Same and hide_identical
    // drops it.
    if (!left.modified || !right.modified) return CompareMark::Same;
    // Whole minutes, truncated toward zero; 128 bits so no pair of times can overflow.
    const __int128 nanoseconds = static_cast<__int128>(left.modified->time_since_epoch().count()) -
                                 right.modified->time_since_epoch().count();
    const __int128 minutes = nanoseconds / (__int128{60} * 1'000'000'000);
    // With a threshold of 1, a left file 119 seconds newer gives 1 minute and stays Same; 120
    // seconds gives 2 and is LeftNewer.
    if (minutes > threshold_minutes) return CompareMark::LeftNewer;
    // Widened before negating, since the lowest 64-bit value has no positive counterpart.
    if (minutes < -static_cast<__int128>(threshold_minutes)) return CompareMark::RightNewer;
    return CompareMark::Same;
  }
  if (left.size && right.size && *left.size != *right.size) return CompareMark::SizeDiffers;
  return CompareMark::Same;
}

// Removes the components of `base` from the front of `folder`; none when base does not lead.
std::optional<std::string> strip_local_base(const std::filesystem::path& folder,
                                            const std::filesystem::path& base) {
  const auto significant = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      // A trailing slash yields an empty last component; dropping it and "." lets "/a/b/" lead
      // "/a/./b/c", leaving "c".
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    return parts;
  };
  const auto folder_parts = significant(folder);
  const auto base_parts = significant(base);
  // The length test must come first: std::equal reads as many folder parts as the base has.
  if (base_parts.size() > folder_parts.size() ||
      !std::equal(base_parts.begin(), base_parts.end(), folder_parts.begin())) {
    return std::nullopt;
  }
  std::filesystem::path rest;
  for (std::size_t i = base_parts.size(); i < folder_parts.size(); ++i) rest /= folder_parts[i];
  return rest.string();
}

std::string join_key(std::string folder_text, const std::string& name) {
  std::replace(folder_text.begin(), folder_text.end(), '\\', '/');
  if (folder_text.empty()) return name;
  return folder_text + "/" + name;
}

}  // namespace

std::vector<ComparisonRow> compare_directories(std::span<const ComparisonEntry> left,
                                               std::span<const ComparisonEntry> right, bool by_time,
                                               std::int64_t threshold_minutes,
                                               bool hide_identical) {
  const auto left_order = sorted_indices(left);
  const auto right_order = sorted_indices(right);
  std::vector<ComparisonRow> rows;
  rows.reserve(std::max(left.size(), right.size()));
  std::size_t l = 0;
  std::size_t r = 0;
  while (l < left_order.size() || r < right_order.size()) {
    if (l == left_order.size()) {
      rows.push_back({std::nullopt, right_order[r++], CompareMark::OneSideOnly});
      continue;
    }
    if (r == right_order.size()) {
      rows.push_back({left_order[l++], std::nullopt, CompareMark::OneSideOnly});
      continue;
    }
    const std::size_t li = left_order[l];
    const std::size_t ri = right_order[r];
    const auto order = entry_order(left[li], right[ri]);
    if (order < 0) {
      rows.push_back({li, std::nullopt, CompareMark::OneSideOnly});
      ++l;
    } else if (order > 0) {
      rows.push_back({std::nullopt, ri, CompareMark::OneSideOnly});
      ++r;
    } else {
      const CompareMark mark = pair_mark(left[li], right[ri], by_time, threshold_minutes);
      if (!(hide_identical && mark == CompareMark::Same)) rows.push_back({li, ri, mark});
      ++l;
      ++r;
    }
  }
  return rows;
}

std::string comparison_relative_key(const SearchResultLocation& result,
                                    const std::optional<ServerPath>& base_server_folder,
                                    const std::optional<std::filesystem::path>& base_local_folder) {
  if (base_server_folder && result.server_folder) {
    return join_key(
        server_path_relative_text(*result.server_folder, *base_server_folder).value_or(""),
        result.name);
  }
  if (base_local_folder && result.local_folder) {
    // A folder outside the base gives the bare name, the same key as a file directly in the base.
    return join_key(strip_local_base(*result.local_folder, *base_local_folder).value_or(""),
                    result.name);
  }
  return result.name;
}

}  // namespace quillon::core
