#pragma once
// The commands a window tab, a queue slot or a listing job sends to its engine session.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/events.hpp"
#include "engine/listing.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine {

struct ConnectCommand {  // "connect"
  core::Server server;
  core::Credentials credentials;
  bool allow_reconnect = false;
  // As a transfer's cancel mark: the count when it was sent, so that a cancel raised after
  // that ends it even if it has not started yet.
  std::optional<std::uint64_t> cancel_mark = std::nullopt;
};
struct DisconnectCommand {};  // "disconnect"
struct CancelCommand {};      // "cancel": raises the cancel signal, never queued
struct ListCommand {          // "list"
  core::ServerPath path;
  std::string text;  // a path the user typed, or empty
  bool refresh = false;
  bool typed = false;
  bool show_hidden = false;
  // Made for a walk whose files are then transferred: names, kinds and sizes are what counts,
  // and the files' own times may be left out where they cost a request each.
  bool for_transfer = false;
};
struct TransferCommand {  // "transfer"
  TransferRequest request;
  // The cancel signal's count when the sender queued the transfer (a queue's slot, which
  // cancels whatever it has sent): a cancel raised after that cancels it too, even before it
  // starts. None: only a cancel raised once it runs.
  std::optional<std::uint64_t> cancel_mark = std::nullopt;
  // Queued behind a transfer still under way, as the next of its line (a queue keeping its
  // session busy from one file to the next): what the line met holds for it.
  bool in_line = false;
};
struct MkdirCommand {  // "mkdir"
  core::ServerPath path;
};
struct DeleteCommand {  // "delete"
  core::ServerPath directory;
  std::vector<std::string> names;
};
struct RmdirCommand {  // "rmdir"
  core::ServerPath parent;
  std::string name;
};
struct RenameCommand {  // "rename"
  core::ServerPath from_dir;
  std::string from_name;
  core::ServerPath to_dir;
  std::string to_name;
};
struct ChmodCommand {  // "chmod"
  core::ServerPath directory;
  std::string name;
  std::string permissions;  // as the permissions dialog built it
};
struct RawCommand {  // "raw"
  std::string text;
};
struct ReplyCommand {  // "reply": goes to the prompt-answer channel, never queued
  PromptAnswer answer;
  std::uint64_t request_id = 0;
};
struct CacheCommand {  // "cache": stored in the listing cache
  DirListing listing;
  // When it was listed, where that was earlier (another session's listing handed over): its
  // age counts from then, and it replaces no listing the session made since. None: now.
  std::optional<std::chrono::steady_clock::time_point> listed_at = std::nullopt;
  // For the empty listing of a folder an upload is about to make: the folder the window took for
  // absent (this one, or one it is in) from a listing of its parent, which may be older than
  // the folder. The listing is believed only once the session has found that folder absent.
  std::optional<core::ServerPath> absent_from = std::nullopt;
};

using EngineCommand =
    std::variant<ConnectCommand, DisconnectCommand, CancelCommand, ListCommand, TransferCommand,
                 MkdirCommand, DeleteCommand, RmdirCommand, RenameCommand, ChmodCommand, RawCommand,
                 ReplyCommand, CacheCommand>;

// The kind of the command, which its command-finished event carries.
inline CommandKind engine_command_kind(const EngineCommand& command) {
  return static_cast<CommandKind>(command.index());
}
static_assert(std::variant_size_v<EngineCommand> ==
              static_cast<std::size_t>(CommandKind::Cache) + 1);

}  // namespace quillon::engine
