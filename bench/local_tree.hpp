#pragma once
// The local tree the walking benchmarks read: 100 x 100 folders of 10 small files each
// (100,000 files in 10,000 folders), made once per run in the temporary folder and removed
// by `bench_tree_remove` at the end.
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quillon::bench {

inline constexpr int kTreeTop = 100;
inline constexpr int kTreeSub = 100;
inline constexpr int kTreeFilesPerFolder = 10;

inline std::filesystem::path& bench_tree_made() {
  static std::filesystem::path made;
  return made;
}

// The tree, made on the first call; `file_name` names the f-th file of a folder.
inline const std::filesystem::path& bench_tree(const std::string& prefix,
                                               const std::function<std::string(int)>& file_name) {
  namespace fs = std::filesystem;
  static const fs::path root = [&] {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    const fs::path dir = ::mkdtemp(pattern.data());
    for (int t = 0; t < kTreeTop; ++t) {
      for (int s = 0; s < kTreeSub; ++s) {
        const fs::path folder = dir / fmt::format("t{}", t) / fmt::format("s{}", s);
        fs::create_directories(folder);
        for (int f = 0; f < kTreeFilesPerFolder; ++f) std::ofstream(folder / file_name(f)) << f;
      }
    }
    bench_tree_made() = dir;
    return dir;
  }();
  return root;
}

inline void bench_tree_remove() {
  if (!bench_tree_made().empty()) std::filesystem::remove_all(bench_tree_made());
}

}  // namespace quillon::bench
