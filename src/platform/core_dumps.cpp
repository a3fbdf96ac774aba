#include "platform/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace quillon::platform {

std::expected<void, std::string> keep_out_of_core_dumps() {
  // Not dumpable covers what a zero limit does not: a core handler piped to by the kernel, and
  // another program of the same user attaching to read the memory. Programs started from here
  // get the usual setting back from exec.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return {};
  const std::string refused = std::strerror(errno);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) == 0) return {};
  return std::unexpected("Could not turn core dumps off: " + refused + ", then " +
                         std::strerror(errno) + ".");
}

}  // namespace quillon::platform
