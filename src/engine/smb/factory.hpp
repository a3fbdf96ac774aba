#pragma once
// The SMB backend as the engine's factory builds it, for protocol id 37.
#include "engine/backend.hpp"

namespace quillon::engine::smb {

// A new, empty, not connected SMB backend.
BackendPtr new_smb_backend();

}  // namespace quillon::engine::smb
