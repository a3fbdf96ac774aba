#pragma once
// The SFTP backend as the protocol registry holds it, for protocol id 1.
#include "engine/backend.hpp"
#include "engine/capabilities.hpp"

namespace quillon::engine::sftp {

inline constexpr BackendCapabilities kSftpCapabilities{
    .permissions = true,
    .upload_resume = true,
    .server_move = true,
};

// A new, empty, not connected SFTP backend.
BackendPtr make_sftp_backend();

}  // namespace quillon::engine::sftp
