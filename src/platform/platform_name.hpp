#pragma once
// The name of the platform this program is built for, as the root of every settings file and
// export carries it.
#include <string_view>

namespace quillon::platform {

inline constexpr std::string_view kPlatformName = "linux";

}  // namespace quillon::platform
