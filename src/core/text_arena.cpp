/*
 * Fills the last block text by text; when its rest is too small, a new block is opened and that
 * rest stays unused.
 */
#include "core/text_arena.hpp"

#include <algorithm>
#include <cstring>

namespace quillon::core {

std::string_view TextArena::add(std::string_view text) {
  if (text.empty()) return {};
  if (size_ - used_ < text.size()) {
    constexpr std::size_t kBlock = 256 * 1024;
    // A text longer than kBlock gets a block of exactly its size.
    size_ = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

}  // namespace quillon::core
