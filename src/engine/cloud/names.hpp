#pragma once
// The two names nearly every cloud file speaks in: the kind of a log line and the JSON value.
// They are brought into the cloud namespace here once, so that each service reads them plainly.
#include <nlohmann/json_fwd.hpp>

#include "core/log_kind.hpp"

namespace quillon::engine::cloud {

using core::LogKind;
using nlohmann::json;

}  // namespace quillon::engine::cloud
