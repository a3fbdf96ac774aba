#pragma once
// A private folder in the temporary folder for one benchmark run, removed when the run ends.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quillon::bench {

struct FolderRemover {
  std::filesystem::path dir;
  ~FolderRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Makes the folder (named after the prefix) and hands it to the remover, which must live as
// long as the run.
inline std::filesystem::path bench_private_folder(const std::string& prefix,
                                                  FolderRemover& remover) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  remover.dir = dir;
  return dir;
}

}  // namespace quillon::bench
