#pragma once
// The FTP backend as the protocol registry holds it, for protocol ids 0, 3, 4 and 6.
#include "engine/backend.hpp"
#include "engine/capabilities.hpp"

namespace quillon::engine::ftp {

inline constexpr BackendCapabilities kFtpCapabilities{
    .permissions = true,  // SITE CHMOD
    .raw_commands = true,
    .upload_resume = true,  // APPE, or REST before STOR
    .server_move = true,    // RNFR and RNTO
};

// A new, empty, not connected FTP backend; the protocol id is read when it connects.
BackendPtr make_ftp_backend();

}  // namespace quillon::engine::ftp
