#pragma once
// The SFTP backend as the engine's factory builds it, for protocol id 1.
#include "engine/backend.hpp"

namespace quillon::engine::sftp {

// A new, empty, not connected SFTP backend.
BackendPtr make_sftp_backend();

}  // namespace quillon::engine::sftp
