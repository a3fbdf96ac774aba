#pragma once
// Building the backend of a site's protocol.
//
// Backends of the engine module (FTP for protocols 0, 3, 4 and 6; SFTP for 1; SMB for 37) are
// listed in factory.cpp. Backends of other modules (the cloud services) are installed at start-up
// with register_backend_builder, before any session connects.
#include <expected>
#include <functional>
#include <string>

#include "core/protocol.hpp"
#include "core/server.hpp"
#include "engine/backend.hpp"

namespace quillon::engine {

// Builds a new, empty, not connected backend; cannot fail.
using BackendBuilder = std::function<BackendPtr()>;

// Installs (or, with an empty builder, removes) the builder of a protocol id. An installed
// builder takes precedence over the engine module's own.
void register_backend_builder(core::Protocol protocol, BackendBuilder builder);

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
