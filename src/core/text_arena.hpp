#pragma once
// Texts copied once into blocks that never move, so that views of them stay valid for as
// long as the arena lives: the texts of a built row list, the sort keys of a folder.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quillon::core {

class TextArena {
 public:
  // A copy of the text, valid while the arena lives (an empty text gives an empty view).
  std::string_view add(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;  // of the last block
  std::size_t size_ = 0;  // of the last block
};

}  // namespace quillon::core
