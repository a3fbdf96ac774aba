#pragma once
// The SMB backend as the protocol registry holds it, for protocol id 37.
#include "engine/backend.hpp"
#include "engine/capabilities.hpp"

namespace quillon::engine::smb {

// Renames within one share; uploads are always sent whole.
inline constexpr BackendCapabilities kSmbCapabilities{.server_move = true};

// A new, empty, not connected SMB backend.
BackendPtr new_smb_backend();

}  // namespace quillon::engine::smb
