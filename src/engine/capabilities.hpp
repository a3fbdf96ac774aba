#pragma once
// What a protocol's backend can do, known before it connects, so the window can grey out a
// command instead of failing it. The engine's own backends (FTP, SFTP) have theirs in
// factory.cpp; the backends of other modules register theirs at start-up with their builder
// (engine/factory.hpp).
#include <optional>

#include "core/protocol.hpp"

namespace quillon::engine {

struct BackendCapabilities {
  bool permissions = false;    // chmod changes permissions on the server
  bool raw_commands = false;   // raw_command passes the text to the server
  bool upload_resume = false;  // a partial upload may be continued
  bool server_move = false;    // rename moves between folders without sending the file again
  bool server_copy = false;    // the server copies a file without it passing through here

  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

// Records what the backends of a protocol id installed with register_backend_builder can do.
void register_backend_capabilities(core::Protocol protocol, BackendCapabilities capabilities);

// What the protocol's backend can do; none when make_backend would give no backend.
std::optional<BackendCapabilities> backend_capabilities(core::Protocol protocol);

}  // namespace quillon::engine
