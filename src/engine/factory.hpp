#pragma once
// Building the backend of a site's protocol, from the protocol registry
// (engine/protocol_registry.hpp), and handing it to the encryption layer.
#include <expected>
#include <string>

#include "core/protocol.hpp"
#include "core/server.hpp"
#include "engine/backend.hpp"
#include "engine/protocol_registry.hpp"

namespace quillon::engine {

// A new backend for the protocol; none when no backend serves it (HTTP, HTTPS, unknown ids
// and services not built).
BackendPtr make_backend(core::Protocol protocol);

// "{display name} isn't a supported protocol."
std::string unsupported_protocol_message(core::Protocol protocol);

// Hands a new backend to the encryption layer: the same backend when the site keeps its files
// unencrypted, the backend wrapped for encryption otherwise, or the refusal message (logged as
// an error by the caller, which then fails with FailedFinal).
std::expected<BackendPtr, std::string> wrap_backend_for_encryption(BackendPtr backend,
                                                                   const core::Server& server);

}  // namespace quillon::engine
