#pragma once
// The window's per-frame handling of what the engine sessions report: the event channel is
// drained into a backlog, and each frame works through that backlog up to a cap, routing every
// event to the queue, a listing job or the tab whose session sent it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_kind.hpp"
#include "core/server.hpp"
#include "storage/session_log.hpp"
#include "storage/site_tree.hpp"

namespace quillon::engine {
struct LogMessage;
}

namespace quillon::gui {

struct AppState;

// At most this many events are handled in one frame, and no more once the frame's budget of
// time is spent; the rest waits, in order, for the next frames.
inline constexpr std::size_t kEventsPerFrame = 4096;
inline constexpr std::chrono::milliseconds kEventFrameBudget{6};

// A renewed sign-in to write into the saved sites.
struct SignInRenewal {
  core::Server server;
  std::string user;
  std::string secret;
  bool changed = false;  // set when a site took it
};

// Gives every site of the tree (folders entered depth-first) with an equal server and the same
// user name the new secret. Its older encrypted copy is dropped only where the save that
// follows can write a new one (the lock is open, or passwords are not saved under a master
// password); otherwise the saved copy stays and the new secret is kept for this run alone.
void update_saved_sign_in(std::vector<storage::SiteNode>& sites, bool keep_encrypted,
                          SignInRenewal& renewal);

// Puts a connected site first in the recent servers: entries for the same protocol, host
// (ASCII case ignored), port and user go, and the list keeps at most ten.
void recent_servers_add(std::vector<core::Site>& recent, const core::Site& site);

// The local folder that linked browsing pairs with a remote folder `relative` below the
// anchor: each whole path component (split at "/" and "\") appended in turn. None when a
// component could leave the folder ("..", ".", a drive or a NUL).
std::optional<std::filesystem::path> linked_local_folder(const std::filesystem::path& anchor,
                                                         std::string_view relative);

// The whole per-frame step: listing jobs, the backlog of events, the queue's scheduler step,
// its prompts and notices, and once a second the saving of changed options.
void gui_handle_engine_events(AppState& state);

}  // namespace quillon::gui
