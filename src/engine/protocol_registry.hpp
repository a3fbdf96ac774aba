#pragma once
// The protocol registry: the one place that says what this program can do with a protocol.
//
// A protocol is built when a backend is registered for it: the engine's own (FTP in its four
// forms, SFTP, SMB) are there from the start, and the cloud services install theirs from their
// table at start-up (engine/cloud/services.hpp), before any session connects. Each entry holds
// the builder and what the backend can do. The engine builds from it (engine/factory.hpp); the
// window reads it before connecting: an unbuilt protocol is shown as such and refused, and a
// command the backend's capabilities lack is greyed.
//
// The registry is shared by every thread; its calls lock for their length only. This header
// carries no asynchronous runtime, so the window may include it.
#include <functional>
#include <memory>
#include <optional>

#include "core/protocol.hpp"
#include "engine/capabilities.hpp"

namespace quillon::engine {

class Backend;

// Builds a new, empty, not connected backend; cannot fail.
using BackendBuilder = std::function<std::unique_ptr<Backend>()>;

struct ProtocolBackend {
  BackendBuilder make_backend;
  BackendCapabilities capabilities;
};

// Installs the backend of a protocol id (0 to 63; HTTP and HTTPS take none), in place of the
// one registered before. An empty builder is refused.
void register_protocol_backend(core::Protocol protocol, ProtocolBackend backend);
// Takes the installed backend away again: the engine's own comes back for its protocols, every
// other protocol is unbuilt.
void unregister_protocol_backend(core::Protocol protocol);

// Whether a backend serves the protocol in this program.
bool protocol_built(core::Protocol protocol);
// What the protocol's backend can do; none when the protocol is not built.
std::optional<BackendCapabilities> backend_capabilities(core::Protocol protocol);
// The builder of the protocol's backend; empty when the protocol is not built.
BackendBuilder protocol_backend_builder(core::Protocol protocol);

}  // namespace quillon::engine
