#pragma once
// The resident memory of this process, for checks and figures of what it holds.
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace quillon::test {

// Resident bytes of this process now (/proc/self/statm).
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quillon::test
