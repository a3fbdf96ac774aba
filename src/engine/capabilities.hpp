#pragma once
// What a protocol's backend can do, known before it connects, so the window can grey out a
// command instead of failing it. Each backend publishes its own beside its builder, and the
// protocol registry (engine/protocol_registry.hpp) holds them by protocol id.
namespace quillon::engine {

struct BackendCapabilities {
  bool permissions = false;    // chmod changes permissions on the server
  bool raw_commands = false;   // raw_command passes the text to the server
  bool upload_resume = false;  // a partial upload may be continued
  bool server_move = false;    // rename moves between folders without sending the file again
  bool server_copy = false;    // the server copies a file without it passing through here
  // The protocol offers a plain-HTTP form for a server of the user's own: a sign-in may go to
  // it in the clear once the user agreed to the insecure-connection question. Every other
  // protocol sends a sign-in over plain HTTP only to this computer.
  bool plain_http_form = false;

  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

}  // namespace quillon::engine
