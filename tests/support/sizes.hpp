#pragma once
// Sizes the tests write their files and parts in.
#include <cstdint>

namespace quillon::test {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

}  // namespace quillon::test
