#pragma once
// A crashing program's memory holds the passwords it was handling: typed, in URLs, opened from
// the lock. The program keeps itself out of core dumps (and out of other processes' debuggers)
// for its whole run.
#include <expected>
#include <string>

namespace quillon::platform {

// Marks the process as not dumpable; where that is refused, sets its core size limit to zero.
// The error names what failed when neither took.
std::expected<void, std::string> keep_out_of_core_dumps();

}  // namespace quillon::platform
