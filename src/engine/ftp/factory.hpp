#pragma once
// The FTP backend as the engine's factory builds it, for protocol ids 0, 3, 4 and 6.
#include "engine/backend.hpp"

namespace quillon::engine::ftp {

// A new, empty, not connected FTP backend; the protocol id is read when it connects.
BackendPtr make_ftp_backend();

}  // namespace quillon::engine::ftp
